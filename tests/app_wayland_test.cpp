// The real program `tavrin` on a real Wayland compositor (sway, headless), on GDK's Wayland back
// end, driven as a learner drives it: the compositor's own key bindings run `tavrin --text-card`
// and `tavrin --capture-region`, keys come from wtype, a region is dragged with the pointer over a
// window showing a known figure (slurp selects, grim takes the picture), an image is put on the
// clipboard with wl-copy. The AI back end is an in-process stand-in for the hosted service. Every
// wait is on a condition: a window in the compositor's tree, a request at the stand-in, a line in
// the card file.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include <vips/vips8>

#include "platform/main_loop.hpp"
#include "support/stub_server.hpp"
#include "support/wayland/sway_session.hpp"
#include "vorn/base/fsutil.hpp"
#include "vorn/base/json.hpp"
#include "vorn/cards/schema.hpp"
#include "vorn/cards/session.hpp"
#include "vorn/media/vips.hpp"
#include "vorn/occlusion/place.hpp"

extern char** environ;

namespace fs = std::filesystem;
using vorn::Json;
using vorn::test::Recorded;
using vorn::test::Reply;
using vorn::test::SwaySession;

namespace {

const fs::path TAVRIN = fs::path(VORN_BINARY_DIR) / "app" / "tavrin";
constexpr int CAPTURE_WIDTH = 720, CAPTURE_HEIGHT = 520;

bool wait_for(const std::function<bool()>& done, double seconds = 60) {
    return vorn::platform::run_until(done, seconds);
}

Json generation() {
    return {{"cards",
             {{{"kind", "cloze"}, {"section_title", "Heart"}, {"text", "The {{c1::mitral}} valve has two cusps."},
               {"confidence", 0.9}, {"tags", {"Cardio"}}},
              {{"kind", "basic"}, {"section_title", "Heart"}, {"text", "Which valve guards the left AV orifice?"},
               {"answer", "The mitral valve"}, {"confidence", 0.8}, {"tags", Json::array()}}}},
            {"source_summary", "Heart valves"},
            {"hint_addressed", true},
            {"figures", Json::array()}};
}

void write_png(const vorn::GrayImage& g, const fs::path& png) {
    vips::VImage::new_from_memory(const_cast<unsigned char*>(g.pixels.data()), g.pixels.size(), g.width, g.height, 1,
                                  VIPS_FORMAT_UCHAR)
        .pngsave(png.c_str());
}

class TavrinWayland : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (auto tool = SwaySession::missing_tool()) {
            skip_ = "needs " + *tool + " (scripts/setup.sh installs it)";
            return;
        }
        const std::string tavrin = TAVRIN.string();
        try {
            sway_ = std::make_unique<SwaySession>(
                std::vector<std::string>{"default_floating_border normal",
                                         // the figure's window is the figure alone, without a title bar
                                         "for_window [app_id=\"tavrin-test-figure\"] border none",
                                         "bindsym Ctrl+Alt+t exec " + tavrin + " --text-card",
                                         "bindsym Ctrl+Alt+s exec " + tavrin + " --capture-region"},
                std::map<std::string, std::string>{});
        } catch (const std::exception& e) {
            skip_.clear();
            start_failure_ = e.what();
            return;
        }
        // This process shows the figure of the region capture on the same compositor.
        for (const auto& [k, v] : sway_->client_env()) g_setenv(k.c_str(), v.c_str(), TRUE);
        g_set_prgname("tavrin-test-figure");
        gdk_set_allowed_backends("wayland");
        gtk_ok_ = gtk_init_check(nullptr, nullptr);
    }
    static void TearDownTestSuite() {
        sway_.reset();
    }

    void SetUp() override {
        if (!skip_.empty()) GTEST_SKIP() << skip_;
        ASSERT_TRUE(start_failure_.empty()) << start_failure_;
        ASSERT_TRUE(sway_);
        ASSERT_TRUE(fs::is_regular_file(TAVRIN)) << TAVRIN;
        dir_ = vorn::make_private_temp_dir("tavrin-wayland-");
        home_ = dir_ / "home";
        fs::create_directories(home_);
        server_.respond([](const Recorded& r) -> Reply {
            if (r.path == "/v1/me") return {200, R"({"remaining": 150, "allowance": 200, "name": "Test"})"};
            return {200, Json{{"generation", generation()}, {"remaining", 149}, {"units", 1}}.dump()};
        });
        Json cfg = {{"provider", "hosted"}, {"hosted_server", server_.url()}, {"onboarded", true}};
        vorn::write_file_atomic(home_ / "config.json", cfg.dump(2));
        if (const char* shots = std::getenv("TAVRIN_WAYLAND_SHOTS")) shots_ = shots;
    }
    void TearDown() override {
        stop();
        if (figure_) gtk_widget_destroy(figure_);
        figure_ = nullptr;
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    std::map<std::string, std::string> app_env() const {
        return {{"ANKIVORN_HOME", home_.string()}, {"VORN_INVITE_CODE", "invite-wayland"}, {"GDK_BACKEND", "wayland"},
                {"NO_AT_BRIDGE", "1"}};
    }
    void start(std::map<std::string, std::string> extra_env = {}) {
        log_ = dir_ / "tavrin.log";
        std::map<std::string, std::string> env = app_env();
        for (auto& [k, v] : extra_env) env[k] = v;
        pid_ = sway_->spawn({TAVRIN.string()}, log_, env);
        ASSERT_TRUE(wait_for([&] { return log().find("[tavrin] ready") != std::string::npos; }, 60)) << log();
    }
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    std::string log() const {
        std::ifstream f(log_);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    size_t requests(const std::string& path) const {
        size_t n = 0;
        for (const auto& r : server_.requests()) n += r.path == path;
        return n;
    }
    std::vector<vorn::Card> cards() const {
        std::vector<vorn::Card> out;
        std::error_code ec;
        if (!fs::is_directory(home_ / "sessions", ec)) return out;
        for (auto& day : fs::directory_iterator(home_ / "sessions")) {
            std::ifstream f(day.path() / "cards.jsonl");
            std::string line;
            while (std::getline(f, line))
                if (!line.empty()) out.push_back(vorn::Card::from_json(line));
        }
        return out;
    }

    void type(const std::string& text) { sway_->type(text); }
    void key(const std::string& keysym) { sway_->key(keysym); }
    void shortcut(const std::string& key) { sway_->key(key, {"ctrl", "alt"}); }

    // The capture window is on screen, floating at its own size, and has the keyboard.
    Json wait_capture_window() {
        Json w;
        EXPECT_TRUE(wait_for(
            [&] {
                w = sway_->window("tavrin");
                return w.is_object() && w.value("focused", false) && w.value("visible", false);
            },
            30))
            << "the capture window did not take the keyboard; tree: " << sway_->swaymsg({"-t", "get_tree"}) << "\n"
            << log();
        if (!w.is_object()) return w;
        EXPECT_TRUE(SwaySession::floating(w)) << "the capture window was tiled: " << w.dump();
        EXPECT_EQ(w["window_rect"]["width"], CAPTURE_WIDTH) << w.dump();
        EXPECT_EQ(w["window_rect"]["height"], CAPTURE_HEIGHT) << w.dump();
        return w;
    }
    bool capture_window_gone() const { return !sway_->window("tavrin").is_object(); }

    // Presses Enter until `n` more cards are filed (while a request is under way the page ignores
    // Enter, so extra presses before the cards are shown change nothing), then the window closes.
    void accept_until(size_t before, size_t n) {
        ASSERT_TRUE(wait_for(
            [&] {
                if (cards().size() >= before + n) return true;
                key("Return");
                return wait_for([&] { return cards().size() >= before + n; }, 1.0);
            },
            60))
            << log();
        EXPECT_TRUE(wait_for([&] { return capture_window_gone(); }, 10)) << "the capture window stayed after accepting";
    }

    // A floating window of the figure's own size; the figure's top-left corner on the output.
    std::pair<int, int> show_figure(const fs::path& png, int width, int height) {
        EXPECT_TRUE(gtk_ok_) << "GTK did not start on the test compositor";
        figure_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(figure_), "Figure");
        gtk_window_set_decorated(GTK_WINDOW(figure_), FALSE);  // the window's content is the figure alone
        GdkGeometry g{};
        g.min_width = g.max_width = width;
        g.min_height = g.max_height = height;
        gtk_window_set_geometry_hints(GTK_WINDOW(figure_), nullptr, &g,
                                      static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
        GtkWidget* image = gtk_image_new_from_file(png.c_str());
        gtk_container_add(GTK_CONTAINER(figure_), image);
        gtk_widget_show_all(figure_);
        Json w;
        EXPECT_TRUE(wait_for(
            [&] {
                w = sway_->window("tavrin-test-figure");
                return w.is_object() && w.value("visible", false) && w["window_rect"]["width"] == width &&
                       gtk_widget_get_mapped(image);
            },
            20))
            << sway_->swaymsg({"-t", "get_tree"});
        if (!w.is_object()) return {0, 0};
        // The picture is drawn centred in the image's allocation, wherever the window put that.
        GtkAllocation a;
        gtk_widget_get_allocation(image, &a);
        return {w["rect"]["x"].get<int>() + w["window_rect"]["x"].get<int>() + a.x + (a.width - width) / 2,
                w["rect"]["y"].get<int>() + w["window_rect"]["y"].get<int>() + a.y + (a.height - height) / 2};
    }

    // Drags over the rectangle while slurp runs. Its surface appears a moment before it listens,
    // so a drag it missed is made again while it still runs.
    void drag(int x0, int y0, int x1, int y1) {
        ASSERT_TRUE(wait_for([] { return vorn::test::process_running("slurp"); }, 20)) << "slurp did not start\n" << log();
        for (int attempt = 0; attempt < 5 && vorn::test::process_running("slurp"); ++attempt) {
            sway_->pointer_to(x0, y0);
            sway_->pointer_button(true);
            sway_->pointer_to((x0 + x1) / 2, (y0 + y1) / 2);
            sway_->pointer_to(x1, y1);
            sway_->pointer_button(false);
            wait_for([] { return !vorn::test::process_running("slurp"); }, 3);
        }
        ASSERT_FALSE(vorn::test::process_running("slurp")) << "slurp ignored the drag";
    }

    // Pictures of the capture window for the documentation, when TAVRIN_WAYLAND_SHOTS names a
    // folder: the whole output, cut to the window with its title bar.
    void shot(const std::string& name) {
        if (shots_.empty()) return;
        settle_picture();
        Json w = sway_->window("tavrin");
        if (!w.is_object()) return;
        vorn::media::ensure_vips();
        fs::create_directories(shots_);
        fs::path whole = dir_ / "whole.png";
        sway_->grim(whole);
        vips::VImage img = vips::VImage::new_from_file(whole.c_str(), vips::VImage::option()->set("access", "sequential"));
        img.extract_area(w["rect"]["x"].get<int>(), w["rect"]["y"].get<int>() - w["deco_rect"]["height"].get<int>(),
                         w["rect"]["width"].get<int>(), w["rect"]["height"].get<int>() + w["deco_rect"]["height"].get<int>())
            .pngsave((shots_ / name).c_str());
    }
    // For pictures only: waits until the output has changed since the last picture and settled
    // (two pictures in a row alike).
    void settle_picture() {
        if (shots_.empty()) return;
        fs::path now_png = dir_ / "now.png";
        std::error_code ec;
        std::string before = fs::exists(dir_ / "whole.png", ec) ? vorn::read_file(dir_ / "whole.png") : "", last;
        wait_for(
            [&] {
                sway_->grim(now_png);
                std::string now = vorn::read_file(now_png);
                bool settled = now == last && now != before;
                last = now;
                return settled;
            },
            20);
    }

    static inline std::unique_ptr<SwaySession> sway_;
    static inline std::string skip_, start_failure_;
    static inline bool gtk_ok_ = false;
    fs::path dir_, home_, log_, shots_;
    vorn::test::StubServer server_;
    pid_t pid_ = -1;
    GtkWidget* figure_ = nullptr;
};

TEST_F(TavrinWayland, TextShortcutTypedAtOnceAndAcceptedWithEnter) {
    start();
    shortcut("t");
    wait_capture_window();
    // Typed the moment the window has the keyboard: not one key may be lost.
    const std::string material = "The mitral valve lies between the left atrium and the left ventricle.";
    type(material);
    shot("wayland-capture-text.png");
    key("Return");
    ASSERT_TRUE(wait_for([&] { return requests("/v1/generate") == 1; })) << log();
    Json body = Json::parse(server_.requests().back().body);
    EXPECT_EQ(body["text"], material);
    EXPECT_EQ(body["kind"], "capture");
    EXPECT_FALSE(body.contains("image_b64"));
    shot("wayland-capture-cards.png");
    accept_until(0, 2);
    auto stored = cards();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].text, "The {{c1::mitral}} valve has two cusps.");
    EXPECT_EQ(stored[1].answer, "The mitral valve");
    EXPECT_TRUE(stored[0].accepted);
    EXPECT_EQ(log().find("CRITICAL"), std::string::npos) << log();
}

