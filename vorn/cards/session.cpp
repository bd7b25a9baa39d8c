/*
 * Keeps a day's cards, media and tags as plain files and reads them back without holding state in
 * memory. Adding and updating a card both append a line, and load settles the versions by letting
 * the last line of an id win. Paths of the day's files go through dir(), which creates the
 * folders, while archive goes through day_dir() so that asking about an unused day creates
 * nothing. Small JSON files are rewritten whole, and damaged input is reported and passed over
 * rather than stopping a load. restore relies on the append rule: it adds the archived lines after
 * the day's own and deletes the archive last.
 */
#include "vorn/cards/session.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unordered_map>
#include <unordered_set>

#include "vorn/base/app_dir.hpp"
#include "vorn/base/datetime.hpp"
#include "vorn/base/error.hpp"
#include "vorn/base/fsutil.hpp"
#include "vorn/base/unicode.hpp"

namespace fs = std::filesystem;

namespace vorn {

namespace {

fs::path sessions_dir() { return APP_DIR() / "sessions"; }

// A folder that already exists is no error, so callers use this freely before each write.
void make_dirs(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw Error("OSError", "cannot create folder " + dir.string() + ": " + ec.message());
}

// Uses the overload that does not throw: a path that cannot be examined counts as absent, as does
// a folder of that name.
bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// Card ids and media names become file names inside "media": nothing may lead outside it.
void check_file_name(std::string_view name, std::string_view what) {
    // The NUL test matters because system calls end a path at the first NUL, so the file opened
    // would not be the one named.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos) {
        throw Error("ValueError", "invalid " + std::string(what) + " '" + std::string(name) + "': not a plain file name");
    }
}

// Lines split at line feeds only (U+2028, U+2029 and U+0085 belong to card text), with their
// 1-based numbers; lines of nothing but white space are left out.
std::vector<std::pair<size_t, std::string_view>> record_lines(std::string_view text) {
    // The views point into the caller's text, which must outlive the result; both callers keep it
    // in a local string.
    std::vector<std::pair<size_t, std::string_view>> out;
    size_t pos = 0, number = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        // Counted before the blank test, so numbers match the file as an editor shows it: "a", an
        // empty line and "b" give 1 and 3.
        ++number;
        std::string_view line = text.substr(pos, end - pos);
        if (!uni::is_blank(line)) out.emplace_back(number, line);
        pos = end + 1;
    }
    return out;
}

// Each damaged line is told once per process, not on every load of the day.
void warn_bad_line(const fs::path& path, size_t number, const std::string& why) {
    static std::mutex m;
    static std::set<std::string> told;
    // The key is path and line number, without the reason, and the lock covers both the set and
    // the output, so messages from two threads do not mix.
    std::string key = path.string() + ":" + std::to_string(number);
    std::lock_guard lock(m);
    if (!told.insert(key).second) return;
    std::cerr << "[session] " << path.string() << ": line " << number << " is not a valid card and is skipped ("
              << why << ")" << std::endl;
}

// Not limited to once per process, unlike warn_bad_line: each read of a damaged file warns again.
void warn_bad_file(const fs::path& path, const std::string& why) {
    std::cerr << "[session] " << path.string() << ": " << why << "; read as empty" << std::endl;
}

// A small JSON file (prefs, pinned tags): nullopt when missing, or when damaged (with a warning).
std::optional<Json> read_small(const fs::path& path) {
    // Missing is tested first so that a file never written gives no warning. Callers that must
    // tell missing from damaged have to test is_file themselves, as set_prefs does.
    if (!is_file(path)) return std::nullopt;
    try {
        return read_json_file(path);
    } catch (const Error& e) {
        warn_bad_file(path, e.kind() == "JSONDecodeError" ? "not valid JSON" : e.message());
        return std::nullopt;
    }
}

// Expects `dir` to have its "media" subfolder already, which Session::dir() ensures. The returned
// path is relative to the day folder, so it still holds after the folder is moved to the archive.
std::string copy_into_media(const fs::path& dir, const fs::path& src, const std::string& name) {
    std::string bytes = read_file(src);  // an unreadable source fails here, before anything is written
    write_file_atomic(dir / "media" / name, bytes);
    return "media/" + name;
}

// Copies a file without replacing an existing one, keeping its access and modification times.
void copy_keeping_times(const fs::path& src, const fs::path& dst) {
    std::error_code ec;
    // copy_file returns false both on failure and when it skips an existing file; only the error
    // code tells the two apart.
    if (!fs::copy_file(src, dst, fs::copy_options::skip_existing, ec)) {
        if (ec) throw Error("OSError", "cannot copy " + src.string() + " to " + dst.string() + ": " + ec.message());
        return;  // a file of that name is already there and stays
    }
    struct stat st {};
    // Times are a best effort: if they cannot be read or set, the copy still counts as done.
    if (::stat(src.c_str(), &st) == 0) {
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        ::utimensat(AT_FDCWD, dst.c_str(), times, 0);
    }
}

}  // namespace

