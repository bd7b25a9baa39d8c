/*
 * Puts the card service behind an httplib server: the constructor picks plain HTTP or HTTPS, sets
 * the limits and registers the handlers, then bind() opens the port and serve() answers until
 * stop(). A request passes the pre-routing handler, which starts its clock, then a route that
 * hands the Authorization header and body to the service and turns the Answer into a reply, and
 * last the logger. Thread-local values carry the start time and code number between these steps,
 * since they run on one worker thread. Failures become JSON replies in the exception handler or
 * the error handler.
 */
#include "server/http_server.hpp"

#include <httplib.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>

#include "vorn/base/error.hpp"

namespace vorn::server {

namespace {

using Clock = std::chrono::steady_clock;

// What one worker thread knows about the request it is answering, for the access log. A
// connection's requests are read and answered on one thread, one after the other.
thread_local std::optional<Clock::time_point> request_started;
// Zero stands for no known code, and the access log then leaves out its "code=" field.
thread_local std::int64_t request_code_id = 0;

// Folds paths into a fixed set of names, so that clients asking for made-up paths cannot grow the
// metrics without bound. The match is exact: "/v1/me/" counts as "other".
std::string route_of(const std::string& path) {
    for (const char* known : {"/v1/me", "/v1/generate", "/v1/labels", "/healthz", "/metrics"})
        if (path == known) return known;
    return "other";
}

// gmtime_r fills the local tm, so worker threads logging at once don't share a buffer. The text is
// 20 characters plus the terminator, which fits the 32 bytes.
std::string utc_now() {
    char buf[32];
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// The path as logged: printable ASCII only, at most 100 characters, without the query.
std::string loggable_path(const std::string& path) {
    std::string out;
    for (char c : path) {
        if (out.size() >= 100) {
            out += "...";
            break;
        }
        // Spaces and double quotes become '?' as well, because the log line puts the method and
        // path between quotes and separates its fields with spaces. Bytes of 128 and above fail
        // the range test whether char is signed or not. A path of 150 characters gives 100
        // characters and then "...".
        out += (c > 32 && c < 127 && c != '"') ? c : '?';
    }
    return out;
}

// Gives 0 when no start time is set, as for a request refused before the pre-routing handler ran.
double seconds_since_start() {
    return request_started ? std::chrono::duration<double>(Clock::now() - *request_started).count() : 0;
}

}  // namespace

// Holds the service and metrics by reference, so both must outlive the server. The constructor
// fills the first four members by position; a new member placed among them shifts that list.
struct HttpServer::Impl {
    Service& service;
    Metrics& metrics;
    ListenOptions options;
    std::unique_ptr<httplib::Server> server;
    int socket_fd = -1;

    // Counted before the reply goes out, so that a client reading /metrics after its reply finds
    // its request there.
    void count(const httplib::Request& req, int status) { metrics.request(route_of(req.path), status, seconds_since_start()); }

    // Sends an Answer of the service, error replies included, and leaves its code number for the
    // logger, which runs later on the same thread. It also does the counting, so a route that uses
    // it must not count again.
    void answer(const httplib::Request& req, httplib::Response& res, const Answer& a) {
        res.status = a.status;
        for (const auto& [name, value] : a.headers) res.set_header(name, value);
        res.set_content(a.body, "application/json");
        request_code_id = a.code_id;
        count(req, a.status);
    }
};

HttpServer::HttpServer(Service& service, Metrics& metrics, ListenOptions options)
    : impl_(new Impl{service, metrics, std::move(options), nullptr}) {
    Impl& m = *impl_;
    // Either TLS option alone is refused, so that a half-finished configuration stops the start
    // instead of quietly serving plain HTTP.
    if (!m.options.tls_cert.empty() || !m.options.tls_key.empty()) {
        if (m.options.tls_cert.empty() || m.options.tls_key.empty())
            throw Error("ListenError", "HTTPS needs both a certificate file and a key file");
        auto ssl = std::make_unique<httplib::SSLServer>(m.options.tls_cert.c_str(), m.options.tls_key.c_str());
        if (!ssl->is_valid())
            throw Error("ListenError", "cannot use the certificate " + m.options.tls_cert + " with the key " +
                                           m.options.tls_key + " (unreadable, or not a matching pair)");
        m.server = std::move(ssl);
    } else {
        m.server = std::make_unique<httplib::Server>();
    }
    httplib::Server& s = *m.server;
    // Zero or a negative number falls back to 64. A kept-alive connection holds its worker between
    // requests, for up to the 15 idle seconds set below, so this bounds open connections being
    // served, not just running requests.
    const int threads = m.options.threads > 0 ? m.options.threads : 64;
    s.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
    s.set_payload_max_length(m.options.max_body);
    s.set_keep_alive_max_count(10000);
    s.set_keep_alive_timeout(15);
    s.set_read_timeout(30);
    s.set_write_timeout(30);
    s.set_tcp_nodelay(true);
    // The socket is kept to widen its queue of waiting connections after binding.
    s.set_socket_options([this](int fd) {
        int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // The callback runs while the library creates the socket, which happens inside bind();
        // until then socket_fd stays -1.
        impl_->socket_fd = fd;
    });

    // Unhandled lets routing go on as usual. The code number is cleared here too, so a request
    // that never reaches answer() is not logged under an earlier one's code.
    s.set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
        request_started = Clock::now();
        request_code_id = 0;
        return httplib::Server::HandlerResponse::Unhandled;
    });

