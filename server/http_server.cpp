#include "server/http_server.hpp"

// libmicrohttpd, a thread per connection: each thread sleeps in poll() on its connection until the
// next request arrives (no polling at intervals), and runs the call on that same thread. The
// connections are taken from the socket here, and only while fewer than `threads` are open: the
// others wait in the socket's queue instead of being closed.
#include <arpa/inet.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include "vorn/base/error.hpp"
#include "vorn/base/fsutil.hpp"

namespace vorn::server {

namespace {

using Clock = std::chrono::steady_clock;

std::string route_of(std::string_view path) {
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
std::string loggable_path(std::string_view path) {
    std::string out;
    for (char c : path) {
        if (out.size() >= 100) {
            out += "...";
            break;
        }
        out += (c > 32 && c < 127 && c != '"') ? c : '?';
    }
    return out;
}

std::string address_of(const sockaddr* sa) {
    char buf[INET6_ADDRSTRLEN] = "?";
    if (!sa) return buf;
    if (sa->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
    else if (sa->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
    return buf;
}

// The certificate and key as OpenSSL reads them: a file that is unreadable, not PEM, or a key
// that does not belong to the certificate is refused before the port is taken.
bool matching_pair(const std::string& cert, const std::string& key) {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    return ctx && SSL_CTX_use_certificate_chain_file(ctx.get(), cert.c_str()) == 1 &&
           SSL_CTX_use_PrivateKey_file(ctx.get(), key.c_str(), SSL_FILETYPE_PEM) == 1 &&
           SSL_CTX_check_private_key(ctx.get()) == 1;
}

// One request on its way through: its body as it arrives, and what the access log needs.
struct Request {
    Clock::time_point started = Clock::now();
    std::string method;
    std::string path;
    std::string body;
    std::size_t discarded = 0;  // bytes of a body too large, read and dropped
    int status = 0;
    std::int64_t code_id = 0;
};

}  // namespace

struct HttpServer::Impl {
    Service& service;
    Metrics& metrics;
    ListenOptions options;
    std::string cert_pem;
    std::string key_pem;
    int socket_fd = -1;
    int wake_fd = -1;  // an eventfd that stop() writes to
    MHD_Daemon* daemon = nullptr;
    std::mutex mutex;
    std::condition_variable slot_freed;
    int open_connections = 0;
    bool stopping = false;

    Impl(Service& s, Metrics& mt, ListenOptions o)
        : service(s), metrics(mt), options(std::move(o)), wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (wake_fd < 0) throw Error("ListenError", "cannot make the service's wake-up descriptor");
    }
    ~Impl() {
        if (daemon) MHD_stop_daemon(daemon);
        if (socket_fd >= 0) ::close(socket_fd);
        ::close(wake_fd);
    }

    void connection_closed() {
        std::lock_guard lock(mutex);
        --open_connections;
        slot_freed.notify_one();
    }

    // Takes connections from the socket while a slot is free, until stop().
    void accept_loop() {
        for (;;) {
            {
                std::unique_lock lock(mutex);
                slot_freed.wait(lock, [&] { return stopping || open_connections < options.threads; });
                if (stopping) return;
            }
            pollfd fds[2] = {{socket_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents) return;
            sockaddr_storage from{};
            socklen_t len = sizeof from;
            const int fd = ::accept4(socket_fd, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    // Out of descriptors or memory: wait for a connection to end, or a moment.
                    std::unique_lock lock(mutex);
                    slot_freed.wait_for(lock, std::chrono::milliseconds(100));
                }
                continue;
            }
            {
                std::lock_guard lock(mutex);
                ++open_connections;
            }
            // The library closes the socket itself when it cannot take it.
            if (MHD_add_connection(daemon, fd, reinterpret_cast<sockaddr*>(&from), len) != MHD_YES)
                connection_closed();
        }
    }

    struct Reply {
        int status;
        std::string body;
        std::string content_type = "application/json";
        std::vector<std::pair<std::string, std::string>> headers{};
    };

    Reply too_large_reply() const {
        return {413, detail_json("The request is too large for this card service (at most " +
                                 std::to_string(options.max_body >> 20) + " MB, images included).")};
    }

    Reply dispatch(MHD_Connection* connection, Request& r) {
        auto header = [&](const char* name) {
            const char* v = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
            return std::string(v ? v : "");
        };
        const bool get = r.method == "GET" || r.method == "HEAD";
        const bool post = r.method == "POST";
        auto from = [&](const Answer& a) {
            r.code_id = a.code_id;
            return Reply{a.status, a.body, "application/json", a.headers};
        };
        try {
            if (get && r.path == "/v1/me") return from(service.me(header("Authorization")));
            if (post && r.path == "/v1/generate") return from(service.generate(header("Authorization"), r.body));
            if (post && r.path == "/v1/labels") return from(service.labels(header("Authorization"), r.body));
            if (get && r.path == "/healthz") return {200, "{\"status\": \"ok\"}"};
            if (get && r.path == "/metrics")
                return {200, metrics.text(service.in_flight()), "text/plain; version=0.0.4"};
        } catch (const std::exception& e) {
            const auto* err = dynamic_cast<const Error*>(&e);
            const std::string kind = err ? err->kind() : "exception";
            // The kind only: a message may quote stored values.
            std::fprintf(stderr, "tavrin-server: request failed: %s\n", kind.c_str());
            return {503, detail_json(kind == "StorageError"
                                         ? "The card service cannot reach its storage right now. Try again later."
                                         : "The card service failed on this request. Try again later.")};
        }
        return {404, detail_json("This card service has no " + loggable_path(r.path) + ".")};
    }

    MHD_Result send(MHD_Connection* connection, Request& r, const Reply& reply) {
        r.status = reply.status;
        // Counted before the reply goes out, so that a client reading /metrics after its reply
        // finds its request there.
        metrics.request(route_of(r.path), reply.status,
                        std::chrono::duration<double>(Clock::now() - r.started).count());
        MHD_Response* response = MHD_create_response_from_buffer(
            reply.body.size(), const_cast<char*>(reply.body.data()), MHD_RESPMEM_MUST_COPY);
        if (!response) return MHD_NO;
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, reply.content_type.c_str());
        for (const auto& [name, value] : reply.headers) MHD_add_response_header(response, name.c_str(), value.c_str());
        const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(reply.status), response);
        MHD_destroy_response(response);
        return queued;
    }

