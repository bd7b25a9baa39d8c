// Import of a learner's tag hierarchy from Anki collections and packages, and tags.json.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <memory>
#include <set>
#include <string_view>
#include <unistd.h>

#include <sqlite3.h>
#include <zip.h>
#include <zstd.h>

#include "vorn/base/app_dir.hpp"
#include "vorn/base/datetime.hpp"
#include "vorn/base/error.hpp"
#include "vorn/base/fsutil.hpp"
#include "vorn/base/unicode.hpp"
#include "vorn/tags/tagtree.hpp"

namespace vorn::tagtree {

namespace {

// ---------------------------------------------------------------- SQLite

// Anki declares its text columns with this collation: compare full Unicode lower-case forms,
// code point by code point (UTF-8 byte order is code point order).
int unicase_compare(void*, int n1, const void* s1, int n2, const void* s2) {
    // SQLite passes a pointer and a byte length for each string, with no terminating NUL promised,
    // so the views are built from n1 and n2. Strings that differ only in case, such as "Heart" and
    // "heart", lower to the same bytes and compare as 0.
    std::string a = uni::lower(std::string_view(static_cast<const char*>(s1), static_cast<size_t>(n1)));
    std::string b = uni::lower(std::string_view(static_cast<const char*>(s2), static_cast<size_t>(n2)));
    int c = a.compare(b);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// Owns one SQLite connection to a private copy of a collection. Opening already changes the file,
// because the constructor drops tables, so a learner's live collection must go through
// copy_collection first.
class Db {
public:
    explicit Db(const fs::path& path) {
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) {
            // A failed sqlite3_open usually still yields a handle that carries the error text and
            // has to be closed. Without a handle there is no message to fetch, and closing null
            // does nothing.
            std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
            sqlite3_close(db_);
            throw Error("DatabaseError", msg + ": " + path.string());
        }
        // Registered before the first statement runs, since SQLite refuses a statement that needs
        // a collation it does not know.
        sqlite3_create_collation_v2(db_, "unicase", SQLITE_UTF8, nullptr, unicase_compare, nullptr);
        // Statistics tables can name collations or indexes Anki has and we do not; they matter
        // only to the query planner, and this is a private copy.
        try {
            exec("drop table if exists sqlite_stat1");
            exec("drop table if exists sqlite_stat4");
        } catch (...) {
            sqlite3_close(db_);  // the destructor does not run for a constructor that throws
            throw;
        }
    }
    ~Db() { sqlite3_close(db_); }
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    void exec(const char* sql) {
        char* err = nullptr;
        int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
        if (rc != SQLITE_OK) {
            // The message belongs to SQLite, so it is copied into a string before sqlite3_free
            // releases it; throwing first would leak it.
            std::string msg = err ? err : sqlite3_errstr(rc);
            sqlite3_free(err);
            throw Error(kind(rc), msg);
        }
    }

    // Runs a fixed one-column query. Returns false when the statement cannot be prepared as an
    // ordinary SQL error (such as a missing table); other failures throw.
    bool column(const char* sql, std::vector<std::optional<std::string>>& rows) {
        // Rows are appended to whatever `rows` already holds, and a step that fails with an
        // ordinary SQL error returns false after earlier rows were added. Callers therefore clear
        // `rows` before they try a second query.
        sqlite3_stmt* st = nullptr;
        int rc = sqlite3_prepare_v2(db_, sql, -1, &st, nullptr);
        if (rc != SQLITE_OK) {
            sqlite3_finalize(st);
            if (rc == SQLITE_ERROR) return false;
            throw Error(kind(rc), sqlite3_errmsg(db_));
        }
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            // The text is requested before its byte count, so that the count refers to the UTF-8
            // form. Using the count keeps text after an embedded NUL, and an SQL NULL becomes
            // nullopt instead of an empty string.
            const unsigned char* text = sqlite3_column_text(st, 0);
            if (text)
                rows.emplace_back(std::string(reinterpret_cast<const char*>(text),
                                              static_cast<size_t>(sqlite3_column_bytes(st, 0))));
            else
                rows.emplace_back(std::nullopt);
        }
        sqlite3_finalize(st);
        if (rc != SQLITE_DONE) {
            if (rc == SQLITE_ERROR) return false;
            throw Error(kind(rc), sqlite3_errmsg(db_));
        }
        return true;
    }

