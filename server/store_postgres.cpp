// The store in PostgreSQL, for several server processes (on one or more machines) sharing one set
// of codes. Every change is one statement, atomic on its own, and the row lock a statement takes
// on its code keeps concurrent holds from passing the allowance. The changes of one process go
// through one connection, several waiting changes in one transaction (group_commit.hpp), so that
// a busy service pays one commit for many calls; lookups use a small pool of connections. Every
// statement is prepared once per connection. A connection that broke is opened again on its next
// use.

#include <libpq-fe.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>
#include <vector>

#include "server/group_commit.hpp"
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
    // Holds are only the calls under way, a handful of rows: looking through them all to give
    // back stale ones costs less than keeping two indexes up to date at every call.
    R"(DROP INDEX holds_deadline;
       DROP INDEX holds_instance;)",
    // The charges of several calls in one statement, each as the "charge" statement below would
    // make it, in the order given: one row for each call charged (the remaining units, whether
    // the code is revoked, whether its hold was there, and the call's place in the arrays). When
    // every hold is there with the units of its calls (as it is but for calls that outlived their
    // hold), the holds and codes change once each; otherwise the calls are charged one by one.
    // The rows are locked first: the holds (then the codes, as a charge takes them), the codes in
    // the order of their digests, as every batch takes them.
    R"(CREATE FUNCTION charge_calls(p_holds bigint[], p_codes bigint[], p_units bigint[])
       RETURNS TABLE (remaining bigint, revoked boolean, held boolean, k integer) LANGUAGE plpgsql AS $$
       DECLARE
         c bigint;
         n_holds bigint;
       BEGIN
         PERFORM 1 FROM holds h WHERE h.id = ANY (p_holds) ORDER BY h.id FOR UPDATE;
         PERFORM 1 FROM codes WHERE codes.id = ANY (p_codes) ORDER BY codes.hash FOR UPDATE;
         SELECT count(*) INTO n_holds FROM holds h
           JOIN (SELECT t.hold, sum(t.units)::bigint AS units FROM unnest(p_holds, p_units) AS t(hold, units) GROUP BY t.hold) a
             ON h.id = a.hold AND h.units >= a.units;
         IF n_holds = (SELECT count(DISTINCT t) FROM unnest(p_holds) AS t) THEN
           RETURN QUERY
             WITH calls AS (SELECT t.hold, t.code, t.units, t.k::integer AS k
                              FROM unnest(p_holds, p_codes, p_units) WITH ORDINALITY AS t(hold, code, units, k)),
             per_hold AS (SELECT calls.hold, sum(calls.units)::bigint AS units FROM calls GROUP BY calls.hold),
             gone AS (DELETE FROM holds h USING per_hold a WHERE h.id = a.hold AND h.units = a.units RETURNING h.id),
             fewer AS (UPDATE holds h SET units = h.units - a.units FROM per_hold a
                         WHERE h.id = a.hold AND h.units > a.units RETURNING h.id),
             per_code AS (SELECT calls.code, sum(calls.units)::bigint AS units FROM calls GROUP BY calls.code),
             charged AS (UPDATE codes SET held = codes.held - pc.units,
                             used = codes.used + CASE WHEN codes.revoked THEN 0 ELSE pc.units END
                           FROM per_code pc WHERE codes.id = pc.code
                           RETURNING codes.id, codes.allowance - codes.used AS after, codes.revoked)
             SELECT ch.after + CASE WHEN ch.revoked THEN 0 ELSE
                      coalesce((sum(calls.units) OVER (PARTITION BY calls.code ORDER BY calls.k
                                ROWS BETWEEN 1 FOLLOWING AND UNBOUNDED FOLLOWING))::bigint, 0) END,
                    ch.revoked, true, calls.k
               FROM calls JOIN charged ch ON ch.id = calls.code
              WHERE (SELECT count(*) FROM gone) + (SELECT count(*) FROM fewer) >= 0;
           RETURN;
         END IF;
         FOR i IN 1 .. coalesce(array_length(p_holds, 1), 0) LOOP
           c := NULL;
           DELETE FROM holds h WHERE h.id = p_holds[i] AND h.units = p_units[i] RETURNING h.code_id INTO c;
           IF c IS NULL THEN
             UPDATE holds h SET units = h.units - p_units[i] WHERE h.id = p_holds[i] AND h.units > p_units[i]
               RETURNING h.code_id INTO c;
           END IF;
           IF c IS NOT NULL THEN
             RETURN QUERY UPDATE codes SET held = codes.held - p_units[i],
                 used = codes.used + CASE WHEN codes.revoked THEN 0 ELSE p_units[i] END
               WHERE codes.id = c RETURNING codes.allowance - codes.used, codes.revoked, true, i;
           ELSE
             RETURN QUERY UPDATE codes SET used = codes.used + p_units[i]
               WHERE codes.id = p_codes[i] AND NOT codes.revoked AND codes.used + codes.held + p_units[i] <= codes.allowance
               RETURNING codes.allowance - codes.used, codes.revoked, false, i;
           END IF;
         END LOOP;
       END $$;)",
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