TEST_F(TavrinWayland, EscDiscardsAndTheNextShortcutStartsAfresh) {
    start();
    shortcut("t");
    wait_capture_window();
    type("a draft to throw away");
    key("Escape");
    ASSERT_TRUE(wait_for([&] { return capture_window_gone(); }, 20)) << "Esc left the window on screen";
    EXPECT_EQ(requests("/v1/generate"), 0u);
    EXPECT_TRUE(cards().empty());

    // Shown again for the next shortcut: floating, focused, with an empty text box.
    shortcut("t");
    wait_capture_window();
    type("Second text");
    key("Return");
    ASSERT_TRUE(wait_for([&] { return requests("/v1/generate") == 1; })) << log();
    EXPECT_EQ(Json::parse(server_.requests().back().body)["text"], "Second text");
    key("Escape");
    EXPECT_TRUE(wait_for([&] { return capture_window_gone(); }, 20));
    EXPECT_TRUE(cards().empty());
}

TEST_F(TavrinWayland, RegionDraggedOverAKnownFigure) {
    vorn::media::ensure_vips();
    vorn::GrayImage g(300, 200, 255);
    for (int y = 50; y < 150; ++y)
        for (int x = 50; x < 250; ++x) g.at(x, y) = 0;  // a black block in a white frame
    fs::path png = dir_ / "figure.png";
    write_png(g, png);
    auto [x, y] = show_figure(png, 300, 200);
    start();
    shortcut("s");
    drag(x + 40, y + 40, x + 260, y + 160);
    wait_capture_window();
    type("the block");
    shot("wayland-capture-region.png");
    key("Return");
    ASSERT_TRUE(wait_for([&] { return requests("/v1/generate") == 1; })) << log();
    Json body = Json::parse(server_.requests().back().body);
    EXPECT_EQ(body["hint"], "the block");
    EXPECT_TRUE(body.contains("image_b64"));
    accept_until(0, 2);
    auto stored = cards();
    ASSERT_EQ(stored.size(), 2u);
    ASSERT_FALSE(stored[0].source.image.empty());
    // The capture context comes from the compositor: the window that had the focus.
    EXPECT_EQ(stored[0].source.app, "tavrin-test-figure");
    EXPECT_EQ(stored[0].source.document, "Figure");
    fs::path image = home_ / "sessions" / vorn::today() / stored[0].source.image;
    vips::VImage captured = vips::VImage::new_from_file(image.c_str()).colourspace(VIPS_INTERPRETATION_B_W);
    // the dragged rectangle
    EXPECT_NEAR(captured.width(), 220, 3);
    EXPECT_NEAR(captured.height(), 120, 3);
    // it shows the figure where it was dragged: the black block inside a white frame on all four sides
    const int w = captured.width(), h = captured.height();
    EXPECT_LT(captured.extract_area(w / 4, h / 4, w / 2, h / 2).avg(), 20);
    EXPECT_GT(captured.extract_area(0, 0, w, 4).avg(), 230) << "top edge";
    EXPECT_GT(captured.extract_area(0, h - 4, w, 4).avg(), 230) << "bottom edge";
    EXPECT_GT(captured.extract_area(0, 0, 4, h).avg(), 230) << "left edge";
    EXPECT_GT(captured.extract_area(w - 4, 0, 4, h).avg(), 230) << "right edge";
}

