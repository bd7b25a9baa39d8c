// `tavrin-server`: the card service a school, a study group or a tutor runs for its learners, and
// the administration of its invite codes.
//
//   tavrin-server serve [--listen HOST:PORT] [--db PATH|postgresql://...] [--provider anthropic|openai]
//                       [--model ID] [--base-url URL] [--key-file PATH] [--tls-cert F --tls-key F] ...
//   tavrin-server codes add --name NAME --allowance N
//   tavrin-server codes list [--json]
//   tavrin-server codes top-up ID N
//   tavrin-server codes revoke ID

#include <CLI/CLI.hpp>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <thread>

#include "server/http_server.hpp"
#include "server/invite_codes.hpp"
#include "server/leases.hpp"
#include "server/store.hpp"
#include "vorn/ai/local_models.hpp"
#include "vorn/ai/openai_compat.hpp"
#include "vorn/base/error.hpp"
#include "vorn/base/fsutil.hpp"
#include "vorn/base/http.hpp"
#include "vorn/base/json.hpp"
#include "vorn/base/unicode.hpp"

namespace fs = std::filesystem;
using namespace vorn;
using namespace vorn::server;

namespace {

// The last resort before the current folder. store_location tests only its parent folder, and the
// help text of `serve --db` quotes it, so a change here shows up in both.
constexpr const char* DEFAULT_STATE_DB = "/var/lib/tavrin-server/codes.db";

// --db, else TAVRIN_SERVER_DB, else the packaged service's file when its folder exists, else a
// file in the current folder.
std::string store_location(const std::string& given) {
    // Both `serve` and the `codes` commands come through here, so with the same arguments,
    // environment and folders they reach the same database.
    if (!given.empty()) {
        // Every user of the machine can read a program's arguments.
        if (describe_location(given) != given)
            std::fprintf(stderr, "tavrin-server: warning: a password in --db can be read by every user of this "
                                 "machine; keep it in a .pgpass file (or PGPASSFILE) instead\n");
        // The warning changes nothing about the result: the location is used exactly as given,
        // password included.
        return given;
    }
    // An empty variable counts as unset. No password warning is needed here, since the environment
    // does not appear in the argument list.
    if (std::string env = env_or_empty("TAVRIN_SERVER_DB"); !env.empty()) return env;
    std::error_code ec;
    // Only the folder has to exist, so a first start with no database file still picks this path.
    // With the error code overload, a folder that cannot be examined counts as absent instead of
    // throwing, and the search goes on.
    if (fs::is_directory(fs::path(DEFAULT_STATE_DB).parent_path(), ec)) return DEFAULT_STATE_DB;
    return "tavrin-server.db";
}

// A secret from a file that only its owner may read; trailing white space and line breaks dropped.
std::string read_private_file(const std::string& path) {
    // stat follows symbolic links, so a link is judged by the type and mode of the file it points
    // to.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw Error("ConfigError", "cannot read the key file " + path);
    if (!S_ISREG(st.st_mode)) throw Error("ConfigError", "the key file " + path + " is not a file");
    // Any permission bit for group or others refuses the file, not just the read bits: 0600 and
    // 0400 pass, while 0640 and even 0610 do not. These checks come before the file is read.
    if (st.st_mode & (S_IRWXG | S_IRWXO))
        throw Error("ConfigError", "the key file " + path +
                                       " can be read by other users; make it private first (chmod 600 " + path + ")");
    std::string key = read_file(path);
    // Editors and `echo` leave a line break at the end, which would otherwise become part of the
    // key. White space at the front stays. A file of nothing but white space gives an empty key,
    // which serve() refuses for anthropic.
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r' || key.back() == ' ' || key.back() == '\t'))
        key.pop_back();
    return key;
}

struct ServeArgs {
    std::string listen = "127.0.0.1:8080";
    std::string db;
    std::string provider = "anthropic";
    std::string model;
    std::string base_url;
    std::string key_file;
    std::string tls_cert, tls_key;
    std::string instance;
    double max_body_mb = 12;
    double rate = 30;
    double burst = 10;
    int max_in_flight = 16;
    double upstream_timeout = 120;
    int max_tokens = 4000;
    int threads = 64;
    int idle_timeout = 15;
    double lease_idle = 0.25;
    bool no_access_log = false;
};

// The provider key: --key-file, else the systemd credential "provider-key", else the provider's
// environment variable. Never from the command line.
std::string provider_key(const ServeArgs& a) {
    // The first source that is present wins outright. If its file turns out to be unreadable or
    // open to others, the error ends the start; there is no falling back to the next source.
    if (!a.key_file.empty()) return read_private_file(a.key_file);
    if (std::string dir = env_or_empty("CREDENTIALS_DIRECTORY"); !dir.empty()) {
        const fs::path p = fs::path(dir) / "provider-key";
        std::error_code ec;
        // A credentials folder without this entry is no error, as the service may have been given
        // other credentials; the environment variable is tried next.
        if (fs::exists(p, ec)) return read_private_file(p.string());
    }
    // May be empty. serve() accepts that for openai, where a local model server may need no key,
    // and refuses it for anthropic.
    return env_or_empty(a.provider == "openai" ? "OPENAI_API_KEY" : "ANTHROPIC_API_KEY");
}

// Splits at the last colon, so that an IPv6 address keeps its own: "[::1]:8080" gives host "::1"
// and port 8080.
std::pair<std::string, int> split_listen(const std::string& listen) {
    auto colon = listen.rfind(':');
    if (colon == std::string::npos) throw Error("ConfigError", "--listen takes HOST:PORT, e.g. 127.0.0.1:8080");
    std::string host = listen.substr(0, colon);
    // The brackets only set the address apart from the port in the argument; they are not part of
    // the address itself.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // Stays -1 when stoi throws, for text that is no number or one too large for an int, so that
    // each kind of bad port ends in the one error below.
    int port = -1;
    try {
        size_t used = 0;
        port = std::stoi(listen.substr(colon + 1), &used);
        // stoi stops quietly at the first character that is not a digit. For "HOST:80a" it reads 2
        // characters of 3, and the difference marks the port as bad instead of listening on 80.
        if (used != listen.size() - colon - 1) port = -1;
    } catch (const std::exception&) {
    }
    // Port 0 is let through: it asks the system for any free port, and serve() prints the one it
    // got.
    if (port < 0 || port > 65535) throw Error("ConfigError", "--listen takes HOST:PORT with a port from 0 to 65535");
    return {host, port};
}

std::string host_name() {
    // POSIX leaves open whether a name that had to be cut is ended with a null. The zeroed buffer
    // and the length one short of it keep the last byte null either way.
    char buf[256] = {0};
    if (::gethostname(buf, sizeof buf - 1) != 0) return "localhost";
    return buf;
}

int serve(const ServeArgs& a) {
    ServiceOptions options;
    options.upstream.provider = a.provider;
    options.upstream.model =
        !a.model.empty() ? a.model : (a.provider == "openai" ? std::string(OPENAI_DEFAULT_MODEL) : std::string("claude-opus-5"));
    options.upstream.base_url = a.base_url;
    if (a.provider == "openai" && options.upstream.base_url.empty())
        options.upstream.base_url = std::string(OPENAI_DEFAULT_BASE_URL);
    if (a.provider == "anthropic" && options.upstream.base_url.empty())
        options.upstream.base_url = env_or_empty("ANTHROPIC_BASE_URL");
    options.upstream.api_key = provider_key(a);
    options.upstream.workspace_id = uni::trim(env_or_empty("ANTHROPIC_WORKSPACE_ID"));
    options.upstream.max_tokens = a.max_tokens;
    options.upstream.timeout_s = a.upstream_timeout;
    if (a.provider == "anthropic" && options.upstream.api_key.empty())
        throw Error("ConfigError",
                    "no provider key: set ANTHROPIC_API_KEY in the service's environment, or give --key-file");
    if (a.provider == "openai" && options.upstream.base_url != OPENAI_DEFAULT_BASE_URL) {
        options.upstream.reads_images = model_reads_images(options.upstream.base_url, options.upstream.model);
        if (options.upstream.reads_images == false)
            std::fprintf(stderr, "tavrin-server: the model %s reads text only: captures with a picture are refused\n",
                         options.upstream.model.c_str());
    }
    options.rate_per_minute = a.rate;
    options.burst = a.burst;
    options.max_in_flight = a.max_in_flight;

    ListenOptions listen;
    std::tie(listen.host, listen.port) = split_listen(a.listen);
    listen.tls_cert = a.tls_cert;
    listen.tls_key = a.tls_key;
    listen.max_body = static_cast<size_t>(a.max_body_mb * 1024 * 1024);
    listen.threads = a.threads;
    listen.idle_timeout_s = a.idle_timeout;
    listen.access_log = !a.no_access_log;

    // SIGINT and SIGTERM end the service through one thread that waits for them; every other
    // thread (made after this) has them blocked.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    // Memory freed by one request is soon needed by the next: the allocator keeps it instead of
    // handing it back to the kernel after every request, which costs every thread a flush of its
    // address translations.
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    mallopt(M_MMAP_THRESHOLD, 8 << 20);
    // The model is asked for every capture: its connection (and TLS session) is kept.
    http::keep_connections(true);

    const std::string location = store_location(a.db);
    Metrics metrics;
    std::unique_ptr<Store> store;
    std::unique_ptr<Service> service;

    // The store is opened before the port is taken, so that a bad location fails first.
    const int requested_port = listen.port;
    std::string instance = a.instance;
    if (instance.empty() && requested_port != 0) instance = host_name() + ":" + std::to_string(requested_port);
    if (instance.empty()) instance = host_name() + ":" + std::to_string(::getpid());
    store = with_leases(open_store(location, instance),
                        std::chrono::milliseconds(static_cast<std::int64_t>(a.lease_idle * 1000)));
    service = std::make_unique<Service>(*store, options, metrics);
    HttpServer http(*service, metrics, listen);
    const int port = http.bind();

    // Holds this instance left behind when it last stopped (killed, or the machine went down) go
    // back at once; those of other instances once their deadline has passed.
    if (std::int64_t n = store->return_stale_holds(true))
        std::fprintf(stderr, "tavrin-server: gave back %lld held units of calls cut off by the last stop\n",
                     static_cast<long long>(n));

    std::mutex m;
    std::condition_variable cv;
    bool stopping = false;
    std::thread sweeper([&] {
        const auto every = std::chrono::seconds(std::clamp<std::int64_t>(service->hold_seconds() / 4, 5, 60));
        std::unique_lock lock(m);
        while (!cv.wait_for(lock, every, [&] { return stopping; })) {
            lock.unlock();
            try {
                store->return_stale_holds(false);
            } catch (const Error& e) {
                std::fprintf(stderr, "tavrin-server: giving back stale holds failed: %s\n", e.kind().c_str());
            }
            lock.lock();
        }
    });
    std::thread signals([&] {
        int sig = 0;
        sigwait(&stop_signals, &sig);
        std::fprintf(stderr, "tavrin-server: stopping (%s)\n", sig == SIGTERM ? "SIGTERM" : "SIGINT");
        http.stop();
    });

    std::printf("tavrin-server: listening on %s://%s:%d (store %s, model %s %s, instance %s)\n",
                http.tls() ? "https" : "http", listen.host.c_str(), port, describe_location(location).c_str(),
                options.upstream.provider.c_str(), options.upstream.model.c_str(), instance.c_str());
    std::fflush(stdout);
    const bool ok = http.serve();

    {
        std::lock_guard lock(m);
        stopping = true;
    }
    cv.notify_all();
    sweeper.join();
    // The signal thread still waits when serving ended for another reason.
    pthread_kill(signals.native_handle(), SIGTERM);
    signals.join();
    return ok ? 0 : 1;
}

// JSON goes to programs, the table to people. An empty list is `[]` in JSON and a hint in the
// other form, so a script can parse the output in either case. Units held by calls under way are
// listed only in the JSON.
void print_codes(const std::vector<CodeRecord>& codes, bool json) {
    if (json) {
        Json out = Json::array();
        for (const auto& c : codes) {
            Json j = Json::object();
            j["id"] = c.id;
            j["name"] = c.name;
            j["allowance"] = c.allowance;
            j["used"] = c.used;
            j["held"] = c.held;
            j["remaining"] = c.remaining();
            j["revoked"] = c.revoked;
            j["created"] = c.created;
            out.push_back(std::move(j));
        }
        std::cout << dump_small(out) << "\n";
        return;
    }
    if (codes.empty()) {
        std::cout << "No invite codes yet: add one with `tavrin-server codes add --name NAME --allowance N`.\n";
        return;
    }
    std::printf("%-6s %-24s %10s %8s %10s  %-8s %s\n", "ID", "NAME", "ALLOWANCE", "USED", "REMAINING", "STATE",
                "CREATED (UTC)");
    // The casts are needed because int64_t is `long` on some platforms and `long long` on others,
    // while %lld takes only the latter. A name longer than 24 is not cut; it pushes the rest of
    // its row to the right.
    for (const auto& c : codes)
        std::printf("%-6lld %-24s %10lld %8lld %10lld  %-8s %s\n", static_cast<long long>(c.id), c.name.c_str(),
                    static_cast<long long>(c.allowance), static_cast<long long>(c.used),
                    static_cast<long long>(c.remaining()), c.revoked ? "revoked" : "active", c.created.c_str());
}

void check_name(const std::string& name) {
    // Trimmed only for the test; the name is stored as it was typed.
    if (uni::trim(name).empty()) throw Error("ValueError", "--name must not be empty");
    if (uni::length(name) > 200) throw Error("ValueError", "--name must be at most 200 characters");
    // Read as unsigned char: where plain char is signed, the bytes of a letter such as "é" (C3 A9)
    // would be negative, fall below 32 and be refused. Control characters such as a line break
    // would upset the table of `codes list`.
    for (unsigned char c : name)
        if (c < 32 || c == 127) throw Error("ValueError", "--name must not hold control characters");
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"The Tavrin card service: cards for learners who hold an invite code.", "tavrin-server"};
    app.require_subcommand(1);
    std::string db;

