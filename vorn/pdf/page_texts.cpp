/*
 * Stores the page texts of a PDF in a compact cache file, reads them back, and finds the page a
 * piece of text came from. A lookup turns the PDF's path into a cache file name, checks a short
 * in-process list of files already read, and otherwise maps the file and exposes its parts as
 * string views. Location then counts four-word phrases in the normalised page texts and takes the
 * height from the best page's raw text and line table. Query and pages must pass through the same
 * normalisation to match. The in-process list is shared by threads under its mutex.
 */
#include "vorn/pdf/page_texts.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <list>
#include <mutex>
#include <tuple>

#include "vorn/base/app_dir.hpp"
#include "vorn/base/crypto.hpp"
#include "vorn/base/error.hpp"
#include "vorn/base/fsutil.hpp"
#include "vorn/base/unicode.hpp"

namespace fs = std::filesystem;

namespace vorn::pdfmeta {

// Works on code points in one pass, with in_space remembering whether the last thing written was a
// space. "Co-\noperate" becomes "cooperate". A dropped hyphen leaves in_space as it was, so "a -\n
// b" gives "a b" with one space.
std::string _norm(const std::string& t) {
    std::u32string in = uni::to_u32(t);
    std::u32string out;
    out.reserve(in.size());
    bool in_space = false;
    for (size_t i = 0; i < in.size(); ++i) {
        char32_t c = in[i];
        // Only a plain hyphen directly before a line feed is joined. An en dash there falls
        // through to the switch and becomes a hyphen followed by a space.
        if (c == U'-' && i + 1 < in.size() && in[i + 1] == U'\n') {
            ++i;
            continue;
        }
        if (uni::is_space(c)) {
            // A run at the very start or end also leaves one space, since nothing is trimmed here;
            // _words drops the empty pieces this makes.
            if (!in_space) out += U' ';
            in_space = true;
            continue;
        }
        in_space = false;
        switch (c) {
            case U'\u2013': out += U'-'; break;
            case U'\u2019': out += U'\''; break;
            case U'\uFB01': out += U"fi"; break;
            case U'\uFB02': out += U"fl"; break;
            default: out += c;
        }
    }
    return uni::lower(uni::to_utf8(out));
}

std::vector<std::string> _words(const std::string& text) {
    std::vector<std::string> words;
    std::string normed = _norm(text);
    size_t pos = 0;
    // pos may equal the size, so the piece after a trailing space is still looked at. It is empty
    // and left out, as is the single empty piece of an empty text.
    while (pos <= normed.size()) {
        size_t end = normed.find(' ', pos);
        if (end == std::string::npos) end = normed.size();
        std::string piece = normed.substr(pos, end - pos);
        // Punctuation is cut at the ends only: "(e.g.," becomes "e.g", with its inner full stop
        // kept.
        size_t b = piece.find_first_not_of(".,;:()[]\"'");
        if (b != std::string::npos) {
            size_t e = piece.find_last_not_of(".,;:()[]\"'");
            words.push_back(piece.substr(b, e - b + 1));
        }
        pos = end + 1;
    }
    return words;
}

// Compared bit for bit, so that a page read back from its cache file equals the page written.
bool PageText::Line::operator==(const Line& o) const {
    // Comparing bits makes a NaN equal to the same NaN, while 0.0 and -0.0 differ.
    return start == o.start && std::bit_cast<std::uint32_t>(top) == std::bit_cast<std::uint32_t>(o.top);
}

PageText PageText::from_plain(std::string raw, std::vector<Line> lines) {
    PageText page;
    // Must come before the next statement, which moves `raw` away.
    page.text = _norm(raw);
    page.raw = std::move(raw);
    page.lines = std::move(lines);
    return page;
}

// ---------------------------------------------------------------- the cache file's form

namespace {

constexpr std::string_view kCacheMagic = "VORNPTX2";  // the last character is the form's version
// Four bytes of start followed by four bytes of top; encode_page_texts and lines_of both depend on
// this order.
constexpr size_t kLineRecord = 8;

// Shifting out the lowest byte first gives little-endian output on any host: 258 is written as 2,
// 1 and six zero bytes.
void put_u64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// Builds the number from its highest byte down, so `at` needs no alignment. The caller must have
// checked that eight bytes exist from `at` on. The cast to unsigned char keeps bytes of 0x80 and
// above from being sign-extended.
std::uint64_t get_u64(std::string_view data, size_t at) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(data[at + static_cast<size_t>(i)]);
    return v;
}
std::uint32_t get_u32(std::string_view data, size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(data[at + static_cast<size_t>(i)]);
    return v;
}

// Views of a cache file's parts, each page's lines as their records of the line table.
struct Layout {
    // These borrow the bytes given to parse_layout and must not outlive them.
    std::vector<std::string_view> texts, raw, lines;
};

// Splits one area of the file at the given end offsets; false when they are out of order or
// overrun the area.
bool split_area(std::string_view data, size_t ends_at, size_t count, std::string_view area, size_t unit,
                std::vector<std::string_view>& out) {
    out.reserve(count);
    std::uint64_t begin = 0;
    for (size_t i = 0; i < count; ++i) {
        // The offsets are running ends, so 3, 3, 7 describes parts of length 3, 0 and 4.
        const std::uint64_t end = get_u64(data, ends_at + 8 * i);
        // Dividing the area's size, rather than multiplying `end`, keeps a huge offset from
        // overflowing before it is rejected.
        if (end < begin || end > area.size() / unit) return false;
        out.push_back(area.substr(begin * unit, (end - begin) * unit));
        begin = end;
    }
    // The last part must end exactly where the area does. With no pages, begin is still 0, so the
    // area must be empty.
    return begin * unit == area.size();
}

// Every number is checked against the file's size before it is used, in an order that keeps
// each product and sum far below the range of 64 bits.
std::optional<Layout> parse_layout(std::string_view data) {
    const size_t head = kCacheMagic.size() + 8;
    // The size test comes first because the page count is read straight after the magic.
    if (data.size() < head || data.substr(0, kCacheMagic.size()) != kCacheMagic) return std::nullopt;
    const std::uint64_t count64 = get_u64(data, kCacheMagic.size());
    // Each page needs three 8-byte offsets, so this bounds 24 * count by the file's size before
    // the offsets are computed.
    if (count64 > (data.size() - head) / 24) return std::nullopt;
    const size_t count = static_cast<size_t>(count64);
    const size_t text_ends = head, raw_ends = head + 8 * count, line_ends = head + 16 * count;
    const size_t table_at = head + 24 * count;
    // As the offsets are cumulative, the last one of each kind is the total for its area.
    auto last = [&](size_t ends_at) { return count ? get_u64(data, ends_at + 8 * (count - 1)) : 0; };
    const std::uint64_t text_total = last(text_ends), raw_total = last(raw_ends), line_total = last(line_ends);
    const size_t rest = data.size() - table_at;
    if (line_total > rest / kLineRecord) return std::nullopt;
    const size_t table_size = static_cast<size_t>(line_total) * kLineRecord;
    // The first test keeps the subtraction in the second from wrapping. The raw texts must fill
    // the remainder exactly, so extra bytes at the end are rejected. One page with 5 bytes of
    // text, 6 of raw and one line makes a file of 16 + 24 + 8 + 5 + 6 = 59 bytes.
    if (text_total > rest - table_size || raw_total != rest - table_size - text_total) return std::nullopt;
    const std::string_view table = data.substr(table_at, table_size);
    const std::string_view texts = data.substr(table_at + table_size, static_cast<size_t>(text_total));
    const std::string_view raw = data.substr(table_at + table_size + static_cast<size_t>(text_total));
    Layout layout;
    // The totals above prove only the last offset of each kind; split_area checks the ones before
    // it.
    if (!split_area(data, text_ends, count, texts, 1, layout.texts) ||
        !split_area(data, raw_ends, count, raw, 1, layout.raw) ||
        !split_area(data, line_ends, count, table, kLineRecord, layout.lines))
        return std::nullopt;
    return layout;
}

std::vector<PageText::Line> lines_of(std::string_view records) {
    std::vector<PageText::Line> lines;
    lines.reserve(records.size() / kLineRecord);
    for (size_t at = 0; at + kLineRecord <= records.size(); at += kLineRecord)
        lines.push_back({get_u32(records, at), std::bit_cast<float>(get_u32(records, at + 4))});
    return lines;
}

}  // namespace