// The rows of a result that answer one statement: all of them, or those of one call among the
// calls of one statement (see Connection::Queued).
class Rows {
public:
    Rows(const Result& r) : r_(r) {  // NOLINT(google-explicit-constructor): every row of a result
        for (int i = 0; i < r.rows(); ++i) rows_.push_back(i);
    }
    Rows(const Result& r, std::vector<int> rows) : r_(r), rows_(std::move(rows)) {}
    int rows() const { return static_cast<int>(rows_.size()); }
    std::string text(int row, int col) const { return r_.text(at(row), col); }
    std::int64_t integer(int row, int col) const { return r_.integer(at(row), col); }
    bool boolean(int row, int col) const { return r_.boolean(at(row), col); }
    bool is_null(int row, int col) const { return PQgetisnull(r_.raw(), at(row), col); }
    // Some of these rows, by their places among them.
    Rows part(const std::vector<int>& rows) const {
        std::vector<int> of;
        for (int row : rows) of.push_back(at(row));
        return Rows(r_, std::move(of));
    }

private:
    int at(int row) const { return rows_.at(static_cast<size_t>(row)); }
    const Result& r_;
    std::vector<int> rows_;
};

CodeRecord read_code(const Rows& r, int row, int first = 0) {
    return {r.integer(row, first),     r.text(row, first + 1),    r.integer(row, first + 2), r.integer(row, first + 3),
            r.integer(row, first + 4), r.boolean(row, first + 5), r.text(row, first + 6)};
}

std::string trimmed_error(PGconn* c) {
    std::string why = PQerrorMessage(c);
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    return why;
}