TEST_F(TavrinWayland, ClipboardImageFromWlCopy) {
    vorn::media::ensure_vips();
    vorn::GrayImage g(120, 80, 200);
    fs::path png = dir_ / "clip.png";
    write_png(g, png);
    start();
    // wl-copy serves the clipboard until another program takes it over.
    pid_t copy = sway_->spawn({"sh", "-c", "exec wl-copy --foreground --type image/png < \"$0\"", png.string()},
                              dir_ / "wl-copy.log");
    ASSERT_TRUE(wait_for([&] { return sway_->output({"wl-paste", "--list-types"}).find("image/png") != std::string::npos; }, 20));
    pid_t second = sway_->spawn({TAVRIN.string(), "--clipboard"}, dir_ / "second.log", app_env());
    int status = 0;
    ASSERT_TRUE(wait_for([&] { return waitpid(second, &status, WNOHANG) == second; }, 30));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    wait_capture_window();
    key("Return");
    ASSERT_TRUE(wait_for([&] { return requests("/v1/generate") == 1; })) << log();
    accept_until(0, 2);
    fs::path image = home_ / "sessions" / vorn::today() / cards()[0].source.image;
    EXPECT_EQ(vorn::read_file(image), vorn::read_file(png));  // PNG bytes kept as they were
    kill(-copy, SIGTERM);
    kill(copy, SIGTERM);
    waitpid(copy, nullptr, 0);
}