    // The low byte of an extended result code is its primary code. For example 257 & 0xff is 1,
    // which is SQLITE_ERROR, so that code gives "OperationalError"; SQLITE_CORRUPT (11) gives
    // "DatabaseError".
    static std::string kind(int rc) { return (rc & 0xff) == SQLITE_ERROR ? "OperationalError" : "DatabaseError"; }

private:
    sqlite3* db_ = nullptr;
};

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    // The search resumes behind the inserted text, so a replacement that contains `from` is not
    // replaced again. `from` must not be empty: an empty string is found at every position and the
    // loop would not end.
    for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
        s.replace(pos, from.size(), to);
    return s;
}

// ---------------------------------------------------------------- ZIP and zstd

class Zip {
public:
    explicit Zip(const fs::path& path) {
        int err = 0;
        za_ = zip_open(path.c_str(), ZIP_RDONLY, &err);
        if (!za_) {
            // zip_open reports failure only as a number here, as there is no archive to ask, so a
            // temporary zip_error_t turns the number into text and is released again.
            zip_error_t ze;
            zip_error_init_with_code(&ze, err);
            std::string msg = zip_error_strerror(&ze);
            zip_error_fini(&ze);
            if (err == ZIP_ER_NOENT || err == ZIP_ER_OPEN)
                throw Error("FileNotFoundError", "cannot open " + path.string() + ": " + msg);
            throw Error("BadZipFile", "File is not a zip file: " + path.string() + " (" + msg + ")");
        }
    }
    // Discarding closes the archive without writing anything back, which fits the read-only open.
    ~Zip() { zip_discard(za_); }
    Zip(const Zip&) = delete;
    Zip& operator=(const Zip&) = delete;

    bool has(const char* name) const { return zip_name_locate(za_, name, 0) >= 0; }

    zip_t* handle() const { return za_; }

private:
    zip_t* za_ = nullptr;
};

// A private temporary folder that is removed with everything in it when the import is done,
// whether it succeeded or not.
class TempFolder {
public:
    explicit TempFolder(fs::path dir) : dir_(std::move(dir)) {}
    ~TempFolder() {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor,
        // which would end the program if another exception were already on its way.
        fs::remove_all(dir_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const fs::path& path() const { return dir_; }

private:
    fs::path dir_;
};

// Shifting by 20 bits divides by 1,048,576 and rounds down, so 1,572,864 bytes read as "1 MB".
std::string megabytes(std::uint64_t bytes) { return std::to_string(bytes >> 20) + " MB"; }

// Receives a package's collection member as it is decompressed and writes it to the private copy.
// It stops as soon as the member has shown not to be a collection: more bytes than `limit`, or a
// start that is not an SQLite database's.
class CollectionWriter {
public:
    CollectionWriter(const fs::path& path, std::string member, const fs::path& package, std::uint64_t limit)
        : path_(path), what_(member + " of " + package.filename().string()), limit_(limit) {
        // Mode 0600 lets only the current user read the copy, and O_TRUNC starts it from zero
        // length, in step with written_ starting at 0.
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd_ < 0) throw Error("OSError", "cannot write " + path.string() + ": " + std::strerror(errno));
    }
    ~CollectionWriter() {
        if (fd_ >= 0) ::close(fd_);
    }
    CollectionWriter(const CollectionWriter&) = delete;
    CollectionWriter& operator=(const CollectionWriter&) = delete;

    // Refuses a member whose declared size is already too large, before anything is read.
    void expect(std::uint64_t declared) const {
        // This is only an early exit. A size may be undeclared, so write() applies the same limit
        // to the bytes that really arrive.
        if (declared > limit_) too_large();
    }

    void write(const char* data, size_t n) {
        if (n == 0) return;
        // written_ never exceeds limit_, so the subtraction cannot wrap, whereas written_ + n
        // could. With a limit of 100 and 90 bytes written, 10 more are accepted and 11 are refused
        // before any of them reaches the file.
        if (n > limit_ - written_) too_large();
        check_start(data, n);
        written_ += n;
        while (n > 0) {
            // One call may take fewer bytes than asked, so the loop moves on by what was accepted.
            // EINTR means a signal arrived before anything was written, and the same bytes are
            // offered again.
            ssize_t w = ::write(fd_, data, n);
            if (w < 0) {
                if (errno == EINTR) continue;
                throw Error("OSError", "cannot write " + path_.string() + ": " + std::strerror(errno));
            }
            data += w;
            n -= static_cast<size_t>(w);
        }
    }

    void close() {
        // fd_ is given up before closing, so the destructor does not close the same number a
        // second time when this throws. Closing here rather than in the destructor lets an error
        // that shows up only at close fail the import.
        int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) throw Error("OSError", "cannot write " + path_.string() + ": " + std::strerror(errno));
    }

private:
    // The explicit length of 16 makes the terminating NUL part of the signature; without it the
    // view would end after 15 characters.
    static constexpr std::string_view SQLITE_MAGIC{"SQLite format 3\0", 16};

