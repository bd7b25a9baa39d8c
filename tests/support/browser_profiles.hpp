/*
 * Writes browser data to disk from plain lists of pages whose times are in Unix microseconds. Both
 * families share TestDb, whose insert binds address, title and time in that order, so each INSERT
 * text here keeps to those three parameters. The make functions create folders, tables and listing
 * files and have to run before the add functions, which expect the tables to exist. A Firefox
 * session is separate from the history: write_session packs it as JSON into a compressed file in
 * the profile folder.
 */
#pragma once
// Browser profiles in the browsers' own formats, made for tests and benchmarks: Firefox's
// profiles.ini, places.sqlite (moz_places) and sessionstore-backups/recovery.jsonlz4 (written with
// liblz4), and the Chromium family's "Local State" and History (urls). Header-only, on SQLite, LZ4
// and the JSON library alone, so that the benchmarks can use it as well.

#include <lz4.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorn::test {

// One page of a history: its address, its title and when it was last visited.
struct HistoryRow {
    std::string url;
    std::string title;
    // Unix time for both families; the shift to Chromium's clock happens in TestDb::insert.
    std::int64_t visited_us = 0;  // microseconds since 1970
};

// Microseconds since 1970, `ago` before now.
inline std::int64_t unix_us_ago(std::chrono::seconds ago) {
    using namespace std::chrono;
    // The clock's tick differs between standard libraries, so both parts are cast to microseconds
    // before the subtraction. A negative ago gives a time in the future.
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count() -
           duration_cast<microseconds>(ago).count();
}

// Chromium counts microseconds from 1601, so a visit at Unix time 0 is stored as
// 11644473600000000. The product needs 64 bits, hence the LL suffixes.
inline constexpr std::int64_t CHROMIUM_EPOCH_OFFSET_US = 11644473600LL * 1000000LL;

// Owns one SQLite connection and turns errors into exceptions. Copying is deleted because two
// owners would close the same handle twice.
class TestDb {
public:
    // Creates the file if it does not exist, which the make functions rely on; its folder must be
    // there already.
    explicit TestDb(const std::filesystem::path& path) {
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("cannot open " + path.string());
    }
    ~TestDb() { sqlite3_close(db_); }
    TestDb(const TestDb&) = delete;
    TestDb& operator=(const TestDb&) = delete;
    void exec(const std::string& sql) {
        char* err = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            // SQLite allocated the message, so it is copied before it is freed and the copy goes
            // into the exception.
            std::string message = err ? err : "?";
            sqlite3_free(err);
            throw std::runtime_error(message + " in: " + sql);
        }
    }
    // Inserts rows with one statement of three parameters (text, text, integer).
    void insert(const char* sql, const std::vector<HistoryRow>& rows, std::int64_t time_offset = 0) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db_));
        // One transaction for the whole list; otherwise SQLite would commit every row by itself,
        // which is far slower for long histories.
        exec("BEGIN");
        for (const HistoryRow& r : rows) {
            // The length is passed, so an empty title is stored as empty text and not as NULL.
            // SQLITE_TRANSIENT makes SQLite take its own copy.
            sqlite3_bind_text(st, 1, r.url.data(), static_cast<int>(r.url.size()), SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 2, r.title.data(), static_cast<int>(r.title.size()), SQLITE_TRANSIENT);
            // With the Chromium offset, a visit at 1000000 (one second after 1970 began) is stored
            // as 11644473601000000; with the default of 0 the time stays as given.
            sqlite3_bind_int64(st, 3, r.visited_us + time_offset);
            if (sqlite3_step(st) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
            // A statement must be reset before it can run again. Its bindings survive that, but
            // all three are set anew for the next row.
            sqlite3_reset(st);
        }
        exec("COMMIT");
        sqlite3_finalize(st);
    }

private:
    sqlite3* db_ = nullptr;
};

// ----------------------------------------------------------------------------------- Firefox

