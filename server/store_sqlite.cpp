// The store in an SQLite file: write-ahead log (readers never wait for the writer), every change in
// an immediate transaction, and a wait of up to ten seconds when another process holds the lock.

#include <sqlite3.h>

#include <chrono>
#include <mutex>
#include <unordered_map>

#include "server/store.hpp"
#include "server/store_internal.hpp"
#include "vorn/base/error.hpp"

namespace vorn::server {

namespace {

// Each step brings the schema from the version before it to its own number.
const char* const MIGRATIONS[] = {
    R"(CREATE TABLE codes (
         id INTEGER PRIMARY KEY,
         hash TEXT NOT NULL UNIQUE,
         name TEXT NOT NULL,
         allowance INTEGER NOT NULL CHECK (allowance >= 0),
         used INTEGER NOT NULL DEFAULT 0 CHECK (used >= 0),
         held INTEGER NOT NULL DEFAULT 0 CHECK (held >= 0),
         revoked INTEGER NOT NULL DEFAULT 0,
         created TEXT NOT NULL,
         CHECK (used + held <= allowance));
       CREATE TABLE holds (
         id INTEGER PRIMARY KEY,
         code_id INTEGER NOT NULL REFERENCES codes(id),
         units INTEGER NOT NULL CHECK (units > 0),
         instance TEXT NOT NULL,
         deadline INTEGER NOT NULL);
       CREATE INDEX holds_deadline ON holds (deadline);
       CREATE INDEX holds_instance ON holds (instance);)",
};

std::int64_t now_s() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class SqliteStore;

// One prepared statement, reset after each use.
class Stmt {
public:
    Stmt(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
    ~Stmt() {
        sqlite3_reset(st_);
        sqlite3_clear_bindings(st_);
    }
    Stmt& bind(int i, std::int64_t v) {
        check(sqlite3_bind_int64(st_, i, v));
        return *this;
    }
    Stmt& bind(int i, const std::string& v) {
        check(sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
        return *this;
    }
    // True while rows come; false when done.
    bool step() {
        int rc = sqlite3_step(st_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        throw Error("StorageError", std::string("SQLite: ") + sqlite3_errmsg(db_));
    }
    std::int64_t integer(int col) const { return sqlite3_column_int64(st_, col); }
    std::string text(int col) const {
        const auto* p = sqlite3_column_text(st_, col);
        return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(st_, col)))
                 : std::string();
    }

private:
    void check(int rc) {
        if (rc != SQLITE_OK) throw Error("StorageError", std::string("SQLite: ") + sqlite3_errmsg(db_));
    }
    sqlite3* db_;
    sqlite3_stmt* st_;
};

constexpr const char* CODE_COLUMNS = "id, name, allowance, used, held, revoked, created";

CodeRecord read_code(const Stmt& s) {
    return {s.integer(0), s.text(1), s.integer(2), s.integer(3), s.integer(4), s.integer(5) != 0, s.text(6)};
}

class SqliteStore final : public Store {
public:
    SqliteStore(const std::string& path, std::string instance) : instance_(std::move(instance)) {
        int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
        if (rc != SQLITE_OK) {
            std::string why = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
            sqlite3_close(db_);
            throw Error("StorageError", "cannot open the SQLite file " + path + ": " + why);
        }
        sqlite3_busy_timeout(db_, 10000);
        exec("PRAGMA journal_mode = WAL");
        // Durable across a crash of the process (the log is on disk); only a power loss can undo
        // the last commits.
        exec("PRAGMA synchronous = NORMAL");
        exec("PRAGMA foreign_keys = ON");
        migrate();
    }
    ~SqliteStore() override {
        for (auto& [sql, st] : statements_) sqlite3_finalize(st);
        sqlite3_close(db_);
    }

    std::optional<CodeRecord> find(const std::string& code_hash) override {
        std::lock_guard lock(mutex_);
        Stmt s = stmt(std::string("SELECT ") + CODE_COLUMNS + " FROM codes WHERE hash = ?");
        s.bind(1, code_hash);
        if (!s.step()) return std::nullopt;
        return read_code(s);
    }