    [[noreturn]] void too_large() const {
        throw Error("ValueError", what_ + " is larger than " + megabytes(limit_) +
                                      " once decompressed; that is not an Anki collection");
    }

    void check_start(const char* data, size_t n) {
        // The signature may arrive in pieces. If the first call brings 10 bytes, those are
        // compared with the first 10; the next call compares up to 6 more from offset 10, and from
        // 16 written bytes on nothing is checked. written_ must still be the count before this
        // chunk, which is why write() adds n afterwards.
        if (written_ >= SQLITE_MAGIC.size()) return;
        size_t k = std::min(n, SQLITE_MAGIC.size() - static_cast<size_t>(written_));
        if (std::string_view(data, k) != SQLITE_MAGIC.substr(static_cast<size_t>(written_), k))
            throw Error("DatabaseError", what_ + " is not an Anki collection (not an SQLite database)");
    }

    fs::path path_;
    std::string what_;
    std::uint64_t limit_;
    std::uint64_t written_ = 0;
    int fd_ = -1;
};

// Copies a package member into `out` as it is read, decompressing zstd on the way when `zstd` is
// set (frames without a declared content size included).
void extract_member(zip_t* za, const char* name, bool zstd, CollectionWriter& out) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat(za, name, 0, &st) != 0)
        throw Error("KeyError", std::string("There is no item named '") + name + "' in the archive");
    // For a zstd member the ZIP entry's size is that of the compressed data and says nothing about
    // the limit. The frame header is consulted for it once the first block has been read.
    if (!zstd && (st.valid & ZIP_STAT_SIZE)) out.expect(st.size);
    zip_file_t* f = zip_fopen(za, name, 0);
    if (!f) throw Error("BadZipFile", std::string("cannot read ") + name + ": " + zip_strerror(za));
    // From here on the member and the decoder are released on every way out, including the
    // exceptions thrown by `out` and by `decode`.
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> file(f, zip_fclose);
    std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> ctx(zstd ? ZSTD_createDCtx() : nullptr, ZSTD_freeDCtx);
    std::vector<char> in_buf(1 << 16);
    std::vector<char> out_buf(zstd ? ZSTD_DStreamOutSize() : 0);
    size_t hint = 0;      // what the decoder still expects; 0 when the last frame is complete
    bool header = true;   // the first input still to be looked at for a declared size
    // One decoder step: it consumes some input, hands the output it produced to the writer and
    // leaves in `hint` whether the frame is finished. Since each step yields at most one output
    // buffer, the size limit is checked before much data has been expanded.
    auto decode = [&](ZSTD_inBuffer& in) {
        ZSTD_outBuffer ob{out_buf.data(), out_buf.size(), 0};
        hint = ZSTD_decompressStream(ctx.get(), &ob, &in);
        if (ZSTD_isError(hint))
            throw Error("ZstdError", std::string("cannot decompress collection: ") + ZSTD_getErrorName(hint));
        out.write(out_buf.data(), ob.pos);
        return ob.pos == ob.size;  // the output was full: more may be waiting
    };
    zip_int64_t n;
    while ((n = zip_fread(f, in_buf.data(), in_buf.size())) > 0) {
        if (!zstd) {
            out.write(in_buf.data(), static_cast<size_t>(n));
            continue;
        }
        if (header) {
            header = false;
            // Only the first block is inspected, as the header stands at the start of the frame.
            // An unknown size is allowed, and a header that cannot be read is left for the decoder
            // to report.
            unsigned long long declared = ZSTD_getFrameContentSize(in_buf.data(), static_cast<size_t>(n));
            if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR) out.expect(declared);
        }
        ZSTD_inBuffer in{in_buf.data(), static_cast<size_t>(n), 0};
        while (in.pos < in.size) decode(in);
    }
    if (n < 0) throw Error("BadZipFile", std::string("cannot read ") + name + ": " + zip_file_strerror(f));
    if (zstd) {
        // The decoder can have taken all input and still hold output that did not fit. Steps with
        // empty input fetch it until the frame is complete or a step leaves room in the buffer; if
        // more is still expected then, the input ended too early.
        ZSTD_inBuffer none{nullptr, 0, 0};
        while (hint != 0 && decode(none)) {
        }
        if (hint != 0) throw Error("ZstdError", "cannot decompress collection: the data is truncated");
    }
}