// The statements the store runs, each prepared by a connection on its first use.
const std::map<std::string, std::string>& statements() {
    static const std::map<std::string, std::string> all{
        {"find", std::string("SELECT hash, ") + CODE_COLUMNS + " FROM codes WHERE hash = ANY ($1::text[])"},
        // Holds the units when the code is known, not revoked and has room; the code's row as
        // it was before, with the hold's id when there was room.
        {"reserve",
         std::string("WITH c AS (UPDATE codes SET held = held + $2 WHERE hash = $1 AND NOT revoked "
                     "AND used + held + $2 <= allowance RETURNING id), "
                     "h AS (INSERT INTO holds (code_id, units, instance, deadline) "
                     "SELECT id, $2, $3, now() + make_interval(secs => $4) FROM c RETURNING id) "
                     "SELECT (SELECT id FROM h), ") +
             CODE_COLUMNS + " FROM codes WHERE hash = $1"},
        // Takes the call's units out of its hold (the hold goes with its last ones) and charges
        // them, unless the code was revoked meanwhile; when the hold was given back meanwhile,
        // charges afresh while the allowance has room and the code is not revoked. The remaining
        // units, whether the code is revoked and whether the hold was there; no row when the hold
        // was gone and nothing was charged.
        {"charge",
         "WITH d AS (DELETE FROM holds WHERE id = $1 AND units = $3 RETURNING code_id), "
         "u AS (UPDATE holds SET units = units - $3 WHERE id = $1 AND units > $3 RETURNING code_id), "
         "h AS (SELECT code_id FROM d UNION ALL SELECT code_id FROM u), "
         "held AS (UPDATE codes SET held = codes.held - $3, "
         "used = codes.used + CASE WHEN codes.revoked THEN 0 ELSE $3 END FROM h "
         "WHERE codes.id = h.code_id RETURNING codes.allowance - codes.used AS remaining, codes.revoked), "
         "afresh AS (UPDATE codes SET used = used + $3 WHERE id = $2 AND NOT EXISTS (SELECT FROM h) "
         "AND NOT revoked AND used + held + $3 <= allowance RETURNING allowance - used AS remaining, revoked) "
         "SELECT remaining, revoked, true FROM held UNION ALL SELECT remaining, revoked, false FROM afresh"},
        {"charge_calls", "SELECT remaining, revoked, held, k FROM charge_calls($1::bigint[], $2::bigint[], $3::bigint[])"},
        {"release",
         "WITH d AS (DELETE FROM holds WHERE id = $1 AND units = $2 RETURNING code_id), "
         "u AS (UPDATE holds SET units = units - $2 WHERE id = $1 AND units > $2 RETURNING code_id) "
         "UPDATE codes SET held = codes.held - $2 FROM (SELECT code_id FROM d UNION ALL SELECT code_id FROM u) h "
         "WHERE codes.id = h.code_id"},
        {"stale",
         "WITH h AS (DELETE FROM holds WHERE deadline < now() OR ($1 AND instance = $2) "
         "RETURNING code_id, units), "
         "s AS (SELECT code_id, sum(units) AS units FROM h GROUP BY code_id) "
         "UPDATE codes SET held = codes.held - s.units FROM s WHERE codes.id = s.code_id RETURNING s.units"},
        {"add", std::string("INSERT INTO codes (hash, name, allowance) VALUES ($1, $2, $3) RETURNING ") +
                    CODE_COLUMNS},
        {"list", std::string("SELECT ") + CODE_COLUMNS + " FROM codes ORDER BY id"},
        {"top_up",
         std::string("UPDATE codes SET allowance = greatest(used + held, allowance + $2) WHERE id = $1 RETURNING ") +
             CODE_COLUMNS},
        {"revoke", std::string("UPDATE codes SET revoked = true WHERE id = $1 RETURNING ") + CODE_COLUMNS},
    };
    return all;
}

