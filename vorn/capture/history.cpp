#include "vorn/capture/history.hpp"

#include <lz4.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <limits>

#include "vorn/base/error.hpp"
#include "vorn/base/json.hpp"
#include "vorn/capture/profile_files.hpp"

namespace fs = std::filesystem;

namespace vorn::browsers {
namespace {

// Microseconds between 1601-01-01 and 1970-01-01, the epochs of the Chromium family and of Unix.
constexpr std::int64_t CHROMIUM_EPOCH_OFFSET_US = 11644473600LL * 1000000LL;

// Visits of the last 30 days are recent.
constexpr std::int64_t RECENT_US = 30LL * 24 * 3600 * 1000000;

// Times past the year 9999 are no visit's.
constexpr std::int64_t MAX_TIME_US = 253402300800LL * 1000000LL + CHROMIUM_EPOCH_OFFSET_US;

// The most that is read of a record of open windows; real ones are a few megabytes.
constexpr std::size_t MAX_SESSION_BYTES = 64u << 20;
constexpr std::uint32_t MAX_SESSION_TEXT = 512u << 20;

// page_title(title): the title without a leading count of unread items, for the queries below.
void page_title_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
    const unsigned char* text = sqlite3_value_text(argv[0]);
    if (!text) {
        sqlite3_result_null(ctx);
        return;
    }
    std::string t = without_count(std::string(reinterpret_cast<const char*>(text), sqlite3_value_bytes(argv[0])));
    sqlite3_result_text(ctx, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
}

class Database {
public:
    explicit Database(const fs::path& path) {
        int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
        if (rc != SQLITE_OK) {
            std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
            sqlite3_close(db_);
            throw Error("DatabaseError", message);
        }
        // The copy is ours alone: the log's index lives in this connection's memory (no "-shm"
        // file), and nothing stored in the file (triggers, views) runs code.
        sqlite3_db_config(db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
        sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
        sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        sqlite3_exec(db_, "PRAGMA locking_mode=EXCLUSIVE", nullptr, nullptr, nullptr);
        sqlite3_create_function(db_, "page_title", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, page_title_function,
                                nullptr, nullptr);
    }
    ~Database() { sqlite3_close(db_); }
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // The first row (text, integer) of a query with a text parameter and, when given, an integer
    // one; nothing when there is none or its text is null.
    std::optional<std::pair<std::string, std::int64_t>> first(const char* sql, const std::string& parameter,
                                                              std::optional<std::int64_t> number = std::nullopt) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) {
            std::string message = sqlite3_errmsg(db_);
            sqlite3_finalize(st);
            throw Error("DatabaseError", message);
        }
        sqlite3_bind_text(st, 1, parameter.data(), static_cast<int>(parameter.size()), SQLITE_TRANSIENT);
        if (number) sqlite3_bind_int64(st, 2, *number);
        std::optional<std::pair<std::string, std::int64_t>> row;
        int rc = sqlite3_step(st);
        if (rc == SQLITE_ROW) {
            const unsigned char* text = sqlite3_column_text(st, 0);
            if (text)
                row.emplace(std::string(reinterpret_cast<const char*>(text), sqlite3_column_bytes(st, 0)),
                            sqlite3_column_int64(st, 1));
        } else if (rc != SQLITE_DONE) {
            std::string message = sqlite3_errmsg(db_);
            sqlite3_finalize(st);
            throw Error("DatabaseError", message);
        }
        sqlite3_finalize(st);
        return row;
    }

private:
    sqlite3* db_ = nullptr;
};

// Pages whose title is the one asked for, with or without a leading count ("(3) Inbox").
#define TITLE_MATCHES "(title = ?1 OR (title GLOB '([0-9]*) *' AND page_title(title) = ?1))"

// The page with the title that was visited last: `recent` (with a second parameter, the earliest
// time of a recent visit) asks among recent visits, which an index on the visit time finds at
// once; `any` walks the whole table once. Most captures come from a page visited minutes ago.
std::optional<PageVisit> history_page(const fs::path& database, const char* recent, const char* any,
                                      const std::string& title, std::int64_t epoch_offset_us) {
    std::error_code ec;
    if (title.empty() || !fs::is_regular_file(database, ec)) return std::nullopt;
    DatabaseCopy copy(database);
    Database db(copy.path());
    const std::int64_t now_us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::optional<std::pair<std::string, std::int64_t>> row;
    if (recent) {
        try {
            row = db.first(recent, title, now_us - RECENT_US + epoch_offset_us);
        } catch (const Error&) {
            // A history without the tables or index the quick question needs: the walk answers.
        }
    }
    if (!row) row = db.first(any, title);
    if (!row || row->first.empty()) return std::nullopt;
    // A time outside any real one (a damaged row) counts as the oldest.
    std::int64_t when = row->second;
    when = when < epoch_offset_us || when > MAX_TIME_US ? 0 : when - epoch_offset_us;
    return PageVisit{row->first, when};
}

// The text of a title as it stands inside a JSON string (quotes, backslashes and control
// characters escaped; other characters as they are).
std::string json_escaped(const std::string& text) {
    std::string quoted = Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
    return quoted.substr(1, quoted.size() - 2);
}

std::int64_t modified_us(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return 0;
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000 + st.st_mtim.tv_nsec / 1000;
}

const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// The element at a 1-based position an integer member names; nothing when out of range.
const Json* at_one_based(const Json* array, const Json* position) {
    if (!array || !array->is_array() || !position || !position->is_number_integer()) return nullptr;
    std::int64_t i = position->get<std::int64_t>();
    if (i < 1 || static_cast<std::uint64_t>(i) > array->size()) return nullptr;
    return &(*array)[static_cast<size_t>(i - 1)];
}

}  // namespace

