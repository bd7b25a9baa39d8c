// The store in PostgreSQL, for several server processes (on one or more machines) sharing one set
// of codes. Every change is one statement, so each is atomic on its own, and the row lock a
// statement takes on its code keeps concurrent holds from passing the allowance. Connections come
// from a small pool; a connection that broke is opened again on its next use.

#include <libpq-fe.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "server/store.hpp"
#include "server/store_internal.hpp"
#include "vorn/base/error.hpp"

namespace vorn::server {

namespace {

const char* const MIGRATIONS[] = {
    R"(CREATE TABLE codes (
         id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
         hash text NOT NULL UNIQUE,
         name text NOT NULL,
         allowance bigint NOT NULL CHECK (allowance >= 0),
         used bigint NOT NULL DEFAULT 0 CHECK (used >= 0),
         held bigint NOT NULL DEFAULT 0 CHECK (held >= 0),
         revoked boolean NOT NULL DEFAULT false,
         created timestamptz NOT NULL DEFAULT now(),
         CHECK (used + held <= allowance));
       CREATE TABLE holds (
         id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
         code_id bigint NOT NULL REFERENCES codes(id),
         units bigint NOT NULL CHECK (units > 0),
         instance text NOT NULL,
         deadline timestamptz NOT NULL);
       CREATE INDEX holds_deadline ON holds (deadline);
       CREATE INDEX holds_instance ON holds (instance);)",
};

constexpr const char* CODE_COLUMNS =
    "id, name, allowance, used, held, revoked, to_char(created AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS')";

// A query's result, cleared when it goes.
class Result {
public:
    explicit Result(PGresult* r) : r_(r) {}
    ~Result() { PQclear(r_); }
    Result(Result&& o) noexcept : r_(o.r_) { o.r_ = nullptr; }
    Result(const Result&) = delete;
    PGresult* raw() const { return r_; }
    int rows() const { return PQntuples(r_); }
    std::string text(int row, int col) const { return PQgetvalue(r_, row, col); }
    std::int64_t integer(int row, int col) const { return std::stoll(PQgetvalue(r_, row, col)); }
    bool boolean(int row, int col) const { return text(row, col) == "t"; }

private:
    PGresult* r_;
};

CodeRecord read_code(const Result& r, int row, int first = 0) {
    return {r.integer(row, first),     r.text(row, first + 1),    r.integer(row, first + 2), r.integer(row, first + 3),
            r.integer(row, first + 4), r.boolean(row, first + 5), r.text(row, first + 6)};
}

class PostgresStore final : public Store {
public:
    PostgresStore(std::string uri, std::string instance) : uri_(std::move(uri)), instance_(std::move(instance)) {
        Lease c(*this);
        exec(c, "BEGIN");
        try {
            // One process migrates at a time; the others wait here and then find nothing to do.
            exec(c, "SELECT pg_advisory_xact_lock(7352100)");
            exec(c, "SET LOCAL client_min_messages = warning");
            exec(c, "CREATE TABLE IF NOT EXISTS schema_version (version integer NOT NULL)");
            Result v = exec(c, "SELECT coalesce(max(version), 0) FROM schema_version");
            const std::int64_t version = v.integer(0, 0);
            const auto target = static_cast<std::int64_t>(std::size(MIGRATIONS));
            if (version > target)
                throw Error("StorageError", "the database was made by a newer tavrin-server (schema version " +
                                                std::to_string(version) + "); this one knows up to " +
                                                std::to_string(target));
            for (auto step = version; step < target; ++step) {
                exec(c, MIGRATIONS[step]);
                exec(c, "INSERT INTO schema_version (version) VALUES ($1)", {std::to_string(step + 1)});
            }
            exec(c, "COMMIT");
        } catch (...) {
            PQclear(PQexec(c.get(), "ROLLBACK"));
            throw;
        }
    }

    ~PostgresStore() override {
        for (PGconn* c : idle_) PQfinish(c);
    }

