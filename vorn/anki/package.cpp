/*
 * Checks note types, notes and decks and writes a deck with its media as an Anki package: a ZIP
 * holding an SQLite collection, a JSON map of media names and the media files under numbers.
 * write_package runs in a fixed order: it checks note types and media, fills an in-memory database
 * with one collection row plus notes and cards, serializes it, and then builds the archive. Db,
 * Stmt and ZipOut own their library handles and turn failures into Error, so an exception on the
 * way releases the handles and discards the unfinished archive. Notes should come from make_note,
 * with a GUID from guid_for when exports are to update earlier ones.
 */
#include "vorn/anki/package.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <fcntl.h>
#include <sys/stat.h>

#include <sqlite3.h>
#include <zip.h>

#include "vorn/base/crypto.hpp"
#include "vorn/base/error.hpp"
#include "vorn/base/fsutil.hpp"
#include "vorn/base/json.hpp"

namespace fs = std::filesystem;

namespace vorn::anki {

namespace {

// ---------------------------------------------------------------- small helpers

[[noreturn]] void value_error(const std::string& message) { throw Error("ValueError", message); }

// Changes the bytes A to Z and leaves the rest alone, so UTF-8 text keeps its length and positions
// found in the lowered copy hold in the original, which strip_html relies on.
std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Media formats that are compressed already: deflating them costs time and saves next to nothing,
// so they are stored as they are. Everything else (SVG, text, uncompressed images) is deflated.
bool is_compressed_format(const fs::path& name) {
    static const std::set<std::string> stored{
        ".png", ".jpg", ".jpeg", ".gif", ".webp", ".avif", ".heic", ".heif", ".jxl",
        ".mp3", ".m4a", ".aac", ".ogg", ".oga", ".opus", ".flac", ".mp4", ".m4v", ".webm",
        ".mkv", ".mov", ".avi", ".zip", ".gz", ".bz2", ".xz", ".zst", ".7z", ".pdf"};
    // Goes by the last extension in any letter case: "Scan.PNG" is stored, "notes.tar.gz" is
    // stored for its ".gz", and a name without an extension is deflated.
    return stored.count(lower_ascii(name.extension().string())) > 0;
}

// The first field as Anki sorts and checksums it: tags removed, an image kept as its file name.
std::string strip_html(const std::string& html) {
    std::string out;
    size_t i = 0;
    while (i < html.size()) {
        if (html[i] != '<') {
            out += html[i++];
            continue;
        }
        size_t end = html.find('>', i);
        // A "<" with no ">" after it is not a tag, so the rest of the text is kept as it stands.
        if (end == std::string::npos) {
            out.append(html, i, std::string::npos);
            break;
        }
        std::string tag = html.substr(i, end - i + 1);
        if (lower_ascii(tag.substr(0, 4)) == "<img") {
            // The search runs on a lowered copy, but the name is cut from the original tag to keep
            // its letter case. "Fig <img src="a.png">" becomes "Fig  a.png ", so fields that
            // differ just in their image still get different checksums. An opening quote without
            // its partner adds no name.
            size_t src = lower_ascii(tag).find("src=");
            if (src != std::string::npos && src + 4 < tag.size()) {
                char q = tag[src + 4];
                size_t from = src + 4, to;
                if (q == '"' || q == '\'') {
                    ++from;
                    to = tag.find(q, from);
                } else {
                    to = tag.find_first_of(" >", from);
                }
                if (to != std::string::npos) out += " " + tag.substr(from, to - from) + " ";
            }
        }
        i = end + 1;
    }
    return out;
}

// Eight hex digits are 32 bits, so the value fits the signed 64-bit column. Anki uses this number
// to find notes with the same first field, which is why it must come from the stripped text.
std::int64_t field_checksum(const std::string& first_field) {
    return static_cast<std::int64_t>(std::stoull(sha1_hex(strip_html(first_field)).substr(0, 8), nullptr, 16));
}

// Tags {"a", "b"} become " a b ". The blanks at both ends let Anki search for a whole tag as " a "
// wherever it stands in the list; no tags give empty text.
std::string join_tags(const std::vector<std::string>& tags) {
    std::string out;
    for (const auto& t : tags)
        if (!t.empty()) out += " " + t;
    return out.empty() ? out : out + " ";
}

// Field names that a template shows through the cloze filter ("{{cloze:Text}}", "{{type:cloze:Text}}").
std::set<std::string> cloze_fields(const NoteType& nt) {
    std::set<std::string> names;
    for (const auto& t : nt.templates) {
        for (const std::string* fmt : {&t.qfmt, &t.afmt}) {
            size_t pos = 0;
            while ((pos = fmt->find("{{", pos)) != std::string::npos) {
                size_t end = fmt->find("}}", pos + 2);
                if (end == std::string::npos) break;
                std::string inner = fmt->substr(pos + 2, end - pos - 2);
                pos = end + 2;
                std::vector<std::string> parts;
                size_t start = 0, colon;
                // Splits the reference at its colons: the last part is the field and the parts
                // before it are filters. "type:cloze:Text" gives type, cloze and Text, so Text is
                // added.
                while ((colon = inner.find(':', start)) != std::string::npos) {
                    parts.push_back(inner.substr(start, colon - start));
                    start = colon + 1;
                }
                parts.push_back(inner.substr(start));
                // A plain field or a section mark such as {{#Extra}} has no colon and so no
                // filter.
                if (parts.size() < 2) continue;
                // The loop stops before the last part, so a field that is itself named "cloze" is
                // not taken for the filter.
                for (size_t k = 0; k + 1 < parts.size(); ++k)
                    if (parts[k] == "cloze") names.insert(parts.back());
            }
        }
    }
    return names;
}

// Cloze numbers in one text: "{{c" digits "::" with a number above zero.
void collect_cloze_numbers(const std::string& text, std::set<int>& out) {
    size_t pos = 0;
    while ((pos = text.find("{{c", pos)) != std::string::npos) {
        // Reading stops after six digits, which keeps std::stoi within the range of int. A longer
        // run is then followed by a digit instead of "::" and is ignored.
        size_t i = pos + 3, start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 6) ++i;
        if (i > start && text.compare(i, 2, "::") == 0) {
            int n = std::stoi(text.substr(start, i - start));
            if (n > 0 && n <= 65535) out.insert(n);
        }
        // Moves past the opening mark alone, not past the whole cloze, so nested ones are found
        // too: "{{c1::a {{c2::b}}}}" gives 1 and 2.
        pos += 3;
    }
}

// ---------------------------------------------------------------- collection JSON

const char* const LATEX_PRE =
    "\\documentclass[12pt]{article}\n\\special{papersize=3in,5in}\n\\usepackage[utf8]{inputenc}\n"
    "\\usepackage{amssymb,amsmath}\n\\pagestyle{empty}\n\\setlength{\\parindent}{0in}\n\\begin{document}\n";
const char* const LATEX_POST = "\\end{document}";

// The "ord" values repeat the array positions, and note values are stored by that same position,
// so the order of nt.fields is part of the format. "sortf" 0 names the first field as the sort
// field, matching the sfld column that write_package fills from fields[0]. A "usn" of -1 marks the
// entry as changed locally and not yet synced.
Json note_type_json(const NoteType& nt, std::int64_t deck_id, std::int64_t mod) {
    Json flds = Json::array();
    for (size_t i = 0; i < nt.fields.size(); ++i) {
        flds.push_back({{"name", nt.fields[i]},
                        {"ord", i},
                        {"sticky", false},
                        {"rtl", false},
                        {"font", "Arial"},
                        {"size", 20},
                        {"description", ""},
                        {"plainText", false},
                        {"collapsed", false},
                        {"excludeFromSearch", false},
                        {"media", Json::array()}});
    }
    Json tmpls = Json::array();
    for (size_t i = 0; i < nt.templates.size(); ++i) {
        const auto& t = nt.templates[i];
        tmpls.push_back({{"name", t.name},
                         {"ord", i},
                         {"qfmt", t.qfmt},
                         {"afmt", t.afmt},
                         {"bqfmt", ""},
                         {"bafmt", ""},
                         {"did", nullptr},
                         {"bfont", ""},
                         {"bsize", 0}});
    }
    Json j = {{"id", nt.id},
              {"name", nt.name},
              {"type", static_cast<int>(nt.kind)},
              {"mod", mod},
              {"usn", -1},
              {"sortf", 0},
              {"did", deck_id},
              {"tmpls", tmpls},
              {"flds", flds},
              {"css", nt.css},
              {"latexPre", LATEX_PRE},
              {"latexPost", LATEX_POST},
              {"latexsvg", false},
              {"tags", Json::array()},
              {"vers", Json::array()}};
    // Written just for types derived from a stock type, so the cloze and basic types, which pass
    // no stock kind, stay without the key.
    if (nt.original_stock_kind != 0) j["originalStockKind"] = nt.original_stock_kind;
    return j;
}

// "conf" 1 points at the options group from deck_config_json, which write_package stores under the
// key "1"; the two numbers must stay equal. "dyn" 0 makes it a normal deck, not a filtered one.
Json deck_json(std::int64_t id, const std::string& name, std::int64_t mod) {
    return {{"id", id},
            {"name", name},
            {"mod", mod},
            {"usn", -1},
            {"lrnToday", {0, 0}},
            {"revToday", {0, 0}},
            {"newToday", {0, 0}},
            {"timeToday", {0, 0}},
            {"collapsed", false},
            {"browserCollapsed", false},
            {"desc", ""},
            {"dyn", 0},
            {"conf", 1},
            {"extendNew", 0},
            {"extendRev", 0}};
}

Json deck_config_json() {
    return {{"id", 1},
            {"mod", 0},
            {"name", "Default"},
            {"usn", 0},
            {"maxTaken", 60},
            {"autoplay", true},
            {"timer", 0},
            {"replayq", true},
            {"dyn", false},
            {"new",
             {{"bury", false},
              {"delays", {1.0, 10.0}},
              {"initialFactor", 2500},
              {"ints", {1, 4, 0}},
              {"order", 1},
              {"perDay", 20}}},
            {"rev",
             {{"bury", false},
              {"ease4", 1.3},
              {"ivlFct", 1.0},
              {"maxIvl", 36500},
              {"perDay", 200},
              {"hardFactor", 1.2}}},
            {"lapse", {{"delays", {10.0}}, {"leechAction", 1}, {"leechFails", 8}, {"minInt", 1}, {"mult", 0.0}}}};
}

// next_pos is the position the next new card would get. write_package hands out positions 1 to n
// for n notes and passes n + 1.
Json col_conf_json(std::int64_t deck_id, std::int64_t next_pos) {
    return {{"activeDecks", {deck_id}},
            {"curDeck", deck_id},
            {"newSpread", 0},
            {"collapseTime", 1200},
            {"timeLim", 0},
            {"estTimes", true},
            {"dueCounts", true},
            {"curModel", nullptr},
            {"nextPos", next_pos},
            {"sortType", "noteFld"},
            {"sortBackwards", false},
            {"addToCur", true}};
}

// ---------------------------------------------------------------- SQLite

const char* const SCHEMA11 = R"sql(
CREATE TABLE col (id integer PRIMARY KEY, crt integer NOT NULL, mod integer NOT NULL, scm integer NOT NULL,
  ver integer NOT NULL, dty integer NOT NULL, usn integer NOT NULL, ls integer NOT NULL, conf text NOT NULL,
  models text NOT NULL, decks text NOT NULL, dconf text NOT NULL, tags text NOT NULL);
CREATE TABLE notes (id integer PRIMARY KEY, guid text NOT NULL, mid integer NOT NULL, mod integer NOT NULL,
  usn integer NOT NULL, tags text NOT NULL, flds text NOT NULL, sfld integer NOT NULL, csum integer NOT NULL,
  flags integer NOT NULL, data text NOT NULL);
CREATE TABLE cards (id integer PRIMARY KEY, nid integer NOT NULL, did integer NOT NULL, ord integer NOT NULL,
  mod integer NOT NULL, usn integer NOT NULL, type integer NOT NULL, queue integer NOT NULL, due integer NOT NULL,
  ivl integer NOT NULL, factor integer NOT NULL, reps integer NOT NULL, lapses integer NOT NULL,
  left integer NOT NULL, odue integer NOT NULL, odid integer NOT NULL, flags integer NOT NULL, data text NOT NULL);
CREATE TABLE revlog (id integer PRIMARY KEY, cid integer NOT NULL, usn integer NOT NULL, ease integer NOT NULL,
  ivl integer NOT NULL, lastIvl integer NOT NULL, factor integer NOT NULL, time integer NOT NULL,
  type integer NOT NULL);
CREATE TABLE graves (usn integer NOT NULL, oid integer NOT NULL, type integer NOT NULL);
CREATE INDEX ix_notes_usn ON notes (usn);
CREATE INDEX ix_cards_usn ON cards (usn);
CREATE INDEX ix_revlog_usn ON revlog (usn);
CREATE INDEX ix_cards_nid ON cards (nid);
CREATE INDEX ix_cards_sched ON cards (did, queue, due);
CREATE INDEX ix_revlog_cid ON revlog (cid);
CREATE INDEX ix_notes_csum ON notes (csum);
)sql";