namespace internal {

// Writes the areas in the order parse_layout expects them; a change to either needs the same
// change in the other and a new version character in the magic.
std::string encode_page_texts(const std::vector<PageText>& pages) {
    size_t total = kCacheMagic.size() + 8 + 24 * pages.size();
    for (const PageText& p : pages) total += p.text.size() + p.raw.size() + kLineRecord * p.lines.size();
    std::string out;
    out.reserve(total);
    out += kCacheMagic;
    put_u64(out, pages.size());
    std::uint64_t end = 0;
    // `end` is increased before it is written, so each number is where the page stops, not where
    // it starts. It restarts at 0 for each area, and for lines it counts records, not bytes.
    for (const PageText& p : pages) put_u64(out, end += p.text.size());
    end = 0;
    for (const PageText& p : pages) put_u64(out, end += p.raw.size());
    end = 0;
    for (const PageText& p : pages) put_u64(out, end += p.lines.size());
    for (const PageText& p : pages)
        for (const PageText::Line& l : p.lines) {
            put_u32(out, l.start);
            put_u32(out, std::bit_cast<std::uint32_t>(l.top));
        }
    for (const PageText& p : pages) out += p.text;
    for (const PageText& p : pages) out += p.raw;
    return out;
}

// Copies each part into strings of its own, so the result does not depend on `data` afterwards.
std::optional<std::vector<PageText>> decode_page_texts(std::string_view data) {
    std::optional<Layout> layout = parse_layout(data);
    if (!layout) return std::nullopt;
    std::vector<PageText> pages(layout->texts.size());
    for (size_t i = 0; i < pages.size(); ++i) {
        pages[i].text = layout->texts[i];
        pages[i].raw = layout->raw[i];
        pages[i].lines = lines_of(layout->lines[i]);
    }
    return pages;
}

}  // namespace internal