fs::path home_dir() {
    std::string home = env_or_empty("HOME");
    return home.empty() ? fs::path("/") : fs::path(home);
}

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());  // byte order of UTF-8 is code point order
    return v;
}

}  // namespace

fs::path TAGS_PATH() { return APP_DIR() / "tags.json"; }

std::vector<fs::path> anki_dirs() {
    // Anki itself is told where its folder is by ANKI_BASE; then nowhere else is looked.
    if (std::string base = env_or_empty("ANKI_BASE"); !base.empty()) {
        std::error_code ec;
        // A relative ANKI_BASE is resolved against the working directory; if that fails, the value
        // is used as it was given.
        fs::path p = fs::absolute(base, ec);
        return {ec ? fs::path(base) : p};
    }
    std::string data = env_or_empty("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is ignored in favour of ~/.local/share, just like an empty one.
    fs::path native = (data.empty() || !fs::path(data).is_absolute() ? home_dir() / ".local" / "share" : fs::path(data)) / "Anki2";
    return {native, home_dir() / ".var" / "app" / "net.ankiweb.Anki" / "data" / "Anki2"};
}

fs::path anki_dir() {
    std::vector<fs::path> dirs = anki_dirs();
    for (const fs::path& d : dirs)
        if (std::error_code ec; fs::is_directory(d, ec)) return d;
    // With no folder present the first candidate is returned, so the result may name a folder that
    // does not exist. The list has one or two entries, which makes front() valid.
    return dirs.front();
}

std::vector<fs::path> anki_profiles() {
    std::vector<std::pair<fs::file_time_type, fs::path>> found;
    for (const fs::path& dir : anki_dirs()) {
        std::error_code ec;
        if (!fs::is_directory(dir, ec)) continue;
        for (const auto& entry : fs::directory_iterator(dir, ec)) {
            fs::path col = entry.path() / "collection.anki2";
            std::error_code e2;
            // Reading the time also serves as the existence test: a subfolder without
            // collection.anki2 sets e2 and is passed over.
            auto t = fs::last_write_time(col, e2);
            if (!e2) found.emplace_back(t, col);
        }
    }
    // Newest first, which is what default_collection relies on when it takes the front entry.
    // Equal times keep the order in which they were found.
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<fs::path> out;
    for (auto& f : found) out.push_back(std::move(f.second));
    return out;
}

std::optional<fs::path> default_collection() {
    auto all = anki_profiles();
    if (all.empty()) return std::nullopt;
    return all.front();
}

// Returns the path of the copied file inside a fresh private folder. On success the caller owns
// that folder and must remove it, which the functions below do by giving parent_path() to a
// TempFolder; on failure it is removed here.
fs::path copy_collection(const fs::path& col) {
    fs::path dir = make_private_temp_dir("vorn-col-");
    fs::path dst = dir / "col.sqlite";
    auto copy = [](const fs::path& from, const fs::path& to) {
        std::error_code ec;
        fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
        if (ec) {
            std::string kind = ec == std::errc::no_such_file_or_directory ? "FileNotFoundError" : "OSError";
            throw Error(kind, "cannot copy " + from.string() + ": " + ec.message());
        }
        auto t = fs::last_write_time(from, ec);
        if (!ec) fs::last_write_time(to, t, ec);
    };
    try {
        copy(col, dst);
        // Commits that SQLite has not yet moved into the main file live in the -wal file. It has
        // to sit beside the copy under the matching name, col.sqlite-wal, or opening the copy
        // would miss the latest changes.
        fs::path wal = col;
        wal += "-wal";
        std::error_code ec;
        if (fs::exists(wal, ec)) copy(wal, fs::path(dst.string() + "-wal"));
    } catch (...) {
        std::error_code ec;
        fs::remove_all(dir, ec);
        throw;
    }
    return dst;
}

std::vector<std::string> decks_from_sqlite(const fs::path& db_path) {
    Db db(db_path);
    std::vector<std::string> names;
    std::vector<std::optional<std::string>> rows;
    if (db.column("select name from decks", rows)) {
        // Deck levels in this table are separated by the character 0x1f, so "Law", 0x1f, "Torts"
        // becomes "Law::Torts". A NULL name becomes empty and is dropped below.
        for (const auto& r : rows) names.push_back(replace_all(r.value_or(""), "\x1f", "::"));
    } else {
        // Reached when the decks query fails, not when the table is merely empty. The older layout
        // keeps all decks in one JSON object in the col row, keyed by id, with each name inside
        // its deck.
        rows.clear();
        try {
            if (db.column("select decks from col", rows) && !rows.empty() && rows[0]) {
                Json decks = parse_json(*rows[0], "the col row's decks");
                std::vector<std::string> found;
                for (const auto& [id, deck] : decks.items()) found.push_back(deck.at("name").get<std::string>());
                names = std::move(found);
            }
        } catch (const std::exception&) {
            names.clear();  // an unreadable col row holds no decks
        }
    }
    names = sorted(std::move(names));
    // Only the exact name "Default" is dropped; a deck such as "Default::Anatomy" stays.
    names.erase(std::remove_if(names.begin(), names.end(), [](const std::string& n) { return n.empty() || n == "Default"; }),
                names.end());
    return names;
}

std::vector<std::string> _tags_from_sqlite(const fs::path& db_path) {
    Db db(db_path);
    std::vector<std::string> tags;
    std::vector<std::optional<std::string>> rows;
    if (db.column("select tag from tags", rows))
        for (const auto& r : rows) tags.push_back(r.value_or(""));
    // Covers both a missing tags table and an empty one. The tags are then collected from the
    // notes, where each note holds its tags as one string separated by whitespace; the set removes
    // repeats and sorts them, while tags from the table keep their row order.
    if (tags.empty()) {
        rows.clear();
        if (!db.column("select tags from notes", rows))
            throw Error("OperationalError", "no such table: notes (" + db_path.string() + ")");
        std::set<std::string> all;
        for (const auto& r : rows)
            if (r)
                for (auto& t : uni::split_ws(*r)) all.insert(std::move(t));
        tags.assign(all.begin(), all.end());
    }
    return tags;
}

std::vector<std::string> _first_fields_from_sqlite(const fs::path& db_path) {
    Db db(db_path);
    std::vector<std::optional<std::string>> rows;
    std::vector<std::string> fields;
    if (!db.column("select flds from notes", rows)) return fields;  // a collection without notes has none
    fields.reserve(rows.size());
    // A note's fields are joined by 0x1f, and without a separator the whole text is the first
    // field. NULL rows are skipped, so positions in the result need not match note positions.
    for (const auto& r : rows)
        if (r) fields.push_back(r->substr(0, r->find('\x1f')));
    return fields;
}

std::vector<std::string> first_fields_from_collection(const fs::path& col) {
    const fs::path copy = copy_collection(col);
    TempFolder dir(copy.parent_path());
    return _first_fields_from_sqlite(copy);
}

std::vector<std::string> import_from_collection(const fs::path& col) {
    const fs::path copy = copy_collection(col);
    TempFolder dir(copy.parent_path());
    return _tags_from_sqlite(copy);
}

std::vector<std::string> decks_from_collection(const fs::path& col) {
    const fs::path copy = copy_collection(col);
    TempFolder dir(copy.parent_path());
    return decks_from_sqlite(copy);
}

std::vector<std::string> import_from_apkg(const fs::path& apkg, std::uint64_t max_collection_bytes) {
    Zip zip(apkg);
    // The first name present in this order wins and other collections in the package are ignored.
    // When none is present the last name is still passed on, and extract_member reports it as
    // missing. Only collection.anki21b is decompressed with zstd.
    const char* member = zip.has("collection.anki21b")  ? "collection.anki21b"
                         : zip.has("collection.anki21") ? "collection.anki21"
                                                        : "collection.anki2";
    // Declared before the writer and the database are opened, so both are closed by the time the
    // folder is removed.
    TempFolder dir(make_private_temp_dir("vorn-apkg-"));
    const fs::path db = dir.path() / "col.sqlite";
    {
        CollectionWriter out(db, member, apkg, max_collection_bytes);
        extract_member(zip.handle(), member, std::string_view(member) == "collection.anki21b", out);
        out.close();
    }
    return _tags_from_sqlite(db);
}

namespace {

// Has the same four keys that save() writes, so callers of load() meet one shape whether or not
// anything was imported.
Json empty_tags() {
    Json empty = Json::object();
    empty["source"] = "";
    empty["imported_at"] = "";
    empty["tags"] = Json::array();
    empty["decks"] = Json::array();
    return empty;
}

// The stored object; nothing when there is no file, or when it is damaged (not JSON, empty, or not
// an object), in which case `why` says what is wrong. A file that cannot be read fails.
std::optional<Json> read_stored(const fs::path& path, std::string& why) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return std::nullopt;
    Json stored;
    try {
        stored = read_json_file(path);
    } catch (const Error& e) {
        // Only a parse error counts as damage. Other failures, such as a file that cannot be read,
        // go to the caller; treating them as damage would let save() move aside and replace a file
        // that may be intact.
        if (e.kind() != "JSONDecodeError") throw;
        why = "not valid JSON";
        return std::nullopt;
    }
    if (!stored.is_object()) {
        why = std::string("holds a JSON ") + stored.type_name() + ", not an object";
        return std::nullopt;
    }
    return stored;
}

}  // namespace