// Owns one in-memory SQLite database. Statements made from it must be gone before it is, because
// sqlite3_close refuses a connection that still has unfinalized statements; declaring them after
// the Db in the same scope ensures that.
class Db {
public:
    Db() {
        if (sqlite3_open(":memory:", &db_) != SQLITE_OK) {
            // SQLite can hand back a handle even when opening fails, and the destructor does not
            // run for a constructor that throws, so the handle is closed here. The message is
            // copied first because it belongs to the handle.
            std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
            sqlite3_close(db_);
            throw Error("DatabaseError", "cannot create the package collection: " + msg);
        }
    }
    ~Db() { sqlite3_close(db_); }
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    void exec(const char* sql) {
        char* err = nullptr;
        if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
            // The text is copied before it is freed, and freed before fail throws.
            std::string msg = err ? err : sqlite3_errmsg(db_);
            sqlite3_free(err);
            fail(msg);
        }
    }

    [[noreturn]] void fail(const std::string& msg) const {
        throw Error("DatabaseError", "cannot write the package collection: " + msg);
    }
    [[noreturn]] void fail() const { fail(sqlite3_errmsg(db_)); }

    sqlite3* get() const { return db_; }

    // The whole database as the bytes of a database file.
    std::string serialize() {
        sqlite3_int64 size = 0;
        unsigned char* data = sqlite3_serialize(db_, "main", &size, 0);
        if (!data) fail("cannot serialize the collection");
        // With flags 0 SQLite returns its own allocated copy of the database, which is released
        // once the bytes are in the string.
        std::string out(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
        sqlite3_free(data);
        return out;
    }

private:
    sqlite3* db_ = nullptr;
};