    Reservation reserve(const std::string& code_hash, std::int64_t units, std::int64_t hold_s) override {
        std::lock_guard lock(mutex_);
        Transaction tx(*this);
        Reservation r;
        {
            Stmt s = stmt(std::string("SELECT ") + CODE_COLUMNS + " FROM codes WHERE hash = ?");
            s.bind(1, code_hash);
            if (!s.step()) return {.refusal = Refusal::unknown, .code = {}};
            r.code = read_code(s);
        }
        if (r.code.revoked) return {.refusal = Refusal::revoked, .code = r.code};
        if (r.code.used + r.code.held + units > r.code.allowance) return {.refusal = Refusal::used_up, .code = r.code};
        stmt("UPDATE codes SET held = held + ? WHERE id = ?").bind(1, units).bind(2, r.code.id).step();
        {
            Stmt s = stmt("INSERT INTO holds (code_id, units, instance, deadline) VALUES (?, ?, ?, ?) RETURNING id");
            s.bind(1, r.code.id).bind(2, units).bind(3, instance_).bind(4, now_s() + hold_s);
            s.step();
            r.id = s.integer(0);
        }
        tx.commit();
        r.code_id = r.code.id;
        r.units = units;
        return r;
    }

    std::optional<std::int64_t> charge(const Reservation& r) override {
        std::lock_guard lock(mutex_);
        Transaction tx(*this);
        bool held = false;
        {
            Stmt s = stmt("DELETE FROM holds WHERE id = ? RETURNING units");
            s.bind(1, r.id);
            held = s.step();
        }
        std::optional<std::int64_t> remaining;
        if (held) {
            Stmt s = stmt("UPDATE codes SET held = held - ?1, used = used + ?1 WHERE id = ?2 RETURNING allowance - used");
            s.bind(1, r.units).bind(2, r.code_id);
            if (s.step()) remaining = s.integer(0);
        } else {
            Stmt s = stmt("UPDATE codes SET used = used + ?1 WHERE id = ?2 AND used + held + ?1 <= allowance "
                          "RETURNING allowance - used");
            s.bind(1, r.units).bind(2, r.code_id);
            if (s.step()) remaining = s.integer(0);
        }
        tx.commit();
        return remaining;
    }

    void release(const Reservation& r) override {
        std::lock_guard lock(mutex_);
        Transaction tx(*this);
        bool held = false;
        {
            Stmt s = stmt("DELETE FROM holds WHERE id = ? RETURNING units");
            s.bind(1, r.id);
            held = s.step();
        }
        if (held) stmt("UPDATE codes SET held = held - ? WHERE id = ?").bind(1, r.units).bind(2, r.code_id).step();
        tx.commit();
    }

    std::int64_t return_stale_holds(bool own_instance) override {
        std::lock_guard lock(mutex_);
        Transaction tx(*this);
        std::unordered_map<std::int64_t, std::int64_t> by_code;
        std::int64_t n = 0;
        {
            Stmt s = stmt("DELETE FROM holds WHERE deadline < ? OR (? AND instance = ?) RETURNING code_id, units");
            s.bind(1, now_s()).bind(2, own_instance ? 1 : 0).bind(3, instance_);
            while (s.step()) {
                by_code[s.integer(0)] += s.integer(1);
                ++n;
            }
        }
        for (const auto& [code_id, units] : by_code)
            stmt("UPDATE codes SET held = held - ? WHERE id = ?").bind(1, units).bind(2, code_id).step();
        tx.commit();
        return n;
    }

    CodeRecord add(const std::string& code_hash, const std::string& name, std::int64_t allowance) override {
        std::lock_guard lock(mutex_);
        Transaction tx(*this);
        Stmt s = stmt(std::string("INSERT INTO codes (hash, name, allowance, created) "
                                  "VALUES (?, ?, ?, strftime('%Y-%m-%d %H:%M:%S', 'now')) RETURNING ") +
                      CODE_COLUMNS);
        s.bind(1, code_hash).bind(2, name).bind(3, allowance);
        s.step();
        CodeRecord c = read_code(s);
        while (s.step()) {
        }
        tx.commit();
        return c;
    }