    s.Get("/v1/me", [this](const httplib::Request& req, httplib::Response& res) {
        impl_->answer(req, res, impl_->service.me(req.get_header_value("Authorization")));
    });
    s.Post("/v1/generate", [this](const httplib::Request& req, httplib::Response& res) {
        impl_->answer(req, res, impl_->service.generate(req.get_header_value("Authorization"), req.body));
    });
    s.Post("/v1/labels", [this](const httplib::Request& req, httplib::Response& res) {
        impl_->answer(req, res, impl_->service.labels(req.get_header_value("Authorization"), req.body));
    });
    s.Get("/healthz", [this](const httplib::Request& req, httplib::Response& res) {
        res.set_content("{\"status\": \"ok\"}", "application/json");
        impl_->count(req, 200);
    });
    s.Get("/metrics", [this](const httplib::Request& req, httplib::Response& res) {
        // Counted before the text is built, so the figures returned include this very request.
        impl_->count(req, 200);
        res.set_content(impl_->metrics.text(impl_->service.in_flight()), "text/plain; version=0.0.4");
    });

    s.set_exception_handler([this](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
        std::string kind = "unknown";
        try {
            std::rethrow_exception(ep);
        } catch (const Error& e) {
            kind = e.kind();
        } catch (const std::exception&) {
            kind = "exception";
        } catch (...) {
        }
        // The kind only: a message may quote stored values.
        std::fprintf(stderr, "tavrin-server: request failed: %s\n", kind.c_str());
        // The body set here is what makes the error handler below leave this reply alone, which
        // keeps the request from being counted twice.
        res.status = 503;
        res.set_content(detail_json(kind == "StorageError"
                                        ? "The card service cannot reach its storage right now. Try again later."
                                        : "The card service failed on this request. Try again later."),
                        "application/json");
        impl_->count(req, 503);
    });

    // Replies the library makes itself (unknown path, body too large, unreadable request) get a
    // detail too; the service's own error replies already have theirs.
    s.set_error_handler(httplib::Server::HandlerWithResponse([this](const httplib::Request& req,
                                                                      httplib::Response& res) {
        // A reply that already has a body came from answer() or the exception handler and was
        // counted there. Only the library's own empty replies go on to get a detail and be
        // counted.
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Handled;
        std::string detail;
        if (res.status == 413)
            detail = "The request is too large for this card service (at most " +
                     std::to_string(impl_->options.max_body >> 20) + " MB, images included).";
        else if (res.status == 404)
            detail = "This card service has no " + loggable_path(req.path) + ".";
        else
            detail = "The card service could not read this request (HTTP " + std::to_string(res.status) + ").";
        res.set_content(detail_json(detail), "application/json");
        impl_->count(req, res.status);
        return httplib::Server::HandlerResponse::Handled;
    }));

    // Takes the elapsed time before clearing the clock. The reset matters on a kept-alive
    // connection: if the next request is refused before pre-routing, it must not be timed from
    // this one's start.
    s.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
        const double seconds = seconds_since_start();
        request_started.reset();
        if (impl_->options.access_log) {
            std::string code = request_code_id ? " code=" + std::to_string(request_code_id) : std::string();
            std::fprintf(stderr, "%s %s \"%s %s\" %d %.1fms%s\n", utc_now().c_str(), req.remote_addr.c_str(),
                         req.method.c_str(), loggable_path(req.path).c_str(), res.status, seconds * 1000,
                         code.c_str());
        }
        request_code_id = 0;
    });
}

HttpServer::~HttpServer() = default;

// Asks the object actually built rather than the options, so the answer matches what is served.
bool HttpServer::tls() const { return dynamic_cast<httplib::SSLServer*>(impl_->server.get()) != nullptr; }

// Must succeed before serve(), which listens on the socket opened here. With port 0 the system
// chooses, and the returned number is the only place the caller learns it.
int HttpServer::bind() {
    Impl& m = *impl_;
    int port = m.options.port;
    if (port == 0)
        port = m.server->bind_to_any_port(m.options.host);
    else if (!m.server->bind_to_port(m.options.host, port))
        port = -1;
    if (port <= 0)
        throw Error("ListenError", "cannot listen on " + m.options.host + ":" + std::to_string(m.options.port) +
                                       " (in use, or not an address of this machine)");
    // The library listens with a short queue; many learners connecting at once need a longer one.
    if (m.socket_fd >= 0) ::listen(m.socket_fd, SOMAXCONN);
    return port;
}

bool HttpServer::serve() { return impl_->server->listen_after_bind(); }

void HttpServer::stop() { impl_->server->stop(); }

}  // namespace vorn::server