// One prepared statement, meant to be filled and run again for row after row. Parameter numbers
// start at 1, bind returns the statement so calls can be chained, and run leaves it ready for the
// next row.
class Stmt {
public:
    Stmt(Db& db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db.get(), sql, -1, &st_, nullptr) != SQLITE_OK) db.fail();
    }
    ~Stmt() { sqlite3_finalize(st_); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    Stmt& bind(int i, std::int64_t v) {
        if (sqlite3_bind_int64(st_, i, v) != SQLITE_OK) db_.fail();
        return *this;
    }
    Stmt& bind(int i, const std::string& v) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes at once. Callers depend on it, since they
        // bind temporaries such as the result of join_tags, which are gone before later calls.
        if (sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT) != SQLITE_OK) db_.fail();
        return *this;
    }
    void run() {
        // The statements here are inserts, which return no rows, so a successful step ends with
        // SQLITE_DONE.
        if (sqlite3_step(st_) != SQLITE_DONE) db_.fail();
        sqlite3_reset(st_);
        // Clearing turns a parameter left unbound in the next row into NULL, which the NOT NULL
        // columns reject, instead of silently repeating the previous row's value.
        sqlite3_clear_bindings(st_);
    }

private:
    Db& db_;
    sqlite3_stmt* st_ = nullptr;
};