// ---------------------------------------------------------------- PageTexts

PageTexts::PageTexts(std::vector<PageText> pages) : owned_(std::move(pages)) {
    // The views point into the strings of owned_, which must not be changed or moved from here on:
    // a short string keeps its characters inside the object itself. lines_ stays empty, as lines()
    // reads owned_ in this case.
    for (const PageText& p : owned_) {
        texts_.emplace_back(p.text);
        raw_.emplace_back(p.raw);
    }
}

// Views obtained from pages() or raw() end with this object, so callers must hold the shared
// pointer while they use them.
PageTexts::~PageTexts() {
    if (map_) ::munmap(map_, map_size_);
}

Texts PageTexts::map_file(const fs::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    void* map = nullptr;
    size_t size = 0;
    // An empty file is treated as unreadable, because a mapping of length zero fails.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        size = static_cast<size_t>(st.st_size);
        // The mapping does not need the descriptor once made, so the descriptor is closed on
        // success and failure alike.
        map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (map == MAP_FAILED) map = nullptr;
    }
    ::close(fd);
    if (!map) return nullptr;
    // A cache file is replaced by renaming, never written in place, so the mapping stays valid
    // for as long as it is kept.
    std::shared_ptr<PageTexts> texts(new PageTexts());
    // Set before parsing, so that the early return below unmaps the file through the destructor.
    texts->map_ = map;
    texts->map_size_ = size;
    std::optional<Layout> layout = parse_layout(std::string_view(static_cast<const char*>(map), size));
    if (!layout) return nullptr;
    texts->texts_ = std::move(layout->texts);
    texts->raw_ = std::move(layout->raw);
    texts->lines_ = std::move(layout->lines);
    return texts;
}

std::vector<PageText::Line> PageTexts::lines(size_t page) const {
    // A non-empty owned_ marks texts held in memory; a mapped object leaves it empty. `page` is
    // not checked and must be below size().
    if (!owned_.empty()) return owned_[page].lines;
    return lines_of(lines_[page]);
}

// ---------------------------------------------------------------- the cache file