    ServeArgs serve_args;
    CLI::App* serve_cmd = app.add_subcommand("serve", "Serve the card service");
    serve_cmd->add_option("--listen", serve_args.listen, "HOST:PORT to listen on (port 0: any free port)")
        ->capture_default_str();
    serve_cmd->add_option("--db", serve_args.db,
                          "SQLite file, or postgresql://... (default: TAVRIN_SERVER_DB, else " +
                              std::string(DEFAULT_STATE_DB) + " when its folder exists, else ./tavrin-server.db)");
    serve_cmd->add_option("--provider", serve_args.provider, "The AI model's API: anthropic, or openai (any "
                                                             "OpenAI-compatible endpoint, local ones included)")
        ->check(CLI::IsMember({"anthropic", "openai"}))
        ->capture_default_str();
    serve_cmd->add_option("--model", serve_args.model, "Model id (default: claude-opus-5, or gpt-5-mini for openai)");
    serve_cmd->add_option("--base-url", serve_args.base_url,
                          "The API's base URL (e.g. http://127.0.0.1:11434/v1 for a local model server)");
    serve_cmd->add_option("--key-file", serve_args.key_file,
                          "File holding the provider key, readable by its owner only (default: the systemd "
                          "credential provider-key, else ANTHROPIC_API_KEY or OPENAI_API_KEY)");
    serve_cmd->add_option("--tls-cert", serve_args.tls_cert, "Certificate file (PEM) for HTTPS");
    serve_cmd->add_option("--tls-key", serve_args.tls_key, "Private key file (PEM) for HTTPS");
    serve_cmd->add_option("--instance", serve_args.instance,
                          "This process's name among those sharing one database (default HOST:PORT)");
    serve_cmd->add_option("--max-body-mb", serve_args.max_body_mb, "Largest request body, images included")
        ->check(CLI::Range(0.01, 1024.0))
        ->capture_default_str();
    serve_cmd->add_option("--rate", serve_args.rate, "Calls a minute per invite code (0: no limit)")
        ->check(CLI::Range(0.0, 1e9))
        ->capture_default_str();
    serve_cmd->add_option("--burst", serve_args.burst, "Calls per invite code allowed at once")
        ->check(CLI::Range(1.0, 1e9))
        ->capture_default_str();
    serve_cmd->add_option("--max-in-flight", serve_args.max_in_flight, "Calls to the model at once (0: no limit)")
        ->check(CLI::Range(0, 100000))
        ->capture_default_str();
    serve_cmd->add_option("--upstream-timeout", serve_args.upstream_timeout, "Seconds one request to the model may take")
        ->check(CLI::Range(1.0, 3600.0))
        ->capture_default_str();
    serve_cmd->add_option("--max-tokens", serve_args.max_tokens, "Output-token ceiling of each model call")
        ->check(CLI::Range(16, 1000000))
        ->capture_default_str();
    serve_cmd->add_option("--threads", serve_args.threads, "Connections served at once")
        ->check(CLI::Range(1, 10000))
        ->capture_default_str();
    serve_cmd->add_option("--idle-timeout", serve_args.idle_timeout,
                          "Seconds a connection may stay silent (kept between requests, or in the middle of one)")
        ->check(CLI::Range(1, 3600))
        ->capture_default_str();
    serve_cmd->add_option("--lease-idle", serve_args.lease_idle,
                          "Seconds a block of units held for a code's coming calls may stay unused before it "
                          "goes back to the allowance")
        ->check(CLI::Range(0.01, 3600.0))
        ->capture_default_str();
    serve_cmd->add_flag("--no-access-log", serve_args.no_access_log, "Write no line per request");