std::string today() { return LocalDateTime::now().date(); }

Session::Session(std::string d) : day(std::move(d)) {
    if (!is_valid_date(day)) throw Error("ValueError", "invalid day '" + day + "': expected YYYY-MM-DD");
}

// Checks again although the constructor did, because `day` is a public member and may have been
// changed since.
fs::path Session::day_dir() const {
    if (!is_valid_date(day)) throw Error("ValueError", "invalid day '" + day + "': expected YYYY-MM-DD");
    return sessions_dir() / day;
}

// Has a side effect on disk, which cards_path, pins_path and export_path share because they call
// it. Even load() on a new day leaves an empty folder behind.
fs::path Session::dir() const {
    fs::path d = day_dir();
    make_dirs(d / "media");
    return d;
}

fs::path Session::cards_path() const { return dir() / "cards.jsonl"; }
fs::path Session::pins_path() const { return dir() / "pinned_tags.json"; }
fs::path Session::prefs_path() const { return APP_DIR() / "prefs.json"; }
fs::path Session::export_path() const { return dir() / ("vorn-" + day + ".apkg"); }

void Session::add(const Card& card) const {
    const std::string line = card.to_json();
    // Measured before the file is touched. load skips longer lines, so filing one would lose the
    // card at the next read.
    if (line.size() > MAX_CARD_LINE_BYTES) {
        throw Error("ValueError", "card " + card.id + " is too large to file (" + std::to_string(line.size()) +
                                      " bytes; a card line may hold " + std::to_string(MAX_CARD_LINE_BYTES) + ")");
    }
    append_line(cards_path(), line);
}

void Session::update(const Card& card) const { add(card); }

// `position` maps an id to its index in `cards`, so a later version replaces the earlier one in
// place. Lines A1, B1, A2 load as A2, B1.
std::vector<Card> Session::load() const {
    fs::path path = cards_path();
    if (!is_file(path)) return {};
    std::string text = read_file(path);
    std::vector<Card> cards;
    std::unordered_map<std::string, size_t> position;
    for (auto [number, line] : record_lines(text)) {
        // Tested before parsing, so an oversized line costs no parse.
        if (line.size() > MAX_CARD_LINE_BYTES) {
            warn_bad_line(path, number, "ValueError: " + std::to_string(line.size()) +
                                            " bytes, more than a card line may hold (" +
                                            std::to_string(MAX_CARD_LINE_BYTES) + ")");
            continue;
        }
        Card card;
        try {
            card = Card::from_json(line);
        } catch (const Error& e) {
            warn_bad_line(path, number, e.display());
            continue;
        }
        // cards.size() is the index a new card is about to get. The map copies the id, so moving
        // the card afterwards leaves the key intact.
        auto [it, fresh] = position.try_emplace(card.id, cards.size());
        if (fresh) {
            cards.push_back(std::move(card));
        } else {
            cards[it->second] = std::move(card);
        }
    }
    return cards;
}

std::string Session::store_image(const fs::path& src, std::string_view card_id) const {
    // Checked before dir() runs, so a refused id creates no folder.
    check_file_name(card_id, "card id");
    // Keeps the dot and the case: card "c7" with "scan.JPG" becomes "media/c7.JPG", and with
    // "scan" it becomes "media/c7.png". A name such as ".jpg" counts as having no extension.
    std::string ext = src.filename().extension().string();
    if (ext.empty()) ext = ".png";
    return copy_into_media(dir(), src, std::string(card_id) + ext);
}

std::string Session::store_media(const fs::path& src, std::string_view name) const {
    check_file_name(name, "media name");
    return copy_into_media(dir(), src, std::string(name));
}

Json Session::prefs() const {
    fs::path path = prefs_path();
    std::optional<Json> j = read_small(path);
    if (!j) return Json::object();
    // Valid JSON of another type is treated like a damaged file, so callers can always look up
    // members on the result.
    if (!j->is_object()) {
        warn_bad_file(path, std::string("holds a JSON ") + j->type_name() + ", not an object");
        return Json::object();
    }
    return *j;
}

// The merge is shallow: a given member replaces the stored one whole. With {"a":1,"b":{"x":1}}
// stored, {"b":{"y":2}} leaves "a" and makes "b" {"y":2}. A null is stored as null and does not
// delete the member.
void Session::set_prefs(const Json& pairs) const {
    if (!pairs.is_object()) throw Error("ValueError", "preferences must be given as a JSON object");
    fs::path path = prefs_path();
    Json current = Json::object();
    if (is_file(path)) {
        std::optional<Json> j = read_small(path);
        if (j && j->is_object()) {
            current = std::move(*j);
        } else {
            // Keep the damaged file beside the new one rather than overwriting it unseen.
            fs::path aside = path;
            aside += ".bad";
            std::error_code ec;
            // Replaces an earlier ".bad" file, so only the latest damaged one is kept. If the
            // rename fails, the write below still goes ahead over the damaged file, and the
            // message says so.
            fs::rename(path, aside, ec);
            std::cerr << "[session] " << path.string() << " is damaged; "
                      << (ec ? "it is replaced" : "kept as " + aside.string()) << std::endl;
        }
    }
    for (const auto& [key, value] : pairs.items()) current[key] = value;
    // prefs_path() creates nothing, so the folder has to be ensured here before writing.
    make_dirs(APP_DIR());
    write_file_atomic(path, dump_small(current));
}