inline void create_places(TestDb& db) {
    // Has to come first: the page size is fixed once the database has content or is in WAL mode.
    db.exec("PRAGMA page_size=32768");
    // WAL mode is recorded in the file, so later connections, such as the one in add_places, use
    // it too.
    db.exec("PRAGMA journal_mode=WAL");
    db.exec(
        "CREATE TABLE moz_origins (id INTEGER PRIMARY KEY, prefix TEXT NOT NULL, host TEXT NOT NULL, frecency INTEGER "
        "NOT NULL, recalc_frecency INTEGER NOT NULL DEFAULT 0, alt_frecency INTEGER, recalc_alt_frecency INTEGER NOT "
        "NULL DEFAULT 0, UNIQUE (prefix, host))");
    // PLACES_INSERT sets only five of these columns. The rest take their defaults, such as
    // frecency -1 and hidden 0, or stay NULL, as origin_id does.
    db.exec(
        "CREATE TABLE moz_places (id INTEGER PRIMARY KEY, url LONGVARCHAR, title LONGVARCHAR, rev_host LONGVARCHAR, "
        "visit_count INTEGER DEFAULT 0, hidden INTEGER DEFAULT 0 NOT NULL, typed INTEGER DEFAULT 0 NOT NULL, frecency "
        "INTEGER DEFAULT -1 NOT NULL, last_visit_date INTEGER , guid TEXT, foreign_count INTEGER DEFAULT 0 NOT NULL, "
        "url_hash INTEGER DEFAULT 0 NOT NULL , description TEXT, preview_image_url TEXT, site_name TEXT, origin_id "
        "INTEGER REFERENCES moz_origins(id), recalc_frecency INTEGER NOT NULL DEFAULT 0, alt_frecency INTEGER, "
        "recalc_alt_frecency INTEGER NOT NULL DEFAULT 0)");
    db.exec("CREATE INDEX moz_places_url_hashindex ON moz_places (url_hash)");
    db.exec("CREATE INDEX moz_places_hostindex ON moz_places (rev_host)");
    db.exec("CREATE INDEX moz_places_visitcount ON moz_places (visit_count)");
    db.exec("CREATE INDEX moz_places_frecencyindex ON moz_places (frecency)");
    db.exec("CREATE INDEX moz_places_lastvisitdateindex ON moz_places (last_visit_date)");
    db.exec("CREATE UNIQUE INDEX moz_places_guid_uniqueindex ON moz_places (guid)");
    // Stays empty here: the time of a visit is stored only in moz_places.last_visit_date.
    db.exec(
        "CREATE TABLE moz_historyvisits (id INTEGER PRIMARY KEY, from_visit INTEGER, place_id INTEGER, visit_date "
        "INTEGER, visit_type INTEGER, session INTEGER, source INTEGER DEFAULT 0 NOT NULL, triggeringPlaceId INTEGER)");
}

// The guid is 12 hex digits from 6 random bytes, to suit the unique index on that column. The
// address has no such index, so the same page given twice makes two rows.
inline const char* PLACES_INSERT =
    "INSERT INTO moz_places (url, title, last_visit_date, visit_count, guid) VALUES (?1, ?2, ?3, 1, hex(randomblob(6)))";

// Adds pages to an existing places.sqlite.
inline void add_places(const std::filesystem::path& places, const std::vector<HistoryRow>& rows) {
    // If this is the last open connection, closing it moves the new rows from the WAL into the
    // main file. While another one is open, they can remain in the file beside it.
    TestDb db(places);
    db.insert(PLACES_INSERT, rows);
}

