// The active window as Hyprland tells it over its request socket, against a stand-in of that
// socket (sway and i3 IPC are read from a real sway in app_wayland_test).
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "support/scoped_env.hpp"
#include "vorn/base/desktop_context.hpp"
#include "vorn/base/fsutil.hpp"

namespace fs = std::filesystem;

namespace {

// Answers one request on Hyprland's socket with `reply`, as Hyprland does: reads the request,
// writes the answer, closes.
class HyprlandStandIn {
public:
    HyprlandStandIn(const fs::path& socket, std::string reply) : reply_(std::move(reply)) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fd_, 4), 0);
        thread_ = std::thread([this] {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            char buf[256];
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            request_ = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
            ssize_t sent = ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
            (void)sent;
            ::close(c);
        });
    }
    ~HyprlandStandIn() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        if (thread_.joinable()) thread_.join();
    }
    // The request it was sent, once it has answered.
    const std::string& request() {
        if (thread_.joinable()) thread_.join();
        return request_;
    }

private:
    int fd_ = -1;
    std::string reply_, request_;
    std::thread thread_;
};

TEST(CompositorContext, HyprlandsActiveWindow) {
    fs::path runtime = vorn::make_private_temp_dir("hypr-runtime-");
    fs::create_directories(runtime / "hypr" / "abc123");
    vorn::test::ScopedEnv sway("SWAYSOCK", std::nullopt), i3("I3SOCK", std::nullopt), display("DISPLAY", std::nullopt);
    vorn::test::ScopedEnv instance("HYPRLAND_INSTANCE_SIGNATURE", "abc123");
    vorn::test::ScopedEnv run("XDG_RUNTIME_DIR", runtime.string());
    vorn::ActiveWindow w;
    {
        HyprlandStandIn hypr(runtime / "hypr" / "abc123" / ".socket.sock",
                             R"({"class": "org.pwmt.zathura", "initialClass": "zathura", "title": "book.pdf \u2013 Page 21 of 896", "pid": 4242})");
        w = vorn::active_window();
        EXPECT_EQ(hypr.request(), "j/activewindow");
    }
    EXPECT_EQ(w.app, "org.pwmt.zathura");
    EXPECT_EQ(w.instance, "zathura");
    EXPECT_EQ(w.title, "book.pdf \u2013 Page 21 of 896");
    EXPECT_EQ(w.pid, 4242);

    // No compositor answers: the empty record, at once.
    vorn::ActiveWindow none = vorn::active_window(std::chrono::milliseconds(300));
    EXPECT_TRUE(none.app.empty() && none.title.empty());
    EXPECT_FALSE(vorn::compositor_tells_active_window(std::chrono::milliseconds(300)));
    fs::remove_all(runtime);
}

}  // namespace