    CLI::App* codes_cmd = app.add_subcommand("codes", "Manage invite codes");
    codes_cmd->require_subcommand(1);
    std::string name;
    std::int64_t allowance = 0;
    CLI::App* add_cmd = codes_cmd->add_subcommand("add", "Make a new invite code and print it (shown only once)");
    add_cmd->add_option("--name", name, "Whom the code is for (shown to them)")->required();
    add_cmd->add_option("--allowance", allowance, "Captures the code may make")
        ->required()
        ->check(CLI::Range(std::int64_t{0}, std::int64_t{1000000000}));
    bool json = false;
    CLI::App* list_cmd = codes_cmd->add_subcommand("list", "List the codes with their allowances");
    list_cmd->add_flag("--json", json, "As JSON");
    std::int64_t id = 0, units = 0;
    CLI::App* top_up_cmd = codes_cmd->add_subcommand("top-up", "Add captures to a code's allowance");
    top_up_cmd->add_option("ID", id, "The code's number (see list)")->required();
    top_up_cmd->add_option("UNITS", units, "Captures to add (negative: take away, down to those used)")
        ->required()
        ->check(CLI::Range(std::int64_t{-1000000000}, std::int64_t{1000000000}));
    CLI::App* revoke_cmd = codes_cmd->add_subcommand("revoke", "Withdraw a code (its holder can no longer use it)");
    revoke_cmd->add_option("ID", id, "The code's number (see list)")->required();
    for (CLI::App* sub : {add_cmd, list_cmd, top_up_cmd, revoke_cmd})
        sub->add_option("--db", db, "SQLite file, or postgresql://... (default as for serve)");