    std::optional<CodeRecord> find(const std::string& code_hash) override {
        Lease c(*this);
        Result r = exec(c, std::string("SELECT ") + CODE_COLUMNS + " FROM codes WHERE hash = $1", {code_hash});
        if (r.rows() == 0) return std::nullopt;
        return read_code(r, 0);
    }

    Reservation reserve(const std::string& code_hash, std::int64_t units, std::int64_t hold_s) override {
        Lease c(*this);
        Result r = exec(c,
                        std::string("WITH c AS (UPDATE codes SET held = held + $2 WHERE hash = $1 AND NOT revoked "
                                    "AND used + held + $2 <= allowance RETURNING ") +
                            CODE_COLUMNS +
                            "), h AS (INSERT INTO holds (code_id, units, instance, deadline) "
                            "SELECT id, $2, $3, now() + make_interval(secs => $4) FROM c RETURNING id) "
                            "SELECT h.id, c.* FROM h, c",
                        {code_hash, std::to_string(units), instance_, std::to_string(hold_s)});
        if (r.rows() == 1) {
            Reservation out{.id = r.integer(0, 0), .units = units, .code = read_code(r, 0, 1)};
            out.code_id = out.code.id;
            return out;
        }
        Result found = exec(c, std::string("SELECT ") + CODE_COLUMNS + " FROM codes WHERE hash = $1", {code_hash});
        if (found.rows() == 0) return {.refusal = Refusal::unknown, .code = {}};
        CodeRecord code = read_code(found, 0);
        return {.refusal = code.revoked ? Refusal::revoked : Refusal::used_up, .code = code};
    }

    std::optional<std::int64_t> charge(const Reservation& res) override {
        Lease c(*this);
        Result r = exec(c,
                        "WITH h AS (DELETE FROM holds WHERE id = $1 RETURNING code_id, units) "
                        "UPDATE codes SET held = codes.held - h.units, used = codes.used + h.units FROM h "
                        "WHERE codes.id = h.code_id RETURNING codes.allowance - codes.used",
                        {std::to_string(res.id)});
        if (r.rows() == 1) return r.integer(0, 0);
        // The hold was given back meanwhile: charge afresh while the allowance has room.
        Result again = exec(c,
                            "UPDATE codes SET used = used + $2 WHERE id = $1 AND used + held + $2 <= allowance "
                            "RETURNING allowance - used",
                            {std::to_string(res.code_id), std::to_string(res.units)});
        if (again.rows() == 1) return again.integer(0, 0);
        return std::nullopt;
    }

    void release(const Reservation& res) override {
        Lease c(*this);
        exec(c,
             "WITH h AS (DELETE FROM holds WHERE id = $1 RETURNING code_id, units) "
             "UPDATE codes SET held = codes.held - h.units FROM h WHERE codes.id = h.code_id",
             {std::to_string(res.id)});
    }

    std::int64_t return_stale_holds(bool own_instance) override {
        Lease c(*this);
        Result r = exec(c,
                        "WITH h AS (DELETE FROM holds WHERE deadline < now() OR ($1 AND instance = $2) "
                        "RETURNING code_id, units), "
                        "s AS (SELECT code_id, sum(units) AS units, count(*) AS n FROM h GROUP BY code_id) "
                        "UPDATE codes SET held = codes.held - s.units FROM s WHERE codes.id = s.code_id RETURNING s.n",
                        {own_instance ? "true" : "false", instance_});
        std::int64_t n = 0;
        for (int i = 0; i < r.rows(); ++i) n += r.integer(i, 0);
        return n;
    }

    CodeRecord add(const std::string& code_hash, const std::string& name, std::int64_t allowance) override {
        Lease c(*this);
        Result r = exec(c, std::string("INSERT INTO codes (hash, name, allowance) VALUES ($1, $2, $3) RETURNING ") +
                               CODE_COLUMNS,
                        {code_hash, name, std::to_string(allowance)});
        return read_code(r, 0);
    }