// ---------------------------------------------------------------- ZIP

class ZipOut {
public:
    explicit ZipOut(const fs::path& path) : path_(path) {
        int err = 0;
        // ZIP_TRUNCATE starts from an empty archive even when a package exists at the path, so no
        // entry of the old one is carried over.
        za_ = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
        if (!za_) {
            zip_error_t ze;
            zip_error_init_with_code(&ze, err);
            std::string msg = zip_error_strerror(&ze);
            zip_error_fini(&ze);
            throw Error("OSError", "cannot write " + path.string() + ": " + msg);
        }
    }
    ~ZipOut() {
        // An archive that close() did not finish is dropped without being written, so an error
        // during an export leaves the old package in place.
        if (za_) zip_discard(za_);
    }
    ZipOut(const ZipOut&) = delete;
    ZipOut& operator=(const ZipOut&) = delete;

    // `data` must stay alive until close().
    void add_buffer(const std::string& name, const std::string& data, bool deflate) {
        zip_source_t* src = zip_source_buffer(za_, data.data(), data.size(), 0);
        if (!src) fail();
        add(name, src, deflate);
    }

    void add_file(const std::string& name, const fs::path& file, bool deflate) {
        // Start 0 and length -1 take the file from its beginning to its end. The content is read
        // while the archive is written in close(), so the file must stay in place until then.
        zip_source_t* src = zip_source_file(za_, file.c_str(), 0, -1);
        if (!src) fail(" (" + file.string() + ")");
        add(name, src, deflate);
    }