    // Called when the request line and headers are in, then once for each piece of the body, and
    // once more when the body is complete.
    MHD_Result on_request(MHD_Connection* connection, const char* url, const char* method,
                          const char* upload_data, size_t* upload_data_size, void** state) {
        auto* r = static_cast<Request*>(*state);
        if (!r) {
            r = new Request;
            *state = r;
            r->method = method;
            std::string_view path(url);
            if (auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
            r->path = path;
            // A body announced as too large is refused before it is read.
            const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                             MHD_HTTP_HEADER_CONTENT_LENGTH);
            if (length && std::strtoull(length, nullptr, 10) > options.max_body)
                return send(connection, *r, too_large_reply());
            return MHD_YES;
        }
        if (*upload_data_size > 0) {
            if (r->discarded == 0 && r->body.size() + *upload_data_size <= options.max_body) {
                r->body.append(upload_data, *upload_data_size);
            } else {
                // A body sent without its length ahead is read on to its end for the reply, but
                // no further than its size again: past that the connection is closed.
                r->discarded += *upload_data_size;
                if (r->discarded > options.max_body) return MHD_NO;
            }
            *upload_data_size = 0;
            return MHD_YES;
        }
        if (r->status) return MHD_YES;  // answered at its headers
        if (r->discarded > 0) return send(connection, *r, too_large_reply());
        return send(connection, *r, dispatch(connection, *r));
    }

    void on_completed(MHD_Connection* connection, void** state) {
        std::unique_ptr<Request> r(static_cast<Request*>(*state));
        *state = nullptr;
        if (!r || !options.access_log) return;
        const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
        const std::string code = r->code_id ? " code=" + std::to_string(r->code_id) : std::string();
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - r->started).count();
        std::fprintf(stderr, "%s %s \"%s %s\" %d %.1fms%s\n", utc_now().c_str(),
                     address_of(info ? info->client_addr : nullptr).c_str(), loggable_path(r->method).c_str(),
                     loggable_path(r->path).c_str(), r->status ? r->status : 499, ms, code.c_str());
    }
};