// What the desktop starts is the launcher `tavrin`: with no instance running it becomes the program
// (the same process, known to the compositor as "tavrin"), which takes its switch at once; with
// one running it hands the switch over on GIO alone and ends, and the window it asked for opens
// with the keyboard. It loads nothing of the toolkit, the web engine or the core.
TEST_F(TavrinWayland, TheLauncherStartsTheProgramOrHandsItsSwitchOver) {
    const std::string libraries = sway_->output({"ldd", TAVRIN.string()});
    ASSERT_NE(libraries.find("libgio-2.0"), std::string::npos) << libraries;
    for (const char* heavy : {"libgtk-3", "libgdk-3", "libwebkit2gtk", "libvips", "libtesseract", "libcurl", "libstdc++"})
        EXPECT_EQ(libraries.find(heavy), std::string::npos) << heavy << " in\n" << libraries;

    // No instance: a shortcut's command starts the program, which opens the capture window.
    log_ = dir_ / "tavrin.log";
    pid_ = sway_->spawn({TAVRIN.string(), "--text-card"}, log_, app_env());
    wait_capture_window();
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid_) + "/exe").filename(), "tavrin-full");
    type("First start");
    key("Escape");
    ASSERT_TRUE(wait_for([&] { return capture_window_gone(); }, 20)) << log();

    // Running: the launcher hands the switch over and ends; the window opens with the keyboard
    // and takes what is typed at once.
    for (int round = 0; round < 3; ++round) {
        pid_t second = sway_->spawn({TAVRIN.string(), "--text-card"}, dir_ / "second.log", app_env());
        int status = 0;
        ASSERT_TRUE(wait_for([&] { return waitpid(second, &status, WNOHANG) == second; }, 30));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << vorn::read_file(dir_ / "second.log");
        wait_capture_window();
        type("Handed over " + std::to_string(round));
        key("Return");
        ASSERT_TRUE(wait_for([&] { return requests("/v1/generate") == static_cast<size_t>(round + 1); })) << log();
        EXPECT_EQ(Json::parse(server_.requests().back().body)["text"], "Handed over " + std::to_string(round));
        key("Escape");
        ASSERT_TRUE(wait_for([&] { return capture_window_gone(); }, 20)) << log();
    }
    EXPECT_EQ(vorn::read_file(dir_ / "second.log"), "");
    EXPECT_EQ(waitpid(pid_, nullptr, WNOHANG), 0) << "the instance ended";
    EXPECT_EQ(log().find("[tavrin] ready"), log().rfind("[tavrin] ready")) << "a second instance started\n" << log();
}