    void close() {
        if (zip_close(za_) != 0) fail();
        // After a successful zip_close the handle is gone, and clearing it keeps the destructor
        // from discarding it again. When zip_close fails, the handle stays set for the destructor.
        za_ = nullptr;
    }

private:
    void add(const std::string& name, zip_source_t* src, bool deflate) {
        zip_int64_t idx = zip_file_add(za_, name.c_str(), src, ZIP_FL_ENC_UTF_8);
        if (idx < 0) {
            // libzip takes over the source when the entry is added; before that it still belongs
            // to this method and has to be freed here. For the same reason a failure in the
            // compression call below must not free it.
            zip_source_free(src);
            fail();
        }
        if (zip_set_file_compression(za_, static_cast<zip_uint64_t>(idx), deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE,
                                     0) != 0)
            fail();
    }

    [[noreturn]] void fail(const std::string& detail = {}) {
        zip_error_t* error = zip_get_error(za_);
        const int sys = zip_error_code_system(error);
        // A system error that is_no_space accepts is reported with the text of os_error_text,
        // other failures with libzip's own message.
        std::string msg = zip_error_system_type(error) == ZIP_ET_SYS && is_no_space(sys) ? os_error_text(sys)
                                                                                           : zip_strerror(za_);
        throw Error("OSError", "cannot write " + path_.string() + ": " + msg + detail);
    }

    fs::path path_;
    zip_t* za_ = nullptr;
};

std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The note modification time of a package written now to `out_path`: the current time, but later
// than the package it replaces (whose file time is its own note time), so that two exports within
// one second still update the notes in Anki.
std::int64_t package_mod_seconds(const fs::path& out_path, std::int64_t now_s) {
    struct stat st {};
    if (::stat(out_path.c_str(), &st) == 0) {
        std::int64_t prev = st.st_mtim.tv_sec;
        // With now_s 1000, an old package dated 1000 gives 1001 and one dated 1005 gives 1006,
        // while one dated 999 leaves 1000. A file time an hour or more ahead is ignored, so a
        // badly set clock does not push note times further into the future.
        if (prev >= now_s && prev - now_s < 3600) return prev + 1;
    }
    return now_s;
}

}  // namespace