HttpServer::HttpServer(Service& service, Metrics& metrics, ListenOptions options)
    : impl_(std::make_unique<Impl>(service, metrics, std::move(options))) {
    Impl& m = *impl_;
    if (!m.options.tls_cert.empty() || !m.options.tls_key.empty()) {
        if (m.options.tls_cert.empty() || m.options.tls_key.empty())
            throw Error("ListenError", "HTTPS needs both a certificate file and a key file");
        if (!matching_pair(m.options.tls_cert, m.options.tls_key))
            throw Error("ListenError", "cannot use the certificate " + m.options.tls_cert + " with the key " +
                                           m.options.tls_key + " (unreadable, or not a matching pair)");
        m.cert_pem = read_file(m.options.tls_cert);
        m.key_pem = read_file(m.options.tls_key);
    }
    if (m.options.threads <= 0) m.options.threads = 64;
}

HttpServer::~HttpServer() = default;

bool HttpServer::tls() const { return !impl_->cert_pem.empty(); }

int HttpServer::bind() {
    Impl& m = *impl_;
    auto refuse = [&] {
        return Error("ListenError", "cannot listen on " + m.options.host + ":" + std::to_string(m.options.port) +
                                        " (in use, or not an address of this machine)");
    };
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(m.options.port);
    if (::getaddrinfo(m.options.host.c_str(), port.c_str(), &hints, &found) != 0) throw refuse();
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);
    for (addrinfo* a = found; a; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // Many learners connecting at once wait in a long queue rather than being turned away.
        if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) {
            m.socket_fd = fd;
            break;
        }
        ::close(fd);
    }
    if (m.socket_fd < 0) throw refuse();
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(m.socket_fd, reinterpret_cast<sockaddr*>(&bound), &len);
    return ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
}

bool HttpServer::serve() {
    Impl& m = *impl_;
    if (m.socket_fd < 0) bind();
    auto handler = [](void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                      const char* upload_data, size_t* upload_data_size, void** state) {
        return static_cast<Impl*>(cls)->on_request(c, url, method, upload_data, upload_data_size, state);
    };
    auto completed = [](void* cls, MHD_Connection* c, void** state, MHD_RequestTerminationCode) {
        static_cast<Impl*>(cls)->on_completed(c, state);
    };
    auto connection = [](void* cls, MHD_Connection*, void**, MHD_ConnectionNotificationCode code) {
        if (code == MHD_CONNECTION_NOTIFY_CLOSED) static_cast<Impl*>(cls)->connection_closed();
    };
    unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL |
                     MHD_USE_NO_LISTEN_SOCKET | MHD_USE_ITC;
    std::vector<MHD_OptionItem> opts{
        // The limit is kept by accept_loop; the library's own (which closes what passes it) lies
        // beyond.
        {MHD_OPTION_CONNECTION_LIMIT, m.options.threads + 16, nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, m.options.idle_timeout_s, nullptr},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(+completed), &m},
        {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(+connection), &m},
    };
    if (tls()) {
        flags |= MHD_USE_TLS;
        opts.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, m.cert_pem.data()});
        opts.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, m.key_pem.data()});
    }
    opts.push_back({MHD_OPTION_END, 0, nullptr});
    {
        std::lock_guard lock(m.mutex);
        if (m.stopping) return true;
        m.daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, +handler, &m, MHD_OPTION_ARRAY, opts.data(),
                                    MHD_OPTION_END);
        if (!m.daemon) return false;
    }
    m.accept_loop();
    MHD_stop_daemon(m.daemon);
    m.daemon = nullptr;
    return true;
}

void HttpServer::stop() {
    Impl& m = *impl_;
    std::lock_guard lock(m.mutex);
    m.stopping = true;
    m.slot_freed.notify_all();
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(m.wake_fd, &one, sizeof one);
}

}  // namespace vorn::server