std::string read_mozlz4(const std::string& bytes) {
    static constexpr char MAGIC[8] = {'m', 'o', 'z', 'L', 'z', '4', '0', '\0'};
    if (bytes.size() < 12 || std::memcmp(bytes.data(), MAGIC, sizeof MAGIC) != 0)
        throw Error("ValueError", "not a Mozilla LZ4 file");
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    std::uint32_t size = b[8] | (b[9] << 8) | (b[10] << 16) | (static_cast<std::uint32_t>(b[11]) << 24);
    // An LZ4 block grows at most 255-fold: a larger claim is damage, whatever memory it would ask for.
    if (size > MAX_SESSION_TEXT || size > (bytes.size() - 12) * 255 + 16)
        throw Error("ValueError", "a Mozilla LZ4 file that claims " + std::to_string(size) + " bytes");
    std::string out(size, '\0');
    if (bytes.size() - 12 > static_cast<size_t>(std::numeric_limits<int>::max()))
        throw Error("ValueError", "a Mozilla LZ4 file too large to read");
    int got = LZ4_decompress_safe(bytes.data() + 12, out.data(), static_cast<int>(bytes.size() - 12), static_cast<int>(size));
    if (got < 0) throw Error("ValueError", "a damaged Mozilla LZ4 file");
    out.resize(static_cast<size_t>(got));
    return out;
}

std::optional<PageVisit> firefox_history_page(const fs::path& places, const std::string& title) {
    // Firefox indexes the visit time (moz_places_lastvisitdateindex).
    static const char* recent =
        "SELECT url, last_visit_date FROM moz_places WHERE last_visit_date > ?2 AND " TITLE_MATCHES
        " ORDER BY last_visit_date DESC LIMIT 1";
    static const char* any =
        "SELECT url, max(last_visit_date) FROM moz_places NOT INDEXED WHERE last_visit_date IS NOT NULL AND " TITLE_MATCHES;
    return history_page(places, recent, any, title, 0);
}

std::optional<PageVisit> chromium_history_page(const fs::path& history, const std::string& title) {
    // The Chromium family indexes the times of single visits (visits_time_index), not of pages.
    static const char* recent =
        "SELECT urls.url, urls.last_visit_time FROM visits JOIN urls ON urls.id = visits.url WHERE visits.visit_time > ?2"
        " AND " TITLE_MATCHES " ORDER BY visits.visit_time DESC LIMIT 1";
    static const char* any = "SELECT url, max(last_visit_time) FROM urls NOT INDEXED WHERE " TITLE_MATCHES;
    return history_page(history, recent, any, title, CHROMIUM_EPOCH_OFFSET_US);
}

std::optional<PageVisit> open_tab_page(const std::string& session_json, const std::string& title, std::int64_t written_us) {
    if (title.empty()) return std::nullopt;
    // Most captures come from a page that is not in any open tab's title: skip the parse then.
    if (session_json.find(json_escaped(title)) == std::string::npos) return std::nullopt;
    Json session = Json::parse(session_json, nullptr, false);
    const Json* windows = member(session, "windows");
    if (!windows || !windows->is_array()) return std::nullopt;
    std::optional<PageVisit> best;
    for (const Json& window : *windows) {
        const Json* tab = at_one_based(member(window, "tabs"), member(window, "selected"));
        if (!tab) continue;
        const Json* entry = at_one_based(member(*tab, "entries"), member(*tab, "index"));
        if (!entry) continue;
        const Json* url = member(*entry, "url");
        const Json* shown = member(*entry, "title");
        if (!url || !url->is_string() || !shown || !shown->is_string()) continue;
        if (without_count(shown->get<std::string>()) != title) continue;
        std::int64_t when = written_us;
        if (const Json* used = member(*tab, "lastAccessed"); used && used->is_number()) {
            const double ms = used->get<double>();
            if (ms > 0 && ms < static_cast<double>(MAX_TIME_US / 1000)) when = static_cast<std::int64_t>(ms) * 1000;
        }
        if (!best || when > best->when_us) best = PageVisit{url->get<std::string>(), when};
    }
    return best;
}

std::optional<PageVisit> firefox_session_page(const fs::path& recovery, const std::string& title) {
    if (title.empty()) return std::nullopt;
    auto bytes = read_profile_file(recovery, MAX_SESSION_BYTES);
    if (!bytes) return std::nullopt;
    const std::int64_t written_us = modified_us(recovery);
    std::string text = read_mozlz4(*bytes);
    bytes.reset();
    return open_tab_page(text, title, written_us);
}

std::optional<PageVisit> profile_page(Family family, const fs::path& profile, const std::string& title) {
    auto attempt = [](auto&& read) -> std::optional<PageVisit> {
        try {
            return read();
        } catch (const std::exception&) {
            return std::nullopt;  // a damaged or foreign file, a full disk: no address from it
        }
    };
    if (family == Family::chromium) return attempt([&] { return chromium_history_page(profile / "History", title); });
    if (family != Family::firefox) return std::nullopt;
    auto visited = attempt([&] { return firefox_history_page(profile / "places.sqlite", title); });
    auto open = attempt([&] { return firefox_session_page(profile / "sessionstore-backups" / "recovery.jsonlz4", title); });
    if (open && (!visited || open->when_us >= visited->when_us)) return open;
    return visited;
}

}  // namespace vorn::browsers