// The setup guide on a compositor that lets no program take shortcuts: a floating window of its
// own size, and the lines for sway's configuration (also written to the log).
TEST_F(TavrinWayland, SetupGuideFloatsAndGivesTheSwayLines) {
    Json cfg = {{"provider", "hosted"}, {"hosted_server", server_.url()}};
    vorn::write_file_atomic(home_ / "config.json", cfg.dump(2));
    // Installed as the learner has it: `tavrin` on the PATH, which the lines then name.
    const char* path = std::getenv("PATH");
    start({{"PATH", TAVRIN.parent_path().string() + ":" + (path ? path : "/usr/bin:/bin")}});
    Json w;
    ASSERT_TRUE(wait_for(
        [&] {
            w = sway_->window("tavrin");
            return w.is_object() && w.value("name", "") == "Welcome to Tavrin" && w.value("focused", false);
        },
        30))
        << sway_->swaymsg({"-t", "get_tree"});
    EXPECT_TRUE(SwaySession::floating(w)) << w.dump();
    EXPECT_EQ(w["window_rect"]["width"], 620);
    EXPECT_EQ(w["window_rect"]["height"], 580);
    EXPECT_NE(log().find("bindsym Ctrl+Alt+s exec tavrin --capture-region\n"), std::string::npos) << log();
    EXPECT_NE(log().find("bindsym Ctrl+Alt+t exec tavrin --text-card\n"), std::string::npos) << log();
    if (!shots_.empty()) {
        // down to the shortcuts, with the wheel over the guide
        sway_->pointer_to(w["rect"]["x"].get<int>() + 300, w["rect"]["y"].get<int>() + 300);
        sway_->pointer_wheel(10);
        shot("wayland-welcome.png");
    }
    // Esc closes the guide.
    key("Escape");
    EXPECT_TRUE(wait_for([&] { return capture_window_gone(); }, 20));
}