// One connection and the statements it has prepared; used by one thread at a time.
class Connection {
public:
    explicit Connection(const std::string& uri) : c_(PQconnectdb(uri.c_str())) {
        if (PQstatus(c_) != CONNECTION_OK) {
            std::string why = trimmed_error(c_);
            PQfinish(c_);
            throw Error("StorageError", "cannot connect to PostgreSQL " + describe_location(uri) + ": " + why);
        }
    }
    ~Connection() { PQfinish(c_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    PGconn* get() const { return c_; }
    bool usable() const { return PQstatus(c_) == CONNECTION_OK && PQtransactionStatus(c_) == PQTRANS_IDLE; }

    // Text without parameters; it may hold several statements (the schema steps).
    Result exec(const std::string& sql) { return checked(PQexec(c_, sql.c_str())); }

    Result exec(const std::string& sql, const std::vector<std::string>& params) {
        std::vector<const char*> values = pointers(params);
        return checked(PQexecParams(c_, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                                    nullptr, 0));
    }

    // Runs the named statement of statements().
    Result run(const std::string& name, const std::vector<std::string>& params = {}) {
        prepare(name);
        std::vector<const char*> values = pointers(params);
        return checked(PQexecPrepared(c_, name.c_str(), static_cast<int>(values.size()), values.data(), nullptr,
                                      nullptr, 0));
    }

    void prepare(const std::string& name) {
        if (prepared_.contains(name)) return;
        checked(PQprepare(c_, name.c_str(), statements().at(name).c_str(), 0, nullptr));
        prepared_.insert(name);
    }

    // A named statement to run in one transaction with others: sent together, one round trip for
    // all (see Pipeline).
    struct Queued {
        std::string name;
        std::vector<std::string> params;
        std::string lock_key;  // a batch runs its statements in the order of their keys (then names)
        std::function<void(const Rows&)> done;  // given the statement's rows once committed; must not throw
    };

    // Runs the statements in one transaction, sent in one go and answered in one go; each one's
    // `done` gets its result. Throws (after reading every answer) when any of them failed; the
    // transaction is then rolled back and the connection is as before. The statements up to a
    // pipeline's sync are one transaction of their own, committed at the sync (or rolled back
    // when one of them fails): no BEGIN and COMMIT to send and answer.
    void run_in_transaction(const std::vector<Queued>& queue) {
        for (const Queued& q : queue) prepare(q.name);
        if (!PQenterPipelineMode(c_)) throw Error("StorageError", "PostgreSQL: " + trimmed_error(c_));
        bool sent = true;
        for (const Queued& q : queue) {
            std::vector<const char*> values = pointers(q.params);
            sent = sent && PQsendQueryPrepared(c_, q.name.c_str(), static_cast<int>(values.size()), values.data(),
                                               nullptr, nullptr, 0);
        }
        sent = sent && PQpipelineSync(c_);
        if (!sent) {
            const std::string why = trimmed_error(c_);
            throw Error("StorageError", "PostgreSQL: " + why);  // the connection is given up
        }
        // Answers: each statement's, followed by a null; then the sync (an error instead when the
        // commit failed).
        std::vector<Result> results;
        results.reserve(queue.size());
        std::string failure;
        for (size_t i = 0; i < queue.size(); ++i) {
            Result& r = results.emplace_back(PQgetResult(c_));
            if (!r.raw()) throw Error("StorageError", "PostgreSQL: " + trimmed_error(c_));
            const ExecStatusType status = PQresultStatus(r.raw());
            if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && failure.empty())
                failure = status == PGRES_PIPELINE_ABORTED ? "a statement before this one failed" : trimmed_error(c_);
            while (PGresult* rest = PQgetResult(c_)) PQclear(rest);
        }
        Result sync(PQgetResult(c_));
        if (!sync.raw() || PQresultStatus(sync.raw()) != PGRES_PIPELINE_SYNC || !PQexitPipelineMode(c_))
            throw Error("StorageError", "PostgreSQL: " + trimmed_error(c_));  // the connection is given up
        if (!failure.empty()) throw Error("StorageError", "PostgreSQL: " + failure);
        // Committed: each statement's result to its caller.
        for (size_t i = 0; i < queue.size(); ++i) queue[i].done(results[i]);
    }

private:
    static std::vector<const char*> pointers(const std::vector<std::string>& params) {
        std::vector<const char*> values;
        values.reserve(params.size());
        for (const auto& p : params) values.push_back(p.c_str());
        return values;
    }

    Result checked(PGresult* raw) {
        Result r(raw);
        const ExecStatusType status = PQresultStatus(r.raw());
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
            throw Error("StorageError", "PostgreSQL: " + trimmed_error(c_));
        return r;
    }

    PGconn* c_;
    std::set<std::string> prepared_;
};

class PostgresStore final : public Store {
public:
    PostgresStore(std::string uri, std::string instance)
        : uri_(std::move(uri)),
          instance_(std::move(instance)),
          batches_({.begin = [this] { begin_batch(); },
                    .commit = [this] { commit_batch(); },
                    .rollback = [this] { roll_back_batch(); }},
                   256, GroupCommit::Writer::own_thread) {
        Lease c(*this);
        c->exec("BEGIN");
        try {
            // One process migrates at a time; the others wait here and then find nothing to do.
            c->exec("SELECT pg_advisory_xact_lock(7352100)");
            c->exec("SET LOCAL client_min_messages = warning");
            c->exec("CREATE TABLE IF NOT EXISTS schema_version (version integer NOT NULL)");
            Result v = c->exec("SELECT coalesce(max(version), 0) FROM schema_version");
            const std::int64_t version = v.integer(0, 0);
            const auto target = static_cast<std::int64_t>(std::size(MIGRATIONS));
            if (version > target)
                throw Error("StorageError", "the database was made by a newer tavrin-server (schema version " +
                                                std::to_string(version) + "); this one knows up to " +
                                                std::to_string(target));
            for (auto step = version; step < target; ++step) {
                c->exec(MIGRATIONS[step]);
                c->exec("INSERT INTO schema_version (version) VALUES ($1)", {std::to_string(step + 1)});
            }
            c->exec("COMMIT");
        } catch (...) {
            PQclear(PQexec(c->get(), "ROLLBACK"));
            throw;
        }
    }