// A Firefox profile folder `name` under `root` (for instance HOME/.mozilla/firefox) with its
// places.sqlite, listed in root/profiles.ini as the default of an install. Returns the folder.
inline std::filesystem::path make_firefox_profile(const std::filesystem::path& root, const std::string& name,
                                                  const std::vector<HistoryRow>& rows) {
    std::filesystem::path dir = root / name;
    std::filesystem::create_directories(dir);
    {
        TestDb db(dir / "places.sqlite");
        create_places(db);
        db.insert(PLACES_INSERT, rows);
        // Moves the rows into places.sqlite and empties the WAL, so that the main file alone holds
        // the full history.
        db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    // Replaces an existing profiles.ini, so after a second call with the same root only the newer
    // profile is listed. Path is relative to root, as IsRelative=1 says.
    std::ofstream(root / "profiles.ini") << "[Install4F96D1932A9F858E]\nDefault=" << name
                                         << "\nLocked=1\n\n[Profile0]\nName=default-esr\nIsRelative=1\nPath=" << name
                                         << "\nDefault=1\n\n[General]\nStartWithLastProfile=1\nVersion=2\n";
    std::ofstream(dir / "times.json") << "{\"created\":1700000000000,\"firstUse\":null}";
    return dir;
}

// A tab of Firefox's record of open windows: its pages (address, title), the 1-based index of the
// one shown, and when the tab was last used (milliseconds since 1970).
struct SessionTab {
    std::vector<std::pair<std::string, std::string>> entries;
    // With three entries and index 2, the page shown is entries[1]. The value is written as given,
    // without a check against the number of entries.
    int index = 1;
    std::int64_t last_accessed_ms = 0;
};
// A window with its tabs in order; selected counts from 1 like the index of a tab, so 2 means
// tabs[1].
struct SessionWindow {
    std::vector<SessionTab> tabs;
    int selected = 1;
};

// Builds Firefox's container: 8 bytes of signature, the unpacked size in 4 bytes, then a raw LZ4
// block.
inline std::string mozlz4(const std::string& text) {
    // The length is given because the signature ends in a zero byte, which a plain C string would
    // lose.
    std::string out = std::string("mozLz40\0", 8);
    std::uint32_t size = static_cast<std::uint32_t>(text.size());
    // Lowest byte first: a size of 300 (0x012C) becomes 2C 01 00 00. A raw LZ4 block does not
    // record its unpacked size, so a reader needs it from here.
    for (int i = 0; i < 4; ++i) out += static_cast<char>((size >> (8 * i)) & 0xff);
    // Sized for the worst case, as text that does not compress can grow; the unused end is cut off
    // below.
    std::string block(static_cast<size_t>(LZ4_compressBound(static_cast<int>(text.size()))), '\0');
    int n = LZ4_compress_default(text.data(), block.data(), static_cast<int>(text.size()), static_cast<int>(block.size()));
    if (n <= 0) throw std::runtime_error("LZ4 compression failed");
    return out + block.substr(0, static_cast<size_t>(n));
}

// Replaces an earlier session of the same profile.
inline void write_session(const std::filesystem::path& profile, const std::vector<SessionWindow>& windows) {
    nlohmann::json j;
    // The JSON library reads this list as the array ["sessionrestore", 1], since its elements are
    // not key and value pairs.
    j["version"] = {"sessionrestore", 1};
    // Set explicitly so that a call without windows still writes an empty array.
    j["windows"] = nlohmann::json::array();
    for (const SessionWindow& w : windows) {
        nlohmann::json tabs = nlohmann::json::array();
        for (const SessionTab& t : w.tabs) {
            nlohmann::json entries = nlohmann::json::array();
            for (const auto& [url, title] : t.entries)
                entries.push_back({{"url", url}, {"title", title}, {"cacheKey", 0}, {"ID", 1}, {"docshellUUID", "{0}"}});
            tabs.push_back({{"entries", entries}, {"lastAccessed", t.last_accessed_ms}, {"hidden", false},
                            {"attributes", nlohmann::json::object()}, {"index", t.index}, {"userContextId", 0}});
        }
        j["windows"].push_back({{"tabs", tabs}, {"selected", w.selected}, {"_closedTabs", nlohmann::json::array()}});
    }
    j["selectedWindow"] = 1;
    j["_closedWindows"] = nlohmann::json::array();
    // Constant times; the ones a caller controls are the last_accessed_ms of the tabs.
    j["session"] = {{"lastUpdate", 1700000000000LL}, {"startTime", 1700000000000LL}};
    std::filesystem::create_directories(profile / "sessionstore-backups");
    // Binary mode, because the packed bytes may include line ends that a text stream would change
    // on some platforms.
    std::ofstream(profile / "sessionstore-backups" / "recovery.jsonlz4", std::ios::binary) << mozlz4(j.dump());
}

// ---------------------------------------------------------------------------- Chromium family

inline const char* CHROMIUM_INSERT =
    "INSERT INTO urls (url, title, visit_count, typed_count, last_visit_time, hidden) VALUES (?1, ?2, 1, 0, ?3, 0)";

// A Chromium-family profile folder `dir` (for instance "Default") in a folder of user data, with
// its History; the folder's "Local State" lists it under the person's name `person`.
inline std::filesystem::path make_chromium_profile(const std::filesystem::path& user_data, const std::string& dir,
                                                   const std::string& person, const std::vector<HistoryRow>& rows,
                                                   bool active = true) {
    // May be called several times for one user data folder with different values of dir; each
    // profile gets its own History, and all share one "Local State".
    std::filesystem::path profile = user_data / dir;
    std::filesystem::create_directories(profile);
    {
        TestDb db(profile / "History");
        db.exec("CREATE TABLE meta(key LONGVARCHAR NOT NULL UNIQUE PRIMARY KEY, value LONGVARCHAR)");
        db.exec(
            "CREATE TABLE urls(id INTEGER PRIMARY KEY AUTOINCREMENT,url LONGVARCHAR,title LONGVARCHAR,visit_count "
            "INTEGER DEFAULT 0 NOT NULL,typed_count INTEGER DEFAULT 0 NOT NULL,last_visit_time INTEGER NOT NULL,hidden "
            "INTEGER DEFAULT 0 NOT NULL)");
        db.exec("CREATE INDEX urls_url_index ON urls (url)");
        db.exec(
            "CREATE TABLE visits(id INTEGER PRIMARY KEY AUTOINCREMENT,url INTEGER NOT NULL,visit_time INTEGER NOT "
            "NULL,from_visit INTEGER,transition INTEGER DEFAULT 0 NOT NULL,segment_id INTEGER,visit_duration INTEGER "
            "DEFAULT 0 NOT NULL)");
        db.exec("CREATE INDEX visits_url_index ON visits (url)");
        db.exec("CREATE INDEX visits_time_index ON visits (visit_time)");
        db.insert(CHROMIUM_INSERT, rows, CHROMIUM_EPOCH_OFFSET_US);
        // Gives each page one visit. It must follow the insert, and it copies times that are
        // already shifted.
        db.exec("INSERT INTO visits (url, visit_time, transition) SELECT id, last_visit_time, 805306368 FROM urls");
    }
    std::ofstream(profile / "Preferences") << "{\"profile\":{\"name\":\"" << person << "\"}}";
    nlohmann::json state = nlohmann::json::object();
    const std::filesystem::path state_path = user_data / "Local State";
    // Keeps the profiles that earlier calls listed. With exceptions off, broken JSON gives a
    // discarded value, which the next line replaces by an empty object.
    if (std::ifstream in(state_path); in) state = nlohmann::json::parse(in, nullptr, false);
    if (!state.is_object()) state = nlohmann::json::object();
    state["profile"]["info_cache"][dir] = {{"name", person}, {"is_using_default_name", false}};
    if (!state["profile"].contains("last_active_profiles")) state["profile"]["last_active_profiles"] = nlohmann::json::array();
    // After "Default" and then "Profile 1", both active, the list holds both and last_used is
    // "Profile 1". An inactive profile appears only in info_cache.
    if (active) state["profile"]["last_active_profiles"].push_back(dir);
    if (active) state["profile"]["last_used"] = dir;
    std::ofstream(state_path) << state.dump();
    return profile;
}

// Adds pages to an existing History.
inline void add_chromium_pages(const std::filesystem::path& history, const std::vector<HistoryRow>& rows) {
    TestDb db(history);
    db.insert(CHROMIUM_INSERT, rows, CHROMIUM_EPOCH_OFFSET_US);
    // Only pages without a visit get one, so those from make_chromium_profile or an earlier call
    // are not counted twice.
    db.exec("INSERT INTO visits (url, visit_time) SELECT id, last_visit_time FROM urls WHERE id NOT IN (SELECT url FROM visits)");
}

}  // namespace vorn::test
