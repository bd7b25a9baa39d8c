#pragma once
// An in-process HTTP server on 127.0.0.1 standing in for a remote service: it records every
// request it receives and answers each one with a reply chosen by the test.

#include <httplib.h>

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vorn::test {

struct Recorded {
    std::string method;
    std::string path;
    httplib::Headers headers;  // case-insensitive names
    std::string body;
    int remote_port = 0;  // the client's end of the connection

    bool has_header(const std::string& name) const { return headers.find(name) != headers.end(); }
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    int delay_ms = 0;
    // When set, the reply announces its whole body but the connection is closed after this many
    // bytes of it, as when a reply is cut off on the way.
    std::optional<size_t> cut_after{};
    // Further headers of the reply, such as Retry-After.
    std::vector<std::pair<std::string, std::string>> headers{};
};

class StubServer {
public:
    // `threads`: requests answered at once (0: the library's default, a handful); a test that
    // keeps many requests waiting needs more.
    explicit StubServer(size_t threads = 0);
    ~StubServer();
    StubServer(const StubServer&) = delete;
    StubServer& operator=(const StubServer&) = delete;

    // "http://127.0.0.1:{port}".
    std::string url() const;
    int port() const { return port_; }

    // Replies are used in order; when the queue is empty the last one is repeated.
    void reply(Reply r);
    void reply(int status, std::string body, std::string content_type = "application/json");
    // A function deciding every reply (overrides the queue).
    void respond(std::function<Reply(const Recorded&)> fn);

    std::vector<Recorded> requests() const;

private:
    Reply next(const Recorded& r);

    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::vector<Recorded> requests_;
    std::deque<Reply> queue_;
    Reply last_{200, "{}"};
    std::function<Reply(const Recorded&)> fn_;
};

// A port on 127.0.0.1 where nothing listens (bound once, then released).
int closed_port();

}  // namespace vorn::test
