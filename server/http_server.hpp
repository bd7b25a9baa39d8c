#pragma once
// The card service over HTTP (or HTTPS with a certificate and key): the three calls of the
// protocol, /healthz and /metrics, JSON error replies with a "detail", a cap on request bodies,
// and one access-log line per request that names the code only by its number, never the code, a
// key or any card text. Each connection has a thread of its own that sleeps until its next
// request arrives and makes the call (waiting for the model) itself.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "server/metrics.hpp"
#include "server/service.hpp"

namespace vorn::server {

struct ListenOptions {
    std::string host = "127.0.0.1";
    int port = 8080;                       // 0: any free port
    std::string tls_cert{};                // both set: HTTPS
    std::string tls_key{};
    std::size_t max_body = 12u << 20;      // bytes, images included
    int threads = 64;                      // connections served at once; more wait to be taken
    int idle_timeout_s = 15;               // silence a connection is given, between requests or
                                           // in one; a call waiting for the model is not silence
    bool access_log = true;
};

class HttpServer {
public:
    HttpServer(Service& service, Metrics& metrics, ListenOptions options);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds the socket; returns the port (raises vorn::Error kind "ListenError" when it cannot).
    int bind();
    // Serves until stop(); returns false when serving failed.
    bool serve();
    void stop();
    bool tls() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vorn::server