// ---------------------------------------------------------------- public operations

NoteTypePtr make_note_type(std::int64_t id, std::string name, std::vector<std::string> fields,
                           std::vector<CardTemplate> templates, std::string css, NoteTypeKind kind,
                           int original_stock_kind) {
    if (id <= 0) value_error("note type id must be positive");
    if (fields.empty()) value_error("note type " + name + " has no fields");
    if (templates.empty()) value_error("note type " + name + " has no card templates");
    // Templates refer to fields by name, so names must be unique. A resource field that repeats a
    // fixed one, such as "Extra", is rejected here.
    std::set<std::string> seen;
    for (const auto& f : fields) {
        if (f.empty()) value_error("note type " + name + " has a field without a name");
        if (!seen.insert(f).second) value_error("note type " + name + " has the field " + f + " twice");
    }
    auto nt = std::make_shared<NoteType>();
    nt->id = id;
    nt->name = std::move(name);
    nt->fields = std::move(fields);
    nt->templates = std::move(templates);
    nt->css = std::move(css);
    nt->kind = kind;
    nt->original_stock_kind = original_stock_kind;
    return nt;
}

Note make_note(NoteTypePtr note_type, std::vector<std::string> fields, std::vector<std::string> tags,
               std::string guid) {
    if (!note_type) value_error("a note needs a note type");
    // Values belong to fields by position alone, so a differing count would shift or lose content.
    if (fields.size() != note_type->fields.size())
        value_error("note type " + note_type->name + " has " + std::to_string(note_type->fields.size()) +
                    " fields, the note " + std::to_string(fields.size()));
    if (guid.empty()) value_error("a note needs a GUID");
    return Note{std::move(note_type), std::move(fields), std::move(tags), std::move(guid)};
}

// The deck starts without notes; the caller appends them, and their order decides the order in
// which new cards are due.
Deck make_deck(std::int64_t id, std::string name) {
    if (id <= 0) value_error("deck id must be positive");
    if (name.empty()) value_error("a deck needs a name");
    Deck d;
    d.id = id;
    d.name = std::move(name);
    return d;
}

std::string guid_for(const std::vector<std::string>& parts) {
    // Anki's GUID alphabet: base 91 over letters, digits and the printable characters that are not
    // quotes, backslash or separators.
    static constexpr std::string_view TABLE =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!#$%&()*+,-./:;<=>?@[]^_`{|}~";
    static_assert(TABLE.size() == 91);
    std::string input;
    // The length in front of each part keeps the borders distinct: {"ab", "c"} gives "2:ab1:c" and
    // {"a", "bc"} gives "1:a2:bc". Changing this input or the table would give known notes new
    // GUIDs, and Anki would add them a second time.
    for (const auto& p : parts) input += std::to_string(p.size()) + ":" + p;
    std::string digest = sha1_bytes(input);
    std::uint64_t n = 0;
    // Takes the first eight digest bytes as one big-endian number.
    for (int i = 0; i < 8; ++i) n = (n << 8) | static_cast<unsigned char>(digest[static_cast<size_t>(i)]);
    std::string out;
    // Digits come out lowest first and are put in front, so 91 becomes "ba". The do loop gives
    // zero one character, "a", and a 64-bit number needs ten at the longest.
    do {
        out.insert(out.begin(), TABLE[n % TABLE.size()]);
        n /= TABLE.size();
    } while (n != 0);
    return out;
}