std::vector<std::string> Session::pinned_tags() const {
    fs::path path = pins_path();
    std::optional<Json> j = read_small(path);
    if (!j) return {};
    if (!j->is_array()) {
        warn_bad_file(path, std::string("holds a JSON ") + j->type_name() + ", not a list");
        return {};
    }
    std::vector<std::string> tags;
    bool skipped = false;
    for (const auto& t : *j) {
        // One bad entry costs only itself; the tags around it keep their order.
        if (t.is_string()) {
            tags.push_back(t.get<std::string>());
        } else {
            skipped = true;
        }
    }
    if (skipped) std::cerr << "[session] " << path.string() << ": entries that are not text are skipped" << std::endl;
    return tags;
}

void Session::set_pinned_tags(const std::vector<std::string>& tags) const {
    write_file_atomic(pins_path(), dump_small(Json(tags)));
}

std::optional<fs::path> Session::archive() const {
    fs::path day_folder = day_dir();
    // A day with media or tags but no card file counts as nothing to archive and stays in place.
    if (!is_file(day_folder / "cards.jsonl")) return std::nullopt;
    fs::path archive_root = sessions_dir() / "archive";
    make_dirs(archive_root);
    std::string stamp = LocalDateTime::now().format("%Y-%m-%d_%H%M%S");
    // mkdir claims a name atomically, so two archives in one second (even from two processes)
    // never share a folder; the day folder is then renamed over the claimed, empty folder.
    for (int n = 1;; ++n) {
        // The first try uses the bare stamp and later ones add "-2", "-3" and so on. Only a name
        // already taken leads to another round; any other failure throws.
        fs::path target = archive_root / (n == 1 ? stamp : stamp + "-" + std::to_string(n));
        if (::mkdir(target.c_str(), 0777) != 0) {
            if (errno == EEXIST) continue;
            throw Error("OSError", "cannot create folder " + target.string() + ": " + std::strerror(errno));
        }
        std::error_code ec;
        // Renaming over an empty folder is allowed on POSIX systems, which is what lets the
        // claimed name be filled in one step.
        fs::rename(day_folder, target, ec);
        if (ec) {
            fs::remove(target, ec);
            throw Error("OSError", "cannot move " + day_folder.string() + " to the archive: " + ec.message());
        }
        return target;
    }
}

int Session::restore(const fs::path& archive_dir) const {
    fs::path archived_cards = archive_dir / "cards.jsonl";
    if (!is_file(archived_cards)) return 0;
    fs::path here = dir();
    std::error_code ec;
    // The archive is deleted at the end, so restoring a folder into itself would delete the day.
    if (fs::equivalent(archive_dir, here, ec)) {
        throw Error("ValueError", "cannot restore " + archive_dir.string() + " into itself");
    }
    // `lines` holds views into this string, so it must stay alive and unchanged until the block is
    // built.
    std::string text = read_file(archived_cards);
    std::vector<std::pair<size_t, std::string_view>> lines = record_lines(text);

    std::unordered_set<std::string> ids;
    std::string block;
    for (const auto& [number, line] : lines) {
        // Line feeds go between lines only, in the way add hands over its line without a trailing
        // one.
        if (!block.empty()) block += '\n';
        block.append(line);
        if (line.size() > MAX_CARD_LINE_BYTES) continue;  // carried over; load skips and reports it
        try {
            Json j = parse_json(line);
            // Looks only at the id and does not build a Card, so the count can include a line that
            // load later rejects. Three versions of one card count once.
            if (j.is_object() && j.contains("id") && j["id"].is_string()) ids.insert(j["id"].get<std::string>());
        } catch (const Error&) {
            // A damaged line is carried over unchanged; load skips and reports it.
        }
    }
    // All lines in one append, so a crash cannot restore half an archive.
    if (!block.empty()) append_line(here / "cards.jsonl", block);

    fs::path media = archive_dir / "media";
    // A missing media folder is normal and skips the copying; the error code set here is reset by
    // the iterator.
    if (fs::is_directory(media, ec)) {
        for (fs::directory_iterator it(media, ec), end; !ec && it != end; it.increment(ec)) {
            if (it->is_regular_file(ec)) copy_keeping_times(it->path(), here / "media" / it->path().filename());
        }
        // Thrown before the archive is deleted, so a failed copy leaves it whole. Running restore
        // again appends the same lines once more, and load folds them by id.
        if (ec) throw Error("OSError", "cannot read folder " + media.string() + ": " + ec.message());
    }
    // A failure to delete is ignored, since cards and media have already been carried over.
    fs::remove_all(archive_dir, ec);
    return static_cast<int>(ids.size());
}

}  // namespace vorn