namespace {

long long mtime_ns(const struct stat& st) {
    return static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

}  // namespace

fs::path page_text_cache_path(const std::string& pdf) {
    std::error_code ec;
    // Symbolic links are resolved, so different paths to one file share a cache file.
    fs::path resolved = fs::canonical(fs::absolute(pdf, ec), ec);
    struct stat st {};
    if (ec || ::stat(resolved.c_str(), &st) != 0) throw Error("PdfError", "cannot open " + pdf + ": no such file");
    // With the modification time in the key, a changed PDF gets another file name and its old
    // texts are not found.
    std::string key = sha1_hex(resolved.string() + "|" + std::to_string(mtime_ns(st))).substr(0, 16);
    return APP_DIR() / "cache" / ("pdftext-" + key + ".bin");
}

namespace {

struct FileStamp {
    long long mtime_ns = 0;
    std::uintmax_t size = 0;
    bool operator==(const FileStamp&) const = default;
};

std::optional<FileStamp> stamp_of(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return std::nullopt;
    return FileStamp{mtime_ns(st), static_cast<std::uintmax_t>(st.st_size)};
}

// The read cache files of the most recently located books, so that locating a second capture in
// the same book does not read the file again. An entry is used only while its file keeps the same
// modification time and size.
struct ReadFiles {
    std::mutex mutex;
    std::list<std::tuple<std::string, FileStamp, Texts>> entries;  // most recent first
};

ReadFiles& read_files() {
    // Never deleted, so the list and its mutex stay usable while static objects are destroyed at
    // exit.
    static ReadFiles* files = new ReadFiles;
    return *files;
}

constexpr size_t kReadFilesKept = 2;

void remember(const fs::path& file, const FileStamp& stamp, const Texts& texts) {
    ReadFiles& rf = read_files();
    std::lock_guard<std::mutex> lock(rf.mutex);
    // Removing the older entry first keeps one entry per file, so at most one entry is over the
    // limit below. Dropping an entry releases only the list's reference; callers keep theirs.
    rf.entries.remove_if([&](const auto& e) { return std::get<0>(e) == file.string(); });
    rf.entries.emplace_front(file.string(), stamp, texts);
    if (rf.entries.size() > kReadFilesKept) rf.entries.pop_back();
}

}  // namespace

namespace internal {

Texts read_page_text_cache(const fs::path& file) {
    // Taken before the file is mapped. If the file is replaced in between, the entry carries the
    // old stamp and the next call reads the file again.
    std::optional<FileStamp> stamp = stamp_of(file);
    if (!stamp) return nullptr;
    {
        ReadFiles& rf = read_files();
        // Held for the search only: remember locks the same mutex further down, and it is not
        // recursive.
        std::lock_guard<std::mutex> lock(rf.mutex);
        for (const auto& [path, st, texts] : rf.entries)
            if (path == file.string() && st == *stamp) return texts;
    }
    Texts texts = PageTexts::map_file(file);
    if (!texts) return nullptr;
    remember(file, *stamp, texts);
    return texts;
}

Texts write_page_text_cache(const fs::path& file, std::vector<PageText> pages) {
    // The encoding must be made before the next line moves the pages away. If the write throws,
    // nothing is remembered.
    write_file_atomic(file, encode_page_texts(pages));
    Texts texts = std::make_shared<const PageTexts>(std::move(pages));
    // The stamp has to be that of the file just written. If it cannot be read, the texts are still
    // returned, only not kept.
    if (auto stamp = stamp_of(file)) remember(file, *stamp, texts);
    return texts;
}

}  // namespace internal

Texts cached_page_texts(const std::string& pdf) { return internal::read_page_text_cache(page_text_cache_path(pdf)); }

// ---------------------------------------------------------------- search and location

namespace {

// The next character as MuPDF's search compares it: decoded (an ill-formed byte is U+FFFD), the
// white space it knows made a space, lower-cased one character at a time (simple case mapping).
size_t next_canon(std::string_view s, size_t at, UChar32& c) {
    // ICU's macro counts in 32-bit integers, so the text must be shorter than 2 GiB, and `at` must
    // lie before its end.
    int32_t i = static_cast<int32_t>(at);
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, static_cast<int32_t>(s.size()), c);
    if (c < 0) c = 0xFFFD;
    if (c == 0xA0 || c == 0x2028 || c == 0x2029 || c == '\r' || c == '\n' || c == '\t') c = ' ';
    else c = u_tolower(c);
    return static_cast<size_t>(i);
}

size_t skip_spaces(std::string_view s, size_t at) {
    UChar32 c = 0;
    while (at < s.size()) {
        const size_t next = next_canon(s, at, c);
        // `at` moves only after the character proved to be a space, so the result is the first
        // other character or the end.
        if (c != ' ') break;
        at = next;
    }
    return at;
}

// MuPDF's match: character by character; after a space, further spaces on either side are skipped.
bool matches_at(std::string_view h, size_t at, std::string_view n) {
    size_t hi = at, ni = 0;
    while (ni < n.size()) {
        if (hi >= h.size()) return false;
        UChar32 hc = 0, nc = 0;
        hi = next_canon(h, hi, hc);
        ni = next_canon(n, ni, nc);
        if (hc != nc) return false;
        // Both sides have just matched one space, so "a b" matches "A \n b". A needle without a
        // space never matches across a line break.
        if (nc == ' ') {
            ni = skip_spaces(n, ni);
            hi = skip_spaces(h, hi);
        }
    }
    return true;
}

}  // namespace