    std::vector<CodeRecord> list() override {
        std::lock_guard lock(mutex_);
        std::vector<CodeRecord> out;
        Stmt s = stmt(std::string("SELECT ") + CODE_COLUMNS + " FROM codes ORDER BY id");
        while (s.step()) out.push_back(read_code(s));
        return out;
    }

    std::optional<CodeRecord> top_up(std::int64_t id, std::int64_t units) override {
        std::lock_guard lock(mutex_);
        Transaction tx(*this);
        std::optional<CodeRecord> c;
        {
            Stmt s = stmt(std::string("UPDATE codes SET allowance = max(used + held, allowance + ?) WHERE id = ? RETURNING ") +
                          CODE_COLUMNS);
            s.bind(1, units).bind(2, id);
            if (s.step()) c = read_code(s);
            while (s.step()) {
            }
        }
        tx.commit();
        return c;
    }

    std::optional<CodeRecord> revoke(std::int64_t id) override {
        std::lock_guard lock(mutex_);
        Transaction tx(*this);
        std::optional<CodeRecord> c;
        {
            Stmt s = stmt(std::string("UPDATE codes SET revoked = 1 WHERE id = ? RETURNING ") + CODE_COLUMNS);
            s.bind(1, id);
            if (s.step()) c = read_code(s);
            while (s.step()) {
            }
        }
        tx.commit();
        return c;
    }

private:
    // BEGIN IMMEDIATE takes the write lock at once, so two processes never both read and then
    // both write; a transaction not committed is rolled back.
    class Transaction {
    public:
        explicit Transaction(SqliteStore& s) : s_(s) { s_.exec("BEGIN IMMEDIATE"); }
        ~Transaction() {
            if (!done_) sqlite3_exec(s_.db_, "ROLLBACK", nullptr, nullptr, nullptr);
        }
        void commit() {
            s_.exec("COMMIT");
            done_ = true;
        }

    private:
        SqliteStore& s_;
        bool done_ = false;
    };

    void exec(const char* sql) {
        char* err = nullptr;
        if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
            std::string why = err ? err : sqlite3_errmsg(db_);
            sqlite3_free(err);
            throw Error("StorageError", "SQLite: " + why);
        }
    }

    Stmt stmt(const std::string& sql) {
        auto it = statements_.find(sql);
        if (it == statements_.end()) {
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK)
                throw Error("StorageError", std::string("SQLite: ") + sqlite3_errmsg(db_));
            it = statements_.emplace(sql, st).first;
        }
        return Stmt(db_, it->second);
    }

    void migrate() {
        std::lock_guard lock(mutex_);
        Transaction tx(*this);
        exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
        std::int64_t version = 0;
        {
            Stmt s = stmt("SELECT max(version) FROM schema_version");
            if (s.step()) version = s.integer(0);
        }
        const auto target = static_cast<std::int64_t>(std::size(MIGRATIONS));
        if (version > target)
            throw Error("StorageError", "the database was made by a newer tavrin-server (schema version " +
                                            std::to_string(version) + "); this one knows up to " +
                                            std::to_string(target));
        for (auto v = version; v < target; ++v) {
            exec(MIGRATIONS[v]);
            stmt("INSERT INTO schema_version (version) VALUES (?)").bind(1, v + 1).step();
        }
        tx.commit();
    }

    sqlite3* db_ = nullptr;
    std::string instance_;
    std::mutex mutex_;
    std::unordered_map<std::string, sqlite3_stmt*> statements_;
};

}  // namespace

std::unique_ptr<Store> open_sqlite_store(const std::string& path, const std::string& instance) {
    return std::make_unique<SqliteStore>(path, instance);
}

}  // namespace vorn::server