// The set makes the result ascending and free of repeats: "{{c2::a}} {{c1::b}} {{c2::c}}" gives 1
// and 2. Fields that no template shows through the cloze filter are passed over, so a cloze mark
// in such a field makes no card.
std::vector<int> cloze_numbers(const Note& note) {
    const NoteType& nt = *note.note_type;
    if (nt.kind != NoteTypeKind::cloze) return {};
    std::set<std::string> shown = cloze_fields(nt);
    std::set<int> numbers;
    for (size_t i = 0; i < nt.fields.size() && i < note.fields.size(); ++i)
        if (shown.count(nt.fields[i])) collect_cloze_numbers(note.fields[i], numbers);
    return {numbers.begin(), numbers.end()};
}

void write_package(const Deck& deck, const std::vector<fs::path>& media_files, const fs::path& out_path) {
    if (deck.id <= 0 || deck.name.empty()) value_error("the package's deck needs an id and a name");
    if (out_path.filename().empty()) value_error("no package file name in " + out_path.string());

    // Note types by id; one id must always mean the same note type.
    std::map<std::int64_t, NoteTypePtr> note_types;
    for (const auto& n : deck.notes) {
        if (!n.note_type) value_error("a note without a note type");
        auto [it, fresh] = note_types.emplace(n.note_type->id, n.note_type);
        // Note types are compared by content, not by pointer, so notes may carry separately built
        // copies of one type, as those from io_note do.
        if (!fresh && !(*it->second == *n.note_type))
            value_error("two different note types share the id " + std::to_string(n.note_type->id));
    }

    // Media: each file under its own name, each name once.
    std::vector<std::pair<std::string, fs::path>> media;
    std::map<std::string, fs::path> by_name;
    for (const auto& p : media_files) {
        std::string name = p.filename().string();
        if (name.empty() || name == "." || name == "..") value_error("not a media file name: " + p.string());
        auto it = by_name.find(name);
        if (it != by_name.end()) {
            std::error_code ec;
            // The same file listed twice, also through another spelling of its path, is taken
            // once. If the comparison itself fails, equivalent returns false and the pair counts
            // as a name clash.
            if (it->second == p || fs::equivalent(it->second, p, ec)) continue;
            value_error("two media files are named " + name + ": " + it->second.string() + " and " + p.string());
        }
        if (!fs::is_regular_file(p)) throw Error("FileNotFoundError", "media file not found: " + p.string());
        by_name.emplace(name, p);
        media.emplace_back(name, p);
    }

    // The clock is read once, so the ids and times in the package share one base.
    const std::int64_t now = now_ms();
    // The old package's file time has to be read before the archive is closed, because closing
    // replaces that file.
    const std::int64_t mod = package_mod_seconds(out_path, now / 1000);

    // The collection.
    Db db;
    db.exec(SCHEMA11);
    db.exec("BEGIN");
    Json models = Json::object();
    for (const auto& [id, nt] : note_types) models[std::to_string(id)] = note_type_json(*nt, deck.id, mod);
    Json decks = Json::object();
    // The collection has the Default deck under id 1 in any case; a deck that itself has id 1 gets
    // no second entry.
    decks["1"] = deck_json(1, "Default", mod);
    if (deck.id != 1) decks[std::to_string(deck.id)] = deck_json(deck.id, deck.name, mod);
    Json dconf = {{"1", deck_config_json()}};
    // The literal 11 is the schema version and must match SCHEMA11. The creation time is in
    // seconds, while the two times after it are in milliseconds.
    Stmt col(db, "INSERT INTO col VALUES (1, ?, ?, ?, 11, 0, 0, 0, ?, ?, ?, ?, '{}')");
    col.bind(1, now / 1000)
        .bind(2, now)
        .bind(3, now)
        .bind(4, dump_line(col_conf_json(deck.id, static_cast<std::int64_t>(deck.notes.size()) + 1)))
        .bind(5, dump_line(models))
        .bind(6, dump_line(decks))
        .bind(7, dump_line(dconf))
        .run();

    Stmt note_row(db, "INSERT INTO notes VALUES (?, ?, ?, ?, -1, ?, ?, ?, ?, 0, '')");
    // The fixed zeros for type and queue make a new card without any review history; the last
    // parameter is its position among the new cards.
    Stmt card_row(db, "INSERT INTO cards VALUES (?, ?, ?, ?, ?, -1, 0, 0, ?, 0, 0, 0, 0, 0, 0, 0, 0, '')");
    // Note and card ids both count up from the current millisecond. They live in separate tables,
    // so equal values do not clash: two notes with two cards and one card get note ids now and now
    // + 1, and card ids now to now + 2.
    std::int64_t next_card_id = now;
    std::set<std::string> guids;
    for (size_t i = 0; i < deck.notes.size(); ++i) {
        const Note& n = deck.notes[i];
        // make_note checked this already, but the fields of a note can be changed after it was
        // made.
        if (n.fields.size() != n.note_type->fields.size())
            value_error("a note of " + n.note_type->name + " has the wrong number of fields");
        // Anki recognises a note by its GUID, so two with the same one could not be told apart on
        // import.
        if (!guids.insert(n.guid).second) value_error("two notes share the GUID " + n.guid);
        const std::int64_t note_id = now + static_cast<std::int64_t>(i);
        std::string flds;
        for (size_t f = 0; f < n.fields.size(); ++f) {
            // U+001F is the separator by which Anki splits the column back into fields.
            if (f) flds += '\x1f';
            flds += n.fields[f];
        }
        note_row.bind(1, note_id)
            .bind(2, n.guid)
            .bind(3, n.note_type->id)
            .bind(4, mod)
            .bind(5, join_tags(n.tags))
            .bind(6, flds)
            .bind(7, strip_html(n.fields[0]))
            .bind(8, field_checksum(n.fields[0]))
            .run();

        std::vector<int> ords;
        if (n.note_type->kind == NoteTypeKind::cloze) {
            // Cloze numbers count from one and card ordinals from zero, so c1 and c3 give ordinals
            // 0 and 2. For a cloze type the ordinal names the cloze, not a template.
            for (int c : cloze_numbers(n)) ords.push_back(c - 1);
            if (ords.empty()) ords.push_back(0);  // as Anki does, a cloze note always has a card
        } else {
            // A standard note type makes one card for each of its templates.
            for (size_t t = 0; t < n.note_type->templates.size(); ++t) ords.push_back(static_cast<int>(t));
        }
        for (int ord : ords) {
            // The cards of one note share the position i + 1, so new cards come up in the order of
            // deck.notes.
            card_row.bind(1, next_card_id++)
                .bind(2, note_id)
                .bind(3, deck.id)
                .bind(4, ord)
                .bind(5, mod)
                .bind(6, static_cast<std::int64_t>(i) + 1)
                .run();
        }
    }
    db.exec("COMMIT");
    // Taken after the commit so that the bytes hold the finished rows. The string must outlive the
    // archive, which reads it in close().
    const std::string collection = db.serialize();

    Json media_map = Json::object();
    // Maps the entry number to the real file name, as in "0" to "vorn-x.png". The entries added
    // below use the same index, so the media list must not change in between.
    for (size_t i = 0; i < media.size(); ++i) media_map[std::to_string(i)] = media[i].first;
    const std::string media_json = dump_line(media_map);

    // The archive: libzip writes a temporary file beside `out_path` and renames it over the old
    // package only when everything was written.
    ZipOut zip(out_path);
    zip.add_buffer("collection.anki2", collection, true);
    zip.add_buffer("media", media_json, true);
    for (size_t i = 0; i < media.size(); ++i)
        zip.add_file(std::to_string(i), media[i].second, !is_compressed_format(media[i].first));
    // The explicit call is what writes the package, since the destructor would discard the
    // archive. Errors in reading media or writing the disk show up here.
    zip.close();

    // The package's file time records its note time, for the next export to the same path.
    struct timespec times[2] = {{0, UTIME_OMIT}, {mod, 0}};
    ::utimensat(AT_FDCWD, out_path.c_str(), times, 0);
}

}  // namespace vorn::anki