    // Lookups that wait at the same time are answered by one query (each one is sent after its
    // lookup began, so none answers with what was stored before). At most MAX_LOOKUP_QUERIES
    // threads send queries at once; each waiting thread is woken once, when its answer is there or
    // when its turn to send comes.
    std::optional<CodeRecord> find(const std::string& code_hash) override {
        Lookup mine{&code_hash};
        std::unique_lock lock(lookups_mutex_);
        waiting_lookups_.push_back(&mine);
        if (lookups_running_ < MAX_LOOKUP_QUERIES) {
            ++lookups_running_;
            mine.sends = true;
        } else {
            mine.woken.wait(lock, [&] { return mine.done || mine.sends; });
        }
        if (mine.sends) {
            while (!mine.done) {
                if (waiting_lookups_.empty()) {
                    // Its lookup went out with another thread's query.
                    mine.woken.wait(lock, [&] { return mine.done; });
                    break;
                }
                std::vector<Lookup*> batch;
                batch.swap(waiting_lookups_);
                lock.unlock();
                look_up(batch);
                lock.lock();
                for (Lookup* l : batch) {
                    l->done = true;
                    if (l != &mine) l->woken.notify_one();
                }
            }
            // The turn to send passes to the first waiting lookup that has none.
            auto next = std::find_if(waiting_lookups_.begin(), waiting_lookups_.end(), [](Lookup* l) { return !l->sends; });
            if (next != waiting_lookups_.end()) {
                (*next)->sends = true;
                (*next)->woken.notify_one();
            } else {
                --lookups_running_;
            }
        }
        lock.unlock();
        if (mine.error) std::rethrow_exception(mine.error);
        return mine.found;
    }

    Reservation reserve(const std::string& code_hash, std::int64_t units, std::int64_t hold_s) override {
        Reservation out;
        change("reserve", code_hash, {code_hash, std::to_string(units), instance_, std::to_string(hold_s)}, [&](const Rows& r) {
            out = Reservation{};
            if (r.rows() == 0) {
                out.refusal = Refusal::unknown;
                return;
            }
            out.code = read_code(r, 0, 1);
            if (r.is_null(0, 0)) {
                out.refusal = out.code.revoked ? Refusal::revoked : Refusal::used_up;
                return;
            }
            out.code.held += units;  // the row above is as it was before the hold
            out.id = r.integer(0, 0);
            out.code_id = out.code.id;
            out.code_hash = code_hash;
            out.units = units;
        });
        return out;
    }

    Charge charge(const Reservation& res) override {
        Charge c;
        change("charge", res.code_hash, {std::to_string(res.id), std::to_string(res.code_id), std::to_string(res.units)},
               [&](const Rows& r) {
                   c = Charge{};
                   c.hold_gone = true;
                   if (r.rows() != 1) return;
                   c.revoked = r.boolean(0, 1);
                   c.hold_gone = !r.boolean(0, 2);
                   if (!c.revoked) c.remaining = r.integer(0, 0);
               });
        return c;
    }

    void release(const Reservation& res) override {
        change("release", res.code_hash, {std::to_string(res.id), std::to_string(res.units)}, [](const Rows&) {});
    }

    std::int64_t return_stale_holds(bool own_instance) override {
        std::int64_t n = 0;
        change("stale", {}, {own_instance ? "true" : "false", instance_}, [&](const Rows& r) {
            n = 0;
            for (int i = 0; i < r.rows(); ++i) n += r.integer(i, 0);
        });
        return n;
    }