Json load() {
    const fs::path path = TAGS_PATH();
    std::string why;
    std::optional<Json> stored = read_stored(path, why);
    if (stored) return *stored;
    if (!why.empty()) std::cerr << "[tags] " << path.string() << ": " << why << "; read as empty" << std::endl;
    return empty_tags();
}

std::vector<std::string> tags_of(const Json& stored) {
    std::vector<std::string> out;
    // Gives an empty list for a value of another shape and skips entries that are not strings, so
    // a hand-edited file does not make this throw.
    if (!stored.is_object() || !stored.contains("tags") || !stored["tags"].is_array()) return out;
    for (const auto& t : stored["tags"])
        if (t.is_string()) out.push_back(t.get<std::string>());
    return out;
}

Json save(const std::vector<std::string>& tags, const std::string& source,
          const std::optional<std::vector<std::string>>& decks) {
    // std::unique removes only neighbouring repeats, so the copy is sorted first.
    std::vector<std::string> unique = sorted(tags);
    unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
    const fs::path path = TAGS_PATH();
    std::string why;
    std::optional<Json> stored = read_stored(path, why);
    if (!why.empty()) {
        // Keep the damaged file beside the new one rather than overwriting it unseen.
        fs::path aside = path;
        aside += ".bad";
        std::error_code ec;
        fs::rename(path, aside, ec);
        std::cerr << "[tags] " << path.string() << " is damaged (" << why << "); "
                  << (ec ? "it is replaced" : "kept as " + aside.string()) << std::endl;
    }
    Json deck_list = Json::array();
    // Absent `decks` means keep the stored ones, while a present but empty list clears them. After
    // a damaged file nothing is stored, and the deck list starts empty.
    if (decks) {
        for (const auto& d : *decks) deck_list.push_back(d);
    } else if (stored && stored->contains("decks")) {
        deck_list = (*stored)["decks"];
    }
    Json obj = Json::object();
    obj["source"] = source;
    LocalDateTime now = LocalDateTime::now();
    now.microsecond = 0;
    obj["imported_at"] = now.iso();
    obj["tags"] = unique;
    obj["decks"] = std::move(deck_list);
    // Written last, so an exception in any earlier step leaves no new tags.json behind.
    write_file_atomic(path, dump_small(obj));
    return obj;
}

}  // namespace vorn::tagtree