    std::vector<CodeRecord> list() override {
        Lease c(*this);
        Result r = exec(c, std::string("SELECT ") + CODE_COLUMNS + " FROM codes ORDER BY id");
        std::vector<CodeRecord> out;
        for (int i = 0; i < r.rows(); ++i) out.push_back(read_code(r, i));
        return out;
    }

    std::optional<CodeRecord> top_up(std::int64_t id, std::int64_t units) override {
        Lease c(*this);
        Result r = exec(c,
                        std::string("UPDATE codes SET allowance = greatest(used + held, allowance + $2) WHERE id = $1 "
                                    "RETURNING ") +
                            CODE_COLUMNS,
                        {std::to_string(id), std::to_string(units)});
        if (r.rows() == 0) return std::nullopt;
        return read_code(r, 0);
    }

    std::optional<CodeRecord> revoke(std::int64_t id) override {
        Lease c(*this);
        Result r = exec(c, std::string("UPDATE codes SET revoked = true WHERE id = $1 RETURNING ") + CODE_COLUMNS,
                        {std::to_string(id)});
        if (r.rows() == 0) return std::nullopt;
        return read_code(r, 0);
    }

private:
    // A connection taken from the pool for one operation and given back after it.
    class Lease {
    public:
        explicit Lease(PostgresStore& s) : s_(s), c_(s.take()) {}
        ~Lease() { s_.give_back(c_); }
        PGconn* get() const { return c_; }

    private:
        PostgresStore& s_;
        PGconn* c_;
    };

    static constexpr size_t MAX_CONNECTIONS = 16;

    PGconn* connect() {
        PGconn* c = PQconnectdb(uri_.c_str());
        if (PQstatus(c) != CONNECTION_OK) {
            std::string why = PQerrorMessage(c);
            PQfinish(c);
            while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
            throw Error("StorageError", "cannot connect to PostgreSQL " + describe_location(uri_) + ": " + why);
        }
        return c;
    }

    PGconn* take() {
        std::unique_lock lock(mutex_);
        free_.wait(lock, [&] { return !idle_.empty() || open_ < MAX_CONNECTIONS; });
        if (!idle_.empty()) {
            PGconn* c = idle_.back();
            idle_.pop_back();
            return c;
        }
        ++open_;
        lock.unlock();
        try {
            return connect();
        } catch (...) {
            std::lock_guard again(mutex_);
            --open_;
            free_.notify_one();
            throw;
        }
    }

    void give_back(PGconn* c) {
        std::lock_guard lock(mutex_);
        if (PQstatus(c) == CONNECTION_OK && PQtransactionStatus(c) == PQTRANS_IDLE) {
            idle_.push_back(c);
        } else {
            PQfinish(c);
            --open_;
        }
        free_.notify_one();
    }

    Result exec(const Lease& lease, const std::string& sql, const std::vector<std::string>& params = {}) {
        std::vector<const char*> values;
        for (const auto& p : params) values.push_back(p.c_str());
        PGconn* c = lease.get();
        // Without parameters the text may hold several statements (the schema steps).
        Result r(params.empty() ? PQexec(c, sql.c_str())
                                : PQexecParams(c, sql.c_str(), static_cast<int>(values.size()), nullptr,
                                               values.data(), nullptr, nullptr, 0));
        const ExecStatusType status = PQresultStatus(r.raw());
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            std::string why = PQerrorMessage(c);
            while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
            throw Error("StorageError", "PostgreSQL: " + why);
        }
        return r;
    }

    std::string uri_;
    std::string instance_;
    std::mutex mutex_;
    std::condition_variable free_;
    std::vector<PGconn*> idle_;
    size_t open_ = 0;
};

}  // namespace

std::unique_ptr<Store> open_postgres_store(const std::string& uri, const std::string& instance) {
    return std::make_unique<PostgresStore>(uri, instance);
}

}  // namespace vorn::server