    CodeRecord add(const std::string& code_hash, const std::string& name, std::int64_t allowance) override {
        CodeRecord c;
        change("add", code_hash, {code_hash, name, std::to_string(allowance)}, [&](const Rows& r) { c = read_code(r, 0); });
        return c;
    }

    std::vector<CodeRecord> list() override {
        Lease c(*this);
        Result r = c->run("list");
        std::vector<CodeRecord> out;
        for (int i = 0; i < r.rows(); ++i) out.push_back(read_code(r, i));
        return out;
    }

    std::optional<CodeRecord> top_up(std::int64_t id, std::int64_t units) override {
        return change_code("top_up", {std::to_string(id), std::to_string(units)});
    }

    std::optional<CodeRecord> revoke(std::int64_t id) override { return change_code("revoke", {std::to_string(id)}); }

private:
    // A connection taken from the pool for one lookup and given back after it.
    class Lease {
    public:
        explicit Lease(PostgresStore& s) : s_(s), c_(s.take()) {}
        ~Lease() { s_.give_back(std::move(c_)); }
        Connection* operator->() const { return c_.get(); }

    private:
        PostgresStore& s_;
        std::unique_ptr<Connection> c_;
    };

    static constexpr size_t MAX_CONNECTIONS = 16;
    static constexpr int MAX_LOOKUP_QUERIES = 2;  // lookup queries under way at once

    struct Lookup {
        const std::string* hash;
        std::optional<CodeRecord> found{};
        std::exception_ptr error{};
        bool done = false;
        bool sends = false;  // this thread sends queries (one of MAX_LOOKUP_QUERIES)
        std::condition_variable woken{};
    };

    void look_up(const std::vector<Lookup*>& batch) {
        // An array literal of the digests, each quoted.
        std::string list = "{";
        std::set<std::string_view> listed;
        for (const Lookup* l : batch) {
            if (!listed.insert(*l->hash).second) continue;
            if (list.size() > 1) list += ',';
            list += '"';
            for (char ch : *l->hash) {
                if (ch == '"' || ch == '\\') list += '\\';
                list += ch;
            }
            list += '"';
        }
        list += '}';
        try {
            Lease c(*this);
            Result r = c->run("find", {list});
            for (int row = 0; row < r.rows(); ++row) {
                const std::string hash = r.text(row, 0);
                for (Lookup* l : batch)
                    if (*l->hash == hash) l->found = read_code(r, row, 1);
            }
        } catch (...) {
            for (Lookup* l : batch) l->error = std::current_exception();
        }
    }

    // One change: its statement joins the batch being gathered, and `done` gets its result once
    // the batch is written. `code` is the digest of the code whose row the statement changes
    // (empty when it changes none, or several): a batch changes its rows in the order of their
    // digests, so that two batches under way at once (of two processes) never wait for each
    // other's rows in opposite orders.
    void change(const std::string& statement, const std::string& code, std::vector<std::string> params,
                const std::function<void(const Rows&)>& done) {
        // A result that cannot be read is this caller's failure alone: the batch stays written.
        std::exception_ptr unreadable;
        batches_.run([&] {
            unreadable = nullptr;
            queue_.push_back({statement, params, code, [&](const Rows& r) {
                                  try {
                                      done(r);
                                  } catch (...) {
                                      unreadable = std::current_exception();
                                  }
                              }});
        });
        if (unreadable) std::rethrow_exception(unreadable);
    }

    // The changes' connection, opened again when the last one broke.
    void begin_batch() {
        queue_.clear();
        if (!writer_ || !writer_->usable()) writer_ = std::make_unique<Connection>(uri_);
    }

    void commit_batch() {
        std::vector<Connection::Queued> queue;
        queue.swap(queue_);
        // By code, and a code's statements of one kind together, so that its charges become one.
        std::stable_sort(queue.begin(), queue.end(), [](const Connection::Queued& a, const Connection::Queued& b) {
            return std::tie(a.lock_key, a.name) < std::tie(b.lock_key, b.name);
        });
        writer_->run_in_transaction(with_charges_merged(std::move(queue)));
    }

