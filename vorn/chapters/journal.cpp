/*
 * Keeps a durable record of which pages of a run are finished, so that the run can go on after a
 * stop. Journal::open derives the file name from the identity's key, looks for it through the day
 * folders, takes a lock if the caller wants to write, and replays the lines into done_,
 * done_cards_ and unfinished_. A writer then calls finish_unfinished to settle half-filed batches,
 * and for each new batch filing, the session's appends and done, in that order. unfinished_runs
 * goes the other way: it scans the folders and rebuilds identities from the first lines.
 */
#include "vorn/chapters/journal.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <unordered_set>

#include "vorn/base/app_dir.hpp"
#include "vorn/base/crypto.hpp"
#include "vorn/base/datetime.hpp"
#include "vorn/base/error.hpp"
#include "vorn/base/fsutil.hpp"
#include "vorn/base/unicode.hpp"

namespace fs = std::filesystem;

namespace vorn::chapters {

namespace {

constexpr const char* FOLDER = "page_runs";

fs::path journal_in(const std::string& day, const std::string& key) {
    return APP_DIR() / "sessions" / day / FOLDER / (key + ".jsonl");
}

// Day folders of the session store other than `today`, newest first.
std::vector<std::string> other_days(const std::string& today) {
    std::vector<std::string> days;
    std::error_code ec;
    for (fs::directory_iterator it(APP_DIR() / "sessions", ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        // Names that are not dates are skipped, so other folders in the store do no harm.
        if (name != today && is_valid_date(name)) days.push_back(std::move(name));
    }
    // Sorting over reverse iterators puts the greatest name first, which for day names is the
    // newest.
    std::sort(days.rbegin(), days.rend());
    return days;
}

// Accepts an array of integers only. The path and line number serve the error text alone, so that
// a user can find the damaged line.
std::vector<int> int_list(const Json& j, const fs::path& path, size_t number) {
    if (!j.is_array()) throw Error("JournalError", path.string() + ": line " + std::to_string(number) + " names no pages");
    std::vector<int> out;
    for (const Json& v : j) {
        if (!v.is_number_integer())
            throw Error("JournalError", path.string() + ": line " + std::to_string(number) + " names no pages");
        out.push_back(v.get<int>());
    }
    return out;
}

}  // namespace

RunIdentity RunIdentity::of(const std::string& pdf, std::vector<int> pages, std::string mode, std::string depth,
                            std::string hint, bool save) {
    RunIdentity id;
    std::error_code ec;
    // Resolving links and relative parts lets one book reached by two paths give one key. If the
    // file cannot be resolved, the absolute path stands in and file_time may stay 0.
    fs::path resolved = fs::canonical(pdf, ec);
    id.pdf = ec ? fs::absolute(pdf).string() : resolved.string();
    struct stat st {};
    if (::stat(id.pdf.c_str(), &st) == 0)
        id.file_time = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    id.pages = std::move(pages);
    id.mode = std::move(mode);
    id.depth = std::move(depth);
    // Blanks around the hint are dropped, so they do not make a different run.
    id.hint = uni::trim(hint);
    id.save = save;
    return id;
}

// key() hashes this object, so adding, renaming or reformatting a field here changes the keys, and
// journals already on disk are no longer found under them.
Json RunIdentity::to_object() const {
    Json j = Json::object();
    j["run"] = "pages";
    j["pdf"] = pdf;
    j["file_time"] = file_time;
    j["pages"] = pages;
    j["mode"] = mode;
    j["depth"] = depth;
    j["hint"] = hint;
    j["save"] = save;
    return j;
}

std::string RunIdentity::key() const {
    // The file's time is recorded but not part of the key: a viewer that saves an annotation into
    // the book must not turn a stopped run into a new one that files every page again.
    Json j = to_object();
    j.erase("file_time");
    // The order of the pages counts, because they are hashed as a JSON array: [1,2] and [2,1] are
    // two runs.
    return sha1_hex(dump_line(j)).substr(0, 16);
}

Journal Journal::open(const RunIdentity& identity, bool create) {
    const std::string key = identity.key();
    const std::string today_day = today();
    Journal j;
    j.day_ = today_day;
    j.path_ = journal_in(today_day, key);
    std::error_code ec;
    // A run begun on an earlier day goes on in that day's folder. day_ moves together with path_,
    // since it tells the caller which session the cards belong to.
    if (!fs::exists(j.path_, ec)) {
        for (const std::string& day : other_days(today_day)) {
            if (fs::exists(journal_in(day, key), ec)) {
                j.day_ = day;
                j.path_ = journal_in(day, key);
                break;
            }
        }
    }
    const bool exists = fs::exists(j.path_, ec);
    if (!exists && !create) return j;
    if (create) {
        fs::create_directories(j.path_.parent_path(), ec);
        if (ec) throw Error("OSError", "cannot create folder " + j.path_.parent_path().string() + ": " + ec.message());
        // The lock is a file of its own beside the journal. replace_extension changes its object
        // in place, hence the copy of path_. Its ".lock" ending also keeps unfinished_runs from
        // taking it for a journal.
        const fs::path lock = fs::path(j.path_).replace_extension(".lock");
        j.lock_fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (j.lock_fd_ < 0)
            throw Error("OSError", "cannot open " + lock.string() + ": " + os_error_text(errno));
        int rc;
        // LOCK_NB makes a second run fail at once instead of waiting for the first. Only a call
        // interrupted by a signal is repeated. The lock lasts until the descriptor is closed,
        // which the system also does when the process dies.
        while ((rc = ::flock(j.lock_fd_, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
        }
        if (rc != 0)
            throw Error("RuntimeError", "another run of these pages is going on (its journal is " + j.path_.string() +
                                            "): let it finish, or stop it first");
        j.writable_ = true;
    }
    // The journal is read after the lock is held, so no other run that takes the lock can add
    // lines between the replay and this run's own. A new file gets the identity as its first line,
    // which unfinished_runs relies on.
    if (fs::exists(j.path_, ec)) {
        j.read();
    } else {
        Json header = identity.to_object();
        header["started_at"] = LocalDateTime::now().iso();
        j.append(header);
    }
    return j;
}

// The member initializers run first, so lock_fd_ is -1 and the assignment has nothing to close.
Journal::Journal(Journal&& o) noexcept { *this = std::move(o); }

Journal& Journal::operator=(Journal&& o) noexcept {
    if (this == &o) return *this;
    // The lock this object held is given up before it takes over the other one.
    if (lock_fd_ >= 0) ::close(lock_fd_);
    path_ = std::move(o.path_);
    day_ = std::move(o.day_);
    writable_ = o.writable_;
    lock_fd_ = o.lock_fd_;
    done_ = std::move(o.done_);
    done_cards_ = o.done_cards_;
    unfinished_ = std::move(o.unfinished_);
    // The source must forget the descriptor, or its destructor would close it and release the lock
    // that now belongs to this object.
    o.lock_fd_ = -1;
    o.writable_ = false;
    return *this;
}

Journal::~Journal() {
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

void Journal::read() {
    const std::string text = read_file(path_);
    // number counts blank lines too, so messages match what an editor shows; offset is the byte
    // where the line starts, the place to cut the file at.
    struct Line {
        size_t number, offset;
        std::string_view text;
    };
    std::vector<Line> lines;
    size_t pos = 0, number = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        ++number;
        std::string_view line(text.data() + pos, end - pos);
        if (!uni::is_blank(line)) lines.push_back({number, pos, line});
        pos = end + 1;
    }
    done_.clear();
    done_cards_ = 0;
    unfinished_.clear();
    for (size_t i = 0; i < lines.size(); ++i) {
        const size_t n = lines[i].number;
        const std::string_view line = lines[i].text;
        Json j;
        try {
            j = parse_json(line, "journal line");
            if (!j.is_object()) throw Error("JournalError", "not a JSON object");
        } catch (const Error& e) {
            // Only a line that fails to parse as an object can be a torn one, as a cut object
            // lacks its closing brace. lines holds no blank lines, so blanks after the fragment do
            // not hide that it is the last.
            if (i + 1 == lines.size()) {
                // The last line, cut short when the run was stopped while writing it: the step it
                // records did not happen (or, for "done", is finished again from its "filing" line).
                // A run that goes on cuts the fragment off, so its own lines never follow one.
                std::cerr << "[pages] " << path_.string() << ": line " << n << " was cut short and is "
                          << (writable_ ? "removed" : "ignored") << "\n";
                if (writable_) {
                    std::error_code ec;
                    fs::resize_file(path_, lines[i].offset, ec);
                    if (ec) throw Error("OSError", "cannot cut the torn last line off " + path_.string() + ": " + ec.message());
                }
                break;
            }
            throw Error("JournalError", path_.string() + ": line " + std::to_string(n) + " is damaged (" + e.message() +
                                            "); move the file aside to start these pages over");
        }
        try {
            // Lines are replayed in file order, so a restart wipes just what stands before it.
            // Lines with none of the three keys, such as the first, change nothing.
            if (j.contains("restart")) {
                done_.clear();
                done_cards_ = 0;
                unfinished_.clear();
            } else if (j.contains("filing")) {
                Unfinished u;
                u.pages = int_list(j["filing"], path_, n);
                if (!j.contains("cards") || !j["cards"].is_array())
                    throw Error("JournalError", path_.string() + ": line " + std::to_string(n) + " holds no cards");
                for (const Json& c : j["cards"]) u.cards.push_back(Card::from_object(c));
                unfinished_.push_back(std::move(u));
            } else if (j.contains("done")) {
                std::vector<int> pages = int_list(j["done"], path_, n);
                // A "done" line settles the "filing" line with exactly the same page list, in the
                // same order. Filing [4,5] and then done [4,5] leaves nothing pending, while done
                // [4] would leave it in place.
                std::erase_if(unfinished_, [&](const Unfinished& u) { return u.pages == pages; });
                done_.insert(pages.begin(), pages.end());
                if (auto c = j.find("cards"); c != j.end() && c->is_number_integer()) done_cards_ += c->get<size_t>();
            }
        } catch (const Error& e) {
            // A JournalError from this block already names the path and line; other errors, such
            // as a card that cannot be rebuilt, are wrapped to do so.
            if (e.kind() == "JournalError") throw;
            throw Error("JournalError", path_.string() + ": line " + std::to_string(n) + " is damaged (" + e.message() +
                                            "); move the file aside to start these pages over");
        }
    }
}

void Journal::append(const Json& line) {
    if (!writable_) throw Error("RuntimeError", "the journal " + path_.string() + " is open for reading only");
    append_line(path_, dump_line(line));
}

// The line is written before memory is cleared: if the append throws, the object still agrees with
// the file.
void Journal::restart() {
    Json line = Json::object();
    line["restart"] = LocalDateTime::now().iso();
    append(line);
    done_.clear();
    done_cards_ = 0;
    unfinished_.clear();
}

// Needs a journal opened with create, because done() appends to it. Cards are matched by id
// against those the session already holds. If a batch has cards a, b and c and the stop came after
// a, then b and c are added and 2 is returned.
size_t Journal::finish_unfinished(const Session& session) {
    if (unfinished_.empty()) return 0;
    std::unordered_set<std::string> filed;
    for (const Card& c : session.load()) filed.insert(c.id);
    size_t appended = 0;
    // The list is moved out so that unfinished_ is empty afterwards. Should a session call throw
    // midway, the "filing" lines are still in the file and the next open finds them again.
    std::vector<Unfinished> pending = std::move(unfinished_);
    unfinished_.clear();
    for (const Unfinished& u : pending) {
        for (const Card& c : u.cards) {
            if (filed.count(c.id)) continue;
            session.add(c);
            filed.insert(c.id);
            ++appended;
        }
        // Counts the whole batch, not just the cards added now, so done_cards() comes out as if
        // the run had never stopped.
        done(u.pages, u.cards.size());
    }
    return appended;
}

void Journal::filing(const std::vector<int>& pages, const std::vector<Card>& cards) {
    Json line = Json::object();
    line["filing"] = pages;
    Json list = Json::array();
    for (const Card& c : cards) list.push_back(c.to_object());
    line["cards"] = std::move(list);
    append(line);
}

void Journal::done(const std::vector<int>& pages, size_t cards) {
    Json line = Json::object();
    line["done"] = pages;
    line["cards"] = cards;
    line["at"] = LocalDateTime::now().iso();
    append(line);
    // Reached only once the line is written, so done_ never claims pages that the file does not.
    done_.insert(pages.begin(), pages.end());
    done_cards_ += cards;
}

std::vector<RunLeft> unfinished_runs(const std::string& pdf) {
    // Made only to get the path in the same resolved form as the recorded ones; its key is not
    // used.
    const RunIdentity book = RunIdentity::of(pdf, {}, "", "", "", true);
    std::vector<std::string> days{today()};
    for (std::string& day : other_days(days.front())) days.push_back(std::move(day));
    std::vector<RunLeft> out;
    std::unordered_set<std::string> seen;  // keys: a run found in a later day is the same run
    for (const std::string& day : days) {
        const fs::path folder = APP_DIR() / "sessions" / day / FOLDER;
        std::error_code ec;
        std::vector<fs::path> files;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
            if (it->path().extension() == ".jsonl") files.push_back(it->path());
        std::sort(files.begin(), files.end());
        for (const fs::path& file : files) {
            try {
                const std::string text = read_file(file);
                // Without a newline, find gives npos and substr takes the whole text, so a file
                // with a single unended line works too.
                const Json first = parse_json(std::string_view(text).substr(0, text.find('\n')), "journal line");
                if (!first.is_object() || first.value("run", std::string()) != "pages" ||
                    first.value("pdf", std::string()) != book.pdf || first.value("save", false) != true)
                    continue;
                RunIdentity id;
                id.pdf = book.pdf;
                id.file_time = first.value("file_time", std::int64_t{0});
                id.pages = int_list(first.contains("pages") ? first["pages"] : Json(), file, 1);
                id.mode = first.value("mode", std::string());
                id.depth = first.value("depth", std::string());
                id.hint = first.value("hint", std::string());
                id.save = true;
                // A file whose name does not match the key of its own first line, such as a
                // renamed copy, is skipped, since Journal::open could not find it by that key. The
                // name test comes first, so such a file does not mark the key as seen.
                if (id.key() != file.stem().string() || !seen.insert(id.key()).second) continue;
                // Opened without create: no lock is taken and nothing is cut or written, so a run
                // still going on is not disturbed.
                const Journal journal = Journal::open(id, false);
                RunLeft left{id, journal.done_pages(), journal.day()};
                if (std::any_of(id.pages.begin(), id.pages.end(), [&](int p) { return !left.done.count(p); }))
                    out.push_back(std::move(left));
            } catch (const Error& e) {
                std::cerr << "[pages] " << file.string() << ": " << e.display() << "\n";
            }
        }
    }
    return out;
}

}  // namespace vorn::chapters