// Without a status area, the launcher's actions of the desktop entry give the same entries: each
// action's command, run as the launcher runs it, opens its window, floating at its own size.
TEST_F(TavrinWayland, DesktopEntryActionsOpenTheirWindows) {
    std::ifstream entry(fs::path(VORN_SOURCE_DIR) / "app" / "data" / "tavrin.desktop");
    std::map<std::string, std::string> exec;  // action name -> switch
    std::string line, name;
    while (std::getline(entry, line)) {
        if (line.rfind("Name=", 0) == 0) name = line.substr(5);
        if (line.rfind("Exec=tavrin --", 0) == 0) exec[name] = line.substr(std::string("Exec=tavrin ").size());
    }
    ASSERT_EQ(exec.size(), 4u) << "Capture a region, Text-only card, Today's cards, Settings";
    EXPECT_EQ(exec["Capture a region"], "--capture-region");

    const struct {
        const char* action;
        const char* title;
        int width, height;
        const char* picture;
    } windows[] = {{"Text-only card", "Tavrin", CAPTURE_WIDTH, CAPTURE_HEIGHT, nullptr},
                   {"Today's cards", "Today's cards", 760, 600, nullptr},
                   {"Settings", "Tavrin Settings", 640, 640, "wayland-settings.png"}};
    start();
    for (const auto& w : windows) {
        ASSERT_TRUE(exec.count(w.action)) << w.action;
        pid_t second = sway_->spawn({TAVRIN.string(), exec[w.action]}, dir_ / "second.log", app_env());
        int status = 0;
        ASSERT_TRUE(wait_for([&] { return waitpid(second, &status, WNOHANG) == second; }, 30));
        Json win;
        ASSERT_TRUE(wait_for(
            [&] {
                win = sway_->window("tavrin");
                return win.is_object() && win.value("name", "") == w.title && win.value("focused", false);
            },
            30))
            << w.action << "\n" << sway_->swaymsg({"-t", "get_tree"});
        EXPECT_TRUE(SwaySession::floating(win)) << w.action;
        EXPECT_EQ(win["window_rect"]["width"], w.width) << w.action;
        EXPECT_EQ(win["window_rect"]["height"], w.height) << w.action;
        if (w.picture) shot(w.picture);
        key("Escape");
        ASSERT_TRUE(wait_for([&] { return capture_window_gone(); }, 20)) << w.action << " stayed open after Esc";
    }
}

}  // namespace