    CLI11_PARSE(app, argc, argv);

    try {
        if (serve_cmd->parsed()) {
            return serve(serve_args);
        }
        std::unique_ptr<Store> store = open_store(store_location(db), "admin");
        if (add_cmd->parsed()) {
            check_name(name);
            const std::string code = new_invite_code();
            CodeRecord c = store->add(invite_code_hash(code), name, allowance);
            std::cout << code << std::endl;
            std::cerr << "Added invite code " << c.id << " for " << c.name << " with " << c.allowance
                      << " captures. It is shown only this once: hand it over now.\n";
            return 0;
        }
        if (list_cmd->parsed()) {
            print_codes(store->list(), json);
            return 0;
        }
        if (top_up_cmd->parsed()) {
            std::optional<CodeRecord> c = store->top_up(id, units);
            if (!c) throw Error("NotFound", "no invite code " + std::to_string(id) + " (see `tavrin-server codes list`)");
            std::cout << "Invite code " << c->id << " (" << c->name << "): allowance " << c->allowance << ", "
                      << c->remaining() << " left.\n";
            return 0;
        }
        if (revoke_cmd->parsed()) {
            std::optional<CodeRecord> c = store->revoke(id);
            if (!c) throw Error("NotFound", "no invite code " + std::to_string(id) + " (see `tavrin-server codes list`)");
            std::cout << "Invite code " << c->id << " (" << c->name << ") is revoked.\n";
            return 0;
        }
    } catch (const Error& e) {
        std::cerr << "tavrin-server: " << e.display() << "\n";
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "tavrin-server: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