    // Many charges next to each other in a batch's order become one statement: the charges of a
    // busy code cost the database about what five charges cost on their own, however many they
    // are (a smaller run is cheaper as it is).
    static constexpr size_t MERGED_CHARGES = 8;

    static std::vector<Connection::Queued> with_charges_merged(std::vector<Connection::Queued> queue) {
        std::vector<Connection::Queued> out;
        for (size_t i = 0; i < queue.size();) {
            size_t end = i;
            while (end < queue.size() && queue[end].name == "charge") ++end;
            if (end - i < MERGED_CHARGES) {
                if (end == i) ++end;
                for (; i < end; ++i) out.push_back(std::move(queue[i]));
                continue;
            }
            // "charge" takes the hold, the code and the units: one array of each.
            std::string arrays[3];
            auto calls = std::make_shared<std::vector<std::function<void(const Rows&)>>>();
            for (size_t j = i; j < end; ++j) {
                for (int a = 0; a < 3; ++a) arrays[a] += (j == i ? "{" : ",") + queue[j].params[static_cast<size_t>(a)];
                calls->push_back(std::move(queue[j].done));
            }
            for (std::string& a : arrays) a += "}";
            out.push_back({"charge_calls", {arrays[0], arrays[1], arrays[2]}, queue[i].lock_key,
                           [calls](const Rows& r) {
                               // Each call's row (one, or none when it was not charged), by its place.
                               std::vector<std::vector<int>> of(calls->size());
                               for (int row = 0; row < r.rows(); ++row) {
                                   const std::int64_t k = r.integer(row, 3);
                                   if (k >= 1 && static_cast<size_t>(k) <= of.size()) of[static_cast<size_t>(k - 1)].push_back(row);
                               }
                               for (size_t k = 0; k < calls->size(); ++k) (*calls)[k](r.part(of[k]));
                           }});
            i = end;
        }
        return out;
    }

    void roll_back_batch() {
        queue_.clear();
        // A connection left in an unknown state is given up (PostgreSQL rolls back what it had).
        if (writer_ && !writer_->usable()) writer_.reset();
    }

    std::optional<CodeRecord> change_code(const std::string& statement, std::vector<std::string> params) {
        std::optional<CodeRecord> c;
        change(statement, {}, std::move(params), [&](const Rows& r) {
            c.reset();
            if (r.rows() > 0) c = read_code(r, 0);
        });
        return c;
    }

    std::unique_ptr<Connection> take() {
        std::unique_lock lock(mutex_);
        free_.wait(lock, [&] { return !idle_.empty() || open_ < MAX_CONNECTIONS; });
        if (!idle_.empty()) {
            std::unique_ptr<Connection> c = std::move(idle_.back());
            idle_.pop_back();
            return c;
        }
        ++open_;
        lock.unlock();
        try {
            return std::make_unique<Connection>(uri_);
        } catch (...) {
            std::lock_guard again(mutex_);
            --open_;
            free_.notify_one();
            throw;
        }
    }

    void give_back(std::unique_ptr<Connection> c) {
        std::lock_guard lock(mutex_);
        if (c->usable()) {
            idle_.push_back(std::move(c));
        } else {
            c.reset();
            --open_;
        }
        free_.notify_one();
    }

    std::string uri_;
    std::string instance_;
    std::unique_ptr<Connection> writer_;
    std::vector<Connection::Queued> queue_;  // the statements of the batch being gathered
    GroupCommit batches_;
    std::mutex mutex_;
    std::condition_variable free_;
    std::vector<std::unique_ptr<Connection>> idle_;
    size_t open_ = 0;
    std::mutex lookups_mutex_;
    std::vector<Lookup*> waiting_lookups_;
    int lookups_running_ = 0;
};

}  // namespace

std::unique_ptr<Store> open_postgres_store(const std::string& uri, const std::string& instance) {
    return std::make_unique<PostgresStore>(uri, instance);
}

}  // namespace vorn::server