std::optional<size_t> search_plain(std::string_view haystack, std::string_view needle) {
    if (needle.empty()) return std::nullopt;
    UChar32 c = 0;
    // Advances by whole characters, so the offset returned is the start of one.
    for (size_t at = 0; at < haystack.size(); at = next_canon(haystack, at, c))
        if (matches_at(haystack, at, needle)) return at;
    return std::nullopt;
}

std::optional<std::pair<int, std::optional<double>>> locate(const PageTexts& texts, const std::string& pdf,
                                                            const std::string& text, int min_hits) {
    const std::vector<std::string> words = _words(text);
    if (words.size() < MIN_LOCATE_WORDS) return std::nullopt;
    size_t starts = words.size() - 4 + 1;
    // Spreads the phrases over the text. 6 words give 3 starts and a step of 1; 100 words give 97
    // starts, a step of 9 and 11 phrases. The limit of 12 matters when the step rounds down: 22
    // words give 19 starts, of which the first 12 are used.
    size_t step = std::max<size_t>(1, starts / 10);
    std::vector<std::string> phrases;
    for (size_t s = 0; s < starts && phrases.size() < 12; s += step)
        phrases.push_back(words[s] + ' ' + words[s + 1] + ' ' + words[s + 2] + ' ' + words[s + 3]);

    const std::vector<std::string_view>& pages = texts.pages();
    if (pages.empty()) throw Error("PdfError", "the document " + pdf + " has no pages");
    size_t best = 0;
    int best_score = -1;
    for (size_t i = 0; i < pages.size(); ++i) {
        int score = 0;
        const std::string_view page = pages[i];
        // Counts whether a phrase occurs, not how often. The page text keeps its punctuation, so a
        // phrase that spans a comma on the page is not found, and a page need only reach min_hits.
        for (const std::string& p : phrases) score += ::memmem(page.data(), page.size(), p.data(), p.size()) != nullptr;
        // The strict comparison gives a tie to the earlier page.
        if (score > best_score) {
            best_score = score;
            best = i;
        }
    }
    if (best_score < min_hits) return std::nullopt;

    // The position comes from the PDF library's search rules on the page's plain text (search_plain:
    // letter case ignored, no words joined across lines): the top of the line where the first
    // phrase found begins.
    std::optional<double> y;
    const std::string_view raw = texts.raw(best);
    for (const std::string& p : phrases) {
        std::optional<size_t> at = search_plain(raw, p);
        if (!at) continue;
        const std::vector<PageText::Line> lines = texts.lines(best);
        // Finds the first line that starts after the match; the one before it holds the match.
        // With starts 0, 20, 45 and a match at 30 this gives the line at 20. The starts must be in
        // ascending order.
        auto after = std::upper_bound(lines.begin(), lines.end(), *at,
                                      [](size_t offset, const PageText::Line& l) { return offset < l.start; });
        if (after != lines.begin() && std::isfinite(std::prev(after)->top)) y = std::prev(after)->top;
        break;
    }
    return std::make_pair(static_cast<int>(best) + 1, y);
}

}  // namespace vorn::pdfmeta
