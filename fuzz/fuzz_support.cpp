#include "fuzz/fuzz_support.hpp"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "vorn/base/fsutil.hpp"

namespace fs = std::filesystem;

namespace vorn::fuzz {

namespace {

void remove_work_dir();

fs::path make_work_dir() {
    fs::path dir = make_private_temp_dir("vorn-fuzz-");
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "data");
    setenv("ANKIVORN_HOME", (dir / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    std::atexit(remove_work_dir);
    return dir;
}

void remove_work_dir() {
    std::error_code ec;
    fs::remove_all(work_dir(), ec);
}

}  // namespace

const fs::path& work_dir() {
    static const fs::path dir = make_work_dir();
    return dir;
}

fs::path write_input(const std::string& name, const uint8_t* data, size_t size) {
    fs::path p = work_dir() / name;
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    out.close();
    if (!out) throw std::runtime_error("cannot write fuzz input " + p.string());
    return p;
}

int status_from_byte(uint8_t b) {
    static const int statuses[] = {200, 400, 401, 403, 404, 413, 422, 429, 500, 502, 529, 302, 204, 201};
    if (b < 128) return 200;
    return statuses[b % (sizeof statuses / sizeof statuses[0])];
}

struct ReplyServer::Impl {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::mutex mutex;
    int status = 200;
    std::string body;
};

ReplyServer::ReplyServer() : impl_(new Impl) {
    auto handler = [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(impl_->mutex);
        res.status = impl_->status;
        res.set_content(impl_->body, "application/json");
    };
    impl_->server.Get(".*", handler);
    impl_->server.Post(".*", handler);
    impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
    if (impl_->port <= 0) throw std::runtime_error("reply server: cannot bind to 127.0.0.1");
    impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
    impl_->thread.detach();  // serves until the process ends
    while (!impl_->server.is_running()) std::this_thread::yield();
}

ReplyServer& ReplyServer::get() {
    static ReplyServer* server = new ReplyServer;  // lives as long as the process
    return *server;
}

std::string ReplyServer::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void ReplyServer::set(int status, std::string body) {
    std::lock_guard lock(impl_->mutex);
    impl_->status = status;
    impl_->body = std::move(body);
}

}  // namespace vorn::fuzz
