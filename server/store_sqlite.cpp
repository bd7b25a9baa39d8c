// The store in an SQLite file: write-ahead log (readers never wait for the writer), changes in
// immediate transactions (the changes of calls waiting at the same time in one, see
// group_commit.hpp), and a wait of up to ten seconds when another process holds the lock. The log
// is copied back into the database by a thread of its own on a connection of its own, so that no
// call waits while a thousand pages are written and synced.

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "server/group_commit.hpp"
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
    // Holds are only the calls under way, a handful of rows: looking through them all to give
    // back stale ones costs less than keeping two indexes up to date at every call.
    R"(DROP INDEX holds_deadline;
       DROP INDEX holds_instance;)",
};

std::int64_t now_s() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Pages in the write-ahead log at which it is copied back into the database (SQLite's own default).
constexpr int CHECKPOINT_PAGES = 1000;

sqlite3* open_connection(const std::string& path) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
        std::string why = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close(db);
        throw Error("StorageError", "cannot open the SQLite file " + path + ": " + why);
    }
    sqlite3_busy_timeout(db, 10000);
    return db;
}

// Copies the write-ahead log back into the database, on a connection and a thread of its own,
// when a commit has let it grow past CHECKPOINT_PAGES.
class Checkpointer {
public:
    explicit Checkpointer(const std::string& path) : db_(open_connection(path)), thread_([this] { run(); }) {}
    ~Checkpointer() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        thread_.join();
        sqlite3_close(db_);
    }

    // Called by SQLite after each commit of the writing connection, with the pages in the log.
    static int on_commit(void* self, sqlite3*, const char*, int pages) {
        if (pages >= CHECKPOINT_PAGES) {
            auto* c = static_cast<Checkpointer*>(self);
            {
                std::lock_guard lock(c->mutex_);
                c->wanted_ = true;
            }
            c->wake_.notify_one();
        }
        return SQLITE_OK;
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        while (true) {
            wake_.wait(lock, [&] { return wanted_ || stopping_; });
            if (stopping_) return;
            wanted_ = false;
            lock.unlock();
            // Passive: copies what no reader still needs and never makes a writer wait. A busy
            // answer (another process is at it) leaves the work to that process.
            const int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
            if (rc != SQLITE_OK && rc != SQLITE_BUSY)
                std::fprintf(stderr, "tavrin-server: copying the SQLite log back failed: %s\n", sqlite3_errstr(rc));
            lock.lock();
        }
    }

    sqlite3* db_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool wanted_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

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
    // Steps to the end, so that a statement with RETURNING has made all of its changes.
    void finish() {
        while (step()) {
        }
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

// A connection to the file with its prepared statements; used by one thread at a time.
class Connection {
public:
    explicit Connection(const std::string& path) : db_(open_connection(path)) {}
    ~Connection() {
        for (auto& [sql, st] : statements_) sqlite3_finalize(st);
        sqlite3_close(db_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    sqlite3* get() const { return db_; }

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

private:
    sqlite3* db_;
    std::unordered_map<std::string, sqlite3_stmt*> statements_;
};

constexpr const char* CODE_COLUMNS = "id, name, allowance, used, held, revoked, created";

CodeRecord read_code(const Stmt& s) {
    return {s.integer(0), s.text(1), s.integer(2), s.integer(3), s.integer(4), s.integer(5) != 0, s.text(6)};
}

std::optional<CodeRecord> find_code(Connection& c, const std::string& code_hash) {
    Stmt s = c.stmt(std::string("SELECT ") + CODE_COLUMNS + " FROM codes WHERE hash = ?");
    s.bind(1, code_hash);
    if (!s.step()) return std::nullopt;
    return read_code(s);
}

// Changes go through one writing connection, in batches (see group_commit.hpp); lookups through
// connections of their own, which in write-ahead-log mode never wait for the writer.
class SqliteStore final : public Store {
public:
    SqliteStore(const std::string& path, std::string instance)
        : path_(path),
          instance_(std::move(instance)),
          writer_(path),
          batches_({.begin = [this] { writer_.exec("BEGIN IMMEDIATE"); },
                    .commit = [this] { writer_.exec("COMMIT"); },
                    .rollback = [this] { sqlite3_exec(writer_.get(), "ROLLBACK", nullptr, nullptr, nullptr); }}) {
        writer_.exec("PRAGMA journal_mode = WAL");
        // Durable across a crash of the process (the log is on disk); only a power loss can undo
        // the last commits.
        writer_.exec("PRAGMA synchronous = NORMAL");
        writer_.exec("PRAGMA foreign_keys = ON");
        migrate();
        checkpointer_ = std::make_unique<Checkpointer>(path);
        // Replaces SQLite's own checkpoint after a commit, which would run while changes wait.
        sqlite3_wal_hook(writer_.get(), &Checkpointer::on_commit, checkpointer_.get());
    }
    ~SqliteStore() override { sqlite3_wal_hook(writer_.get(), nullptr, nullptr); }

    std::optional<CodeRecord> find(const std::string& code_hash) override {
        Reader r(*this);
        return find_code(*r, code_hash);
    }

    Reservation reserve(const std::string& code_hash, std::int64_t units, std::int64_t hold_s) override {
        Reservation r;
        batches_.run([&] {
            r = Reservation{};
            std::optional<CodeRecord> code = find_code(writer_, code_hash);
            if (!code) {
                r.refusal = Refusal::unknown;
                return;
            }
            r.code = *code;
            if (code->revoked) {
                r.refusal = Refusal::revoked;
                return;
            }
            if (code->used + code->held + units > code->allowance) {
                r.refusal = Refusal::used_up;
                return;
            }
            writer_.stmt("UPDATE codes SET held = held + ? WHERE id = ?").bind(1, units).bind(2, code->id).finish();
            Stmt s = writer_.stmt("INSERT INTO holds (code_id, units, instance, deadline) VALUES (?, ?, ?, ?) "
                                  "RETURNING id");
            s.bind(1, code->id).bind(2, units).bind(3, instance_).bind(4, now_s() + hold_s);
            s.step();
            r.id = s.integer(0);
            s.finish();
            r.code_hash = code_hash;
            r.code_id = code->id;
            r.units = units;
        });
        return r;
    }

    Charge charge(const Reservation& r) override {
        Charge c;
        batches_.run([&] {
            c = Charge{};
            c.hold_gone = !take_hold(r);
            // A code revoked meanwhile is charged nothing; its units of the hold go back.
            Stmt s = writer_.stmt(c.hold_gone ? "UPDATE codes SET used = used + ?1 WHERE id = ?2 AND NOT revoked AND "
                                                "used + held + ?1 <= allowance RETURNING allowance - used, revoked"
                                              : "UPDATE codes SET held = held - ?1, used = used + iif(revoked, 0, ?1) "
                                                "WHERE id = ?2 RETURNING allowance - used, revoked");
            s.bind(1, r.units).bind(2, r.code_id);
            if (s.step()) {
                c.revoked = s.integer(1) != 0;
                if (!c.revoked) c.remaining = s.integer(0);
            }
            s.finish();
        });
        return c;
    }

    void release(const Reservation& r) override {
        batches_.run([&] {
            if (take_hold(r))
                writer_.stmt("UPDATE codes SET held = held - ? WHERE id = ?").bind(1, r.units).bind(2, r.code_id).finish();
        });
    }

    std::int64_t return_stale_holds(bool own_instance) override {
        std::int64_t n = 0;
        batches_.run([&] {
            std::unordered_map<std::int64_t, std::int64_t> by_code;
            n = 0;
            {
                Stmt s = writer_.stmt("DELETE FROM holds WHERE deadline < ? OR (? AND instance = ?) "
                                      "RETURNING code_id, units");
                s.bind(1, now_s()).bind(2, own_instance ? 1 : 0).bind(3, instance_);
                while (s.step()) {
                    by_code[s.integer(0)] += s.integer(1);
                    n += s.integer(1);
                }
            }
            for (const auto& [code_id, units] : by_code)
                writer_.stmt("UPDATE codes SET held = held - ? WHERE id = ?").bind(1, units).bind(2, code_id).finish();
        });
        return n;
    }

    CodeRecord add(const std::string& code_hash, const std::string& name, std::int64_t allowance) override {
        CodeRecord c;
        batches_.run([&] {
            Stmt s = writer_.stmt(std::string("INSERT INTO codes (hash, name, allowance, created) "
                                              "VALUES (?, ?, ?, strftime('%Y-%m-%d %H:%M:%S', 'now')) RETURNING ") +
                                  CODE_COLUMNS);
            s.bind(1, code_hash).bind(2, name).bind(3, allowance);
            s.step();
            c = read_code(s);
            s.finish();
        });
        return c;
    }

    std::vector<CodeRecord> list() override {
        Reader r(*this);
        std::vector<CodeRecord> out;
        Stmt s = r->stmt(std::string("SELECT ") + CODE_COLUMNS + " FROM codes ORDER BY id");
        while (s.step()) out.push_back(read_code(s));
        return out;
    }

    std::optional<CodeRecord> top_up(std::int64_t id, std::int64_t units) override {
        return change_code("UPDATE codes SET allowance = max(used + held, allowance + ?2) WHERE id = ?1", id, units);
    }

    std::optional<CodeRecord> revoke(std::int64_t id) override {
        return change_code("UPDATE codes SET revoked = 1 WHERE id = ?1", id, std::nullopt);
    }

private:
    // A reading connection taken from the idle ones (or opened) and given back after use.
    class Reader {
    public:
        explicit Reader(SqliteStore& s) : s_(s) {
            {
                std::lock_guard lock(s_.readers_mutex_);
                if (!s_.idle_readers_.empty()) {
                    c_ = std::move(s_.idle_readers_.back());
                    s_.idle_readers_.pop_back();
                }
            }
            if (!c_) c_ = std::make_unique<Connection>(s_.path_);
        }
        ~Reader() {
            std::lock_guard lock(s_.readers_mutex_);
            if (s_.idle_readers_.size() < MAX_IDLE_READERS) s_.idle_readers_.push_back(std::move(c_));
        }
        Connection& operator*() { return *c_; }
        Connection* operator->() { return c_.get(); }

    private:
        SqliteStore& s_;
        std::unique_ptr<Connection> c_;
    };
    static constexpr size_t MAX_IDLE_READERS = 64;

    // Takes the call's units out of its hold, the hold going with its last ones; false when the
    // hold is gone.
    bool take_hold(const Reservation& r) {
        for (const char* sql : {"DELETE FROM holds WHERE id = ?1 AND units = ?2 RETURNING id",
                                "UPDATE holds SET units = units - ?2 WHERE id = ?1 AND units > ?2 RETURNING id"}) {
            Stmt s = writer_.stmt(sql);
            s.bind(1, r.id).bind(2, r.units);
            const bool held = s.step();
            s.finish();
            if (held) return true;
        }
        return false;
    }

    std::optional<CodeRecord> change_code(const std::string& update, std::int64_t id, std::optional<std::int64_t> units) {
        std::optional<CodeRecord> c;
        batches_.run([&] {
            c.reset();
            Stmt s = writer_.stmt(update + " RETURNING " + CODE_COLUMNS);
            s.bind(1, id);
            if (units) s.bind(2, *units);
            if (s.step()) c = read_code(s);
            s.finish();
        });
        return c;
    }

    void migrate() {
        batches_.run([&] {
            writer_.exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
            std::int64_t version = 0;
            {
                Stmt s = writer_.stmt("SELECT max(version) FROM schema_version");
                if (s.step()) version = s.integer(0);
            }
            const auto target = static_cast<std::int64_t>(std::size(MIGRATIONS));
            if (version > target)
                throw Error("StorageError", "the database was made by a newer tavrin-server (schema version " +
                                                std::to_string(version) + "); this one knows up to " +
                                                std::to_string(target));
            for (auto v = version; v < target; ++v) {
                writer_.exec(MIGRATIONS[v]);
                writer_.stmt("INSERT INTO schema_version (version) VALUES (?)").bind(1, v + 1).finish();
            }
        });
    }

    std::string path_;
    std::string instance_;
    Connection writer_;
    GroupCommit batches_;
    std::unique_ptr<Checkpointer> checkpointer_;
    std::mutex readers_mutex_;
    std::vector<std::unique_ptr<Connection>> idle_readers_;
};

}  // namespace

std::unique_ptr<Store> open_sqlite_store(const std::string& path, const std::string& instance) {
    return std::make_unique<SqliteStore>(path, instance);
}

}  // namespace vorn::server
