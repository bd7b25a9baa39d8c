#include "support/stub_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace vorn::test {

StubServer::StubServer(size_t threads) {
    if (threads > 0) server_.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    // A client that keeps its connection open holds the server's stop no longer than this.
    server_.set_keep_alive_timeout(1);
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
        Recorded r{req.method, req.path, req.headers, req.body, req.remote_port};
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(r);
        }
        Reply reply = next(r);
        if (reply.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(reply.delay_ms));
        res.status = reply.status;
        for (const auto& [name, value] : reply.headers) res.set_header(name, value);
        if (reply.cut_after) {
            const size_t cut = std::min(*reply.cut_after, reply.body.size());
            res.set_content_provider(reply.body.size(), reply.content_type,
                                     [body = reply.body, cut](size_t offset, size_t length, httplib::DataSink& sink) {
                                         if (offset >= cut) return false;  // closes the connection
                                         sink.write(body.data() + offset, std::min(length, cut - offset));
                                         return true;
                                     });
            return;
        }
        res.set_content(reply.body, reply.content_type.c_str());
    };
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    server_.Put(".*", handler);
    server_.Delete(".*", handler);
    // The library listens with a queue of 5 connections: when more come at once (a load test's
    // learners), the rest are dropped and tried again only a second or more later. The listening
    // socket is given a long queue once it is bound.
    int listening = -1;
    server_.set_socket_options([&listening](socket_t s) {
        httplib::default_socket_options(s);
        listening = s;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("stub server: cannot bind to 127.0.0.1");
    server_.set_socket_options(httplib::default_socket_options);  // `listening` goes out of scope
    if (listening < 0 || ::listen(listening, SOMAXCONN) != 0)
        throw std::runtime_error("stub server: cannot lengthen its queue of connections");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 500 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

StubServer::~StubServer() {
    // stop() makes listen_after_bind return; the join must follow, as destroying a joinable thread
    // ends the program.
    server_.stop();
    if (thread_.joinable()) thread_.join();
}

std::string StubServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void StubServer::reply(Reply r) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(r));
}

void StubServer::reply(int status, std::string body, std::string content_type) {
    reply(Reply{status, std::move(body), std::move(content_type)});
}

void StubServer::respond(std::function<Reply(const Recorded&)> fn) {
    std::lock_guard lock(mutex_);
    fn_ = std::move(fn);
}

// A set function wins and leaves the queue untouched. Otherwise queued replies A and B answer four
// requests as A, B, B, B, and with nothing ever queued the answer is 200 with "{}".
Reply StubServer::next(const Recorded& r) {
    std::function<Reply(const Recorded&)> fn;
    {
        std::lock_guard lock(mutex_);
        fn = fn_;
        if (!fn) {
            if (!queue_.empty()) {
                last_ = queue_.front();
                queue_.pop_front();
            }
            return last_;
        }
    }
    // Called on a copy outside the lock, so the function may use requests() or reply() without
    // deadlock and may run for several requests at once.
    return fn(r);
}

std::vector<Recorded> StubServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

int closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("closed_port: socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free one, which getsockname then reads back.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("closed_port: bind");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace vorn::test
