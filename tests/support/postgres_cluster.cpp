/*
 * Brings up one throwaway PostgreSQL server per test process and hands out databases in it. The
 * first call of shared() runs start(), which checks the machine, makes a folder owned by postgres,
 * and runs initdb and then pg_ctl there. After that new_database() and query() connect through the
 * socket in that folder. The server programs are run through runuser, while the queries go through
 * libpq from the test process itself.
 */
#include "support/postgres_cluster.hpp"

#include <libpq-fe.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "support/run_program.hpp"
#include "support/stub_server.hpp"
#include "vorn/base/fsutil.hpp"

namespace fs = std::filesystem;

namespace vorn::test {

namespace {

const fs::path BIN = "/usr/lib/postgresql/15/bin";

std::string& failure() {
    static std::string why;
    return why;
}

// Runs a PostgreSQL program as the postgres user.
ProgramResult as_postgres(const fs::path& dir, const std::vector<std::string>& args) {
    std::vector<std::string> all{"-u", "postgres", "--"};
    all.insert(all.end(), args.begin(), args.end());
    return run_program("/usr/sbin/runuser", all, dir);
}

}  // namespace

PostgresCluster* PostgresCluster::shared() {
    static std::once_flag once;
    static std::unique_ptr<PostgresCluster> cluster;
    // Runs once even when it fails: later callers get the same null pointer and the first reason,
    // without another attempt. A cluster that failed halfway is destroyed on leaving the lambda,
    // which also removes its folder.
    std::call_once(once, [] {
        std::unique_ptr<PostgresCluster> c(new PostgresCluster());
        std::string why;
        if (c->start(why))
            cluster = std::move(c);
        else
            failure() = why;
    });
    return cluster.get();
}

// Empty until shared() has been called and has failed.
std::string PostgresCluster::why_not() { return failure(); }

bool PostgresCluster::start(std::string& why) {
    if (!fs::exists(BIN / "initdb") || !fs::exists(BIN / "pg_ctl")) {
        why = "PostgreSQL 15's server binaries are missing (" + (BIN / "initdb").string() +
              "): install the package postgresql (scripts/setup.sh does)";
        return false;
    }
    if (::geteuid() != 0 || !fs::exists("/usr/sbin/runuser")) {
        why = "starting a private PostgreSQL cluster needs root (to run it as the postgres user)";
        return false;
    }
    struct passwd* pw = ::getpwnam("postgres");
    if (!pw) {
        why = "there is no postgres user (the package postgresql makes it)";
        return false;
    }
    // From here on dir_ is set, so the destructor has something to clean up whichever later step
    // fails.
    dir_ = make_private_temp_dir("vorn-pg");
    // initdb runs as postgres and must be able to create the data folder in here.
    if (::chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
        why = "cannot hand " + dir_.string() + " to the postgres user";
        return false;
    }
    port_ = closed_port();
    ProgramResult init = as_postgres(dir_, {(BIN / "initdb").string(), "-D", (dir_ / "data").string(), "-A", "trust",
                                            "-U", "postgres", "--no-sync", "-E", "UTF8"});
    if (init.status != 0) {
        why = "initdb failed: " + init.out + init.err;
        return false;
    }
    // With no listen address the port only forms part of the socket's file name, so clients must
    // give both the folder and the port. Turning fsync off gives up crash durability, which data
    // deleted at the end does not need.
    const std::string opts = "-k " + dir_.string() + " -p " + std::to_string(port_) +
                             " -c listen_addresses='' -c fsync=off -c max_connections=200";
    // -w returns only once the server is ready, so a database can be created straight afterwards.
    ProgramResult up = as_postgres(dir_, {(BIN / "pg_ctl").string(), "-D", (dir_ / "data").string(), "-o", opts, "-l",
                                          (dir_ / "log").string(), "-w", "start"});
    if (up.status != 0) {
        why = "pg_ctl start failed: " + up.out + up.err;
        return false;
    }
    return true;
}

PostgresCluster::~PostgresCluster() {
    // start() gave up before making a folder, so there is nothing to stop or remove.
    if (dir_.empty()) return;
    // An immediate stop skips the final checkpoint, and -w waits for the server to end before its
    // files are deleted.
    as_postgres(dir_, {(BIN / "pg_ctl").string(), "-D", (dir_ / "data").string(), "-m", "immediate", "-w", "stop"});
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

std::string PostgresCluster::new_database() {
    // The counter keeps names distinct within the cluster: t1, t2 and so on.
    const std::string name = "t" + std::to_string(++databases_);
    const std::string admin = "postgresql://postgres@/postgres?host=" + dir_.string() + "&port=" + std::to_string(port_);
    query(admin, "CREATE DATABASE " + name);
    return "postgresql://postgres@/" + name + "?host=" + dir_.string() + "&port=" + std::to_string(port_);
}

// Opens a connection of its own for each call. Failures come back as text starting with "error: "
// and are not thrown; a NULL value and an empty result both give "".
std::string PostgresCluster::query(const std::string& uri, const std::string& sql) {
    PGconn* c = PQconnectdb(uri.c_str());
    std::string out;
    if (PQstatus(c) == CONNECTION_OK) {
        PGresult* r = PQexec(c, sql.c_str());
        if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0) out = PQgetvalue(r, 0, 0);
        if (PQresultStatus(r) != PGRES_TUPLES_OK && PQresultStatus(r) != PGRES_COMMAND_OK)
            out = std::string("error: ") + PQerrorMessage(c);
        PQclear(r);
    } else {
        out = std::string("error: ") + PQerrorMessage(c);
    }
    // A PGconn must be finished even when connecting failed.
    PQfinish(c);
    return out;
}

}  // namespace vorn::test
