// The real program `tavrin` driven as a learner drives it: global shortcuts and typing with
// xdotool on the test X server, a region dragged over a window that shows a known figure, an image
// on the clipboard with xclip, the menu opened by a second start and walked with the keyboard. The
// AI back end is an in-process stand-in for the hosted service on 127.0.0.1. Every wait is on a
// condition: a request reaching the stand-in, a window appearing, a line in the card file.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "platform/main_loop.hpp"
#include "support/anki_connect_stand_in.hpp"
#include "support/apkg_reader.hpp"
#include "support/stub_server.hpp"
#include "support/study_book.hpp"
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

namespace {

const fs::path TAVRIN = fs::path(VORN_BINARY_DIR) / "app" / "tavrin";

std::string shell(const std::string& cmd) {
    std::string out;
    if (FILE* f = popen(cmd.c_str(), "r")) {
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        pclose(f);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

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

class TavrinE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the X server of scripts/with-services.sh";
        ASSERT_TRUE(fs::is_regular_file(TAVRIN)) << TAVRIN;
        dir_ = vorn::make_private_temp_dir("tavrin-e2e-");
        home_ = dir_ / "home";
        fs::create_directories(home_);
        server_.respond([this](const Recorded& r) -> Reply {
            if (r.path == "/v1/me") return {200, R"({"remaining": 150, "allowance": 200, "name": "Test"})"};
            if (r.path == "/v1/labels") return {200, Json{{"labels", labels_}, {"remaining", 149}, {"units", 1}}.dump()};
            return {200, Json{{"generation", generation()}, {"remaining", 149}, {"units", 1}}.dump()};
        });
        Json cfg = {{"provider", "hosted"}, {"hosted_server", server_.url()}, {"onboarded", true}};
        vorn::write_file_atomic(home_ / "config.json", cfg.dump(2));
        gtk_init_check(nullptr, nullptr);
    }
    void TearDown() override {
        stop();
        if (figure_) gtk_widget_destroy(figure_);
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    std::vector<std::string> env() const {
        std::vector<std::string> e;
        for (char** p = environ; *p; ++p) {
            std::string v = *p;
            if (v.rfind("ANKIVORN_HOME=", 0) == 0 || v.rfind("VORN_", 0) == 0) continue;
            e.push_back(v);
        }
        e.push_back("ANKIVORN_HOME=" + home_.string());
        e.push_back("VORN_INVITE_CODE=invite-e2e");
        return e;
    }

    pid_t spawn(const std::vector<std::string>& args, const fs::path& log) {
        std::vector<std::string> e = env();
        pid_t pid = fork();
        if (pid == 0) {
            int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 1);
            dup2(fd, 2);
            std::vector<char*> argv, envp;
            for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            for (auto& v : e) envp.push_back(const_cast<char*>(v.c_str()));
            envp.push_back(nullptr);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        return pid;
    }

    void start() {
        log_ = dir_ / "tavrin.log";
        pid_ = spawn({TAVRIN.string()}, log_);
        ASSERT_TRUE(wait_for([&] { return log().find("[tavrin] ready") != std::string::npos; }, 60)) << log();
    }
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    // A second start of the program with these switches; it hands them over and ends.
    void second_start(const std::vector<std::string>& switches) {
        std::vector<std::string> args = {TAVRIN.string()};
        args.insert(args.end(), switches.begin(), switches.end());
        pid_t pid = spawn(args, dir_ / "second.log");
        int status = 0;
        ASSERT_TRUE(wait_for([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 30));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    std::string log() const {
        std::ifstream f(log_);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }

    std::vector<vorn::Card> cards() const {
        std::vector<vorn::Card> out;
        for (auto& day : fs::directory_iterator(home_ / "sessions")) {
            std::ifstream f(day.path() / "cards.jsonl");
            std::string line;
            while (std::getline(f, line))
                if (!line.empty()) out.push_back(vorn::Card::from_json(line));
        }
        return out;
    }
    size_t card_count() const {
        std::error_code ec;
        if (!fs::is_directory(home_ / "sessions", ec)) return 0;
        return cards().size();
    }
    size_t requests(const std::string& path) const {
        size_t n = 0;
        for (const auto& r : server_.requests()) n += r.path == path;
        return n;
    }

    // The capture window is on screen and has the keyboard.
    void wait_capture_window() {
        ASSERT_TRUE(wait_for([&] { return shell("xdotool getactivewindow getwindowname 2>/dev/null") == "Tavrin"; }, 30))
            << "the capture window did not take the keyboard; active: " << shell("xdotool getactivewindow getwindowname");
    }
    // Presses Enter until `n` more cards are filed. While a request is under way the page ignores
    // Enter, so extra presses before the cards are shown change nothing.
    void accept_until(size_t before, size_t n) {
        ASSERT_TRUE(wait_for(
            [&] {
                if (card_count() >= before + n) return true;
                shell("xdotool key --clearmodifiers Return");
                return wait_for([&] { return card_count() >= before + n; }, 1.0);
            },
            60))
            << log();
        EXPECT_TRUE(wait_for([&] { return shell("xdotool search --onlyvisible --name '^Tavrin$' 2>/dev/null").empty(); }, 10))
            << "the capture window stayed on screen after accepting";
    }
    void key(const std::string& combo) { shell("xdotool key --clearmodifiers " + combo); }

    // A window at a known place showing the figure; returns its top-left corner on the screen.
    std::pair<int, int> show_figure(const fs::path& png) {
        figure_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(figure_), "Figure");
        gtk_container_add(GTK_CONTAINER(figure_), gtk_image_new_from_file(png.c_str()));
        gtk_window_move(GTK_WINDOW(figure_), 60, 60);
        gtk_widget_show_all(figure_);
        int x = 0, y = 0;
        EXPECT_TRUE(wait_for([&] {
            GdkWindow* w = gtk_widget_get_window(figure_);
            if (!w || !gdk_window_is_viewable(w)) return false;
            gdk_window_get_origin(w, &x, &y);
            return !shell("xdotool search --onlyvisible --name '^Figure$' 2>/dev/null").empty();
        }));
        // let it paint
        wait_for([&] { return !gtk_events_pending(); }, 5);
        return {x, y};
    }

    // Drags over the rectangle with the mouse while the selection tool runs. The tool's window
    // appears a moment before it listens, so a drag it missed is made again while it still runs.
    void drag(int x0, int y0, int x1, int y1) {
        auto selecting = [&] { return !shell("xdotool search --class '^slop$' 2>/dev/null").empty(); };
        ASSERT_TRUE(wait_for(selecting, 20)) << "the selection tool did not start";
        // The selection tool reads the pointer on its own schedule: the pointer moves on only once its
        // rectangle (the shape of its window) has begun at the press, and the button goes up only
        // once the rectangle has reached the end point, or it would take a pointer position from
        // the middle of the drag.
        auto drawn_from_start_to = [&](int x, int y) {
            const std::string info = shell("for w in $(xdotool search --class '^slop$' 2>/dev/null); do xwininfo -id $w -shape; done");
            // Lines "  Window shape extents:  WxH+X+Y" (and "Border ...") of each of its windows.
            std::istringstream lines(info);
            for (std::string line; std::getline(lines, line);) {
                const size_t at = line.find("shape extents:");
                int w = 0, h = 0, left = 0, top = 0;
                if (at != std::string::npos &&
                    std::sscanf(line.c_str() + at, "shape extents: %dx%d%d%d", &w, &h, &left, &top) == 4 &&
                    std::abs(left - x0) <= 3 && std::abs(top - y0) <= 3 && left + w >= x && top + h >= y)
                    return true;
            }
            return false;
        };
        for (int attempt = 0; attempt < 5 && selecting(); ++attempt) {
            shell("xdotool mousemove " + std::to_string(x0) + " " + std::to_string(y0) + " mousedown 1");
            wait_for([&] { return drawn_from_start_to(x0, y0); }, 3);
            shell("xdotool mousemove " + std::to_string((x0 + x1) / 2) + " " + std::to_string((y0 + y1) / 2));
            shell("xdotool mousemove " + std::to_string(x1) + " " + std::to_string(y1));
            wait_for([&] { return drawn_from_start_to(x1, y1); }, 3);
            shell("xdotool mouseup 1");
            wait_for([&] { return !selecting(); }, 3);
        }
        ASSERT_FALSE(selecting()) << "the selection tool ignored the drag";
    }

    fs::path dir_, home_, log_;
    vorn::test::StubServer server_;
    Json labels_ = {{"labels", Json::array()}, {"header", "Figure"}, {"back_extra", ""}, {"tags", Json::array()}};
    pid_t pid_ = -1;
    GtkWidget* figure_ = nullptr;
};

TEST_F(TavrinE2E, TextShortcutTypedMaterialAcceptedWithEnter) {
    start();
    // The allowance line asks the service once the capture page is ready.
    EXPECT_TRUE(wait_for([&] { return requests("/v1/me") >= 1; })) << log();
    key("ctrl+alt+t");
    wait_capture_window();
    const std::string material = "The mitral valve lies between the left atrium and the left ventricle.";
    shell("xdotool type --delay 5 '" + material + "'");
    key("Return");
    ASSERT_TRUE(wait_for([&] { return requests("/v1/generate") == 1; })) << log();
    Json body = Json::parse(server_.requests().back().body);
    EXPECT_EQ(body["text"], material);
    EXPECT_EQ(body["kind"], "capture");
    EXPECT_FALSE(body.contains("image_b64"));
    accept_until(0, 2);
    auto stored = cards();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].text, "The {{c1::mitral}} valve has two cusps.");
    EXPECT_EQ(stored[1].answer, "The mitral valve");
    EXPECT_TRUE(stored[0].accepted);
    EXPECT_EQ(stored[0].source.image, "");
}

// A book open in a real viewer at its third page: the text shortcut's window offers cards for its
// pages with that page filled in, and the range runs with its progress in the window.
TEST_F(TavrinE2E, CardsForPagesOfTheBookTheViewerShows) {
    if (shell("command -v zathura").empty()) GTEST_SKIP() << "zathura is not installed (scripts/setup.sh installs it)";
    const fs::path book = dir_ / "book.pdf";
    studybook::write(book, 1200);
    server_.respond([](const Recorded& r) -> Reply {
        if (r.path == "/v1/me") return {200, R"({"remaining": 150, "allowance": 200, "name": "Test"})"};
        return studybook::cards_for(r);
    });
    start();
    // The viewer keeps its settings and the pages it showed in folders of this test.
    const pid_t viewer = spawn({"/usr/bin/env", "XDG_CONFIG_HOME=" + (dir_ / "viewer").string(),
                                "XDG_DATA_HOME=" + (dir_ / "viewer").string(), shell("command -v zathura"), "--page=3",
                                book.string()},
                               dir_ / "zathura.log");
    struct Ender {
        pid_t pid;
        ~Ender() {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    } ender{viewer};
    ASSERT_TRUE(wait_for([&] { return shell("xdotool getactivewindow getwindowname 2>/dev/null").find("book.pdf") != std::string::npos; }, 30))
        << "the viewer did not become the active window";

    key("ctrl+alt+t");
    wait_capture_window();
    ASSERT_TRUE(wait_for([&] { return log().find("[pages] offering cards for pages of book.pdf from page 3") != std::string::npos; }, 10))
        << log();
    // Alt+P opens the form with the page shown filled in; Enter sends it. A press that comes before
    // the window's page has its offer does nothing, and the Enter after it only asks for material
    // (nothing is sent), so the two are pressed again until the run starts.
    ASSERT_TRUE(wait_for(
        [&] {
            key("alt+p");
            key("Return");
            return wait_for([&] { return log().find("[pages] book.pdf: preparing") != std::string::npos; }, 1.0);
        },
        30))
        << log();
    ASSERT_TRUE(wait_for([&] { return card_count() == 1; }, 30)) << log();
    ASSERT_TRUE(wait_for([&] { return log().find("page 3 (p. 1): done, 1 of 1 page done \u00B7 1 of 1 request \u00B7 1 card") != std::string::npos; }, 10))
        << log();
    EXPECT_NE(log().find("page 3 (p. 1): running, 0 of 1 page done"), std::string::npos) << log();
    const std::vector<vorn::Card> filed = cards();
    ASSERT_EQ(filed.size(), 1u);
    EXPECT_TRUE(filed[0].awaiting_review);
    EXPECT_FALSE(filed[0].accepted);
    EXPECT_EQ(filed[0].source.document, "book.pdf");
    EXPECT_EQ(filed[0].source.page_index, 3);
    EXPECT_EQ(filed[0].source.page_label, "1");
    EXPECT_EQ(requests("/v1/generate"), 1u);
}

TEST_F(TavrinE2E, AcceptedCardsGoStraightIntoAnkiWhenAsked) {
    // "Send accepted cards to Anki" is on, and Anki (the stand-in) is running with AnkiConnect.
    vorn::test::AnkiConnectStandIn anki;
    Json cfg = {{"provider", "hosted"}, {"hosted_server", server_.url()}, {"onboarded", true},
                {"anki_connect_url", anki.url()}, {"send_to_anki", true}};
    vorn::write_file_atomic(home_ / "config.json", cfg.dump(2));
    start();
    key("ctrl+alt+t");
    wait_capture_window();
    shell("xdotool type --delay 5 'The mitral valve has two cusps.'");
    key("Return");
    ASSERT_TRUE(wait_for([&] { return requests("/v1/generate") == 1; })) << log();
    accept_until(0, 2);
    ASSERT_TRUE(wait_for([&] { return anki.notes().size() == 2; })) << log();
    // Each card remembers its note: a new version of each line, carrying the note id.
    ASSERT_TRUE(wait_for([&] {
        size_t with_note = 0;
        for (const auto& c : cards()) with_note += c.anki_note_id.has_value();
        return with_note == 2;
    })) << log();
    auto notes = anki.notes();
    EXPECT_EQ(notes[0].model, "Tavrin Cloze");
    EXPECT_EQ(notes[0].field("Text"), "The {{c1::mitral}} valve has two cusps.");
    EXPECT_EQ(notes[0].deck, "Tavrin Inbox");
    EXPECT_EQ(notes[0].tags, std::vector<std::string>{"Cardio"});
    EXPECT_EQ(notes[1].model, "Tavrin Basic");
    EXPECT_EQ(notes[1].field("Back"), "The mitral valve");
    EXPECT_NE(log().find("[anki] Sent to Anki: 2 sent"), std::string::npos) << log();
}

TEST_F(TavrinE2E, RegionDraggedOverAKnownFigure) {
    vorn::media::ensure_vips();
    vorn::GrayImage g(300, 200, 255);
    for (int y = 50; y < 150; ++y)
        for (int x = 50; x < 250; ++x) g.at(x, y) = 0;  // a black block in a white frame
    fs::path png = dir_ / "figure.png";
    vips::VImage::new_from_memory(g.pixels.data(), g.pixels.size(), g.width, g.height, 1, VIPS_FORMAT_UCHAR)
        .pngsave(png.c_str());
    auto [x, y] = show_figure(png);
    start();
    key("ctrl+alt+s");
    drag(x + 40, y + 40, x + 260, y + 160);
    wait_capture_window();
    shell("xdotool type --delay 5 'the block'");
    key("Return");
    ASSERT_TRUE(wait_for([&] { return requests("/v1/generate") == 1; })) << log();
    Json body = Json::parse(server_.requests().back().body);
    EXPECT_EQ(body["hint"], "the block");
    EXPECT_TRUE(body.contains("image_b64"));
    accept_until(0, 2);
    auto stored = cards();
    ASSERT_EQ(stored.size(), 2u);
    ASSERT_FALSE(stored[0].source.image.empty());
    EXPECT_EQ(stored[0].source.image, stored[1].source.image);
    fs::path image = home_ / "sessions" / vorn::today() / stored[0].source.image;
    vips::VImage captured = vips::VImage::new_from_file(image.c_str()).colourspace(VIPS_INTERPRETATION_B_W);
    if (const char* keep = std::getenv("TAVRIN_E2E_KEEP")) fs::copy_file(image, fs::path(keep) / "region.png", fs::copy_options::overwrite_existing);
    // the dragged rectangle, give or take the selection border
    EXPECT_NEAR(captured.width(), 220, 6);
    EXPECT_NEAR(captured.height(), 120, 6);
    // it shows the figure: its black block and its white frame
    EXPECT_LT(captured.min(), 40);
    EXPECT_GT(captured.max(), 200);
    EXPECT_GT(captured.avg(), 40);  // mostly the block, not the whole screen's dark background
    EXPECT_LT(captured.avg(), 200);
}

TEST_F(TavrinE2E, ClipboardImageFromASecondStart) {
    vorn::media::ensure_vips();
    vorn::GrayImage g(120, 80, 200);
    fs::path png = dir_ / "clip.png";
    vips::VImage::new_from_memory(g.pixels.data(), g.pixels.size(), g.width, g.height, 1, VIPS_FORMAT_UCHAR)
        .pngsave(png.c_str());
    start();
    pid_t xclip = spawn({"/usr/bin/xclip", "-selection", "clipboard", "-t", "image/png", "-i", png.string()}, dir_ / "xclip.log");
    ASSERT_TRUE(wait_for([&] { return shell("xclip -selection clipboard -t TARGETS -o 2>/dev/null").find("image/png") != std::string::npos; }));
    second_start({"--clipboard"});
    wait_capture_window();
    key("Return");
    ASSERT_TRUE(wait_for([&] { return requests("/v1/generate") == 1; })) << log();
    accept_until(0, 2);
    fs::path image = home_ / "sessions" / vorn::today() / cards()[0].source.image;
    EXPECT_EQ(vorn::read_file(image), vorn::read_file(png));  // PNG bytes kept as they were
    kill(xclip, SIGTERM);
    waitpid(xclip, nullptr, 0);
}

TEST_F(TavrinE2E, OcclusionPassAndAPlainSecondStart) {
    vorn::media::ensure_vips();
    // Two printed labels; the stand-in lists them with rough boxes.
    vips::VImage ink = vips::VImage::text("Aorta", vips::VImage::option()->set("font", "DejaVu Sans 24")->set("dpi", 72))
                           .embed(40, 40, 400, 200) |
                       vips::VImage::text("Septum", vips::VImage::option()->set("font", "DejaVu Sans 24")->set("dpi", 72))
                           .embed(220, 140, 400, 200);
    fs::path png = dir_ / "labels.png";
    (255 - ink).cast(VIPS_FORMAT_UCHAR).pngsave(png.c_str());
    labels_ = {{"labels", {{{"text", "Aorta"}, {"box", {0.09, 0.18, 0.3, 0.32}}}, {{"text", "Septum"}, {"box", {0.54, 0.68, 0.8, 0.82}}}}},
               {"header", "Heart"}, {"back_extra", "Frontal view"}, {"tags", {"Cardio"}}};
    auto [x, y] = show_figure(png);
    // the capture window preselects the mode last used
    fs::create_directories(home_);
    vorn::write_file_atomic(home_ / "prefs.json", R"({"mode": "image_occlusion"})");
    start();
    key("ctrl+alt+s");
    drag(x + 2, y + 2, x + 398, y + 198);
    wait_capture_window();
    key("Return");
    ASSERT_TRUE(wait_for([&] { return requests("/v1/labels") == 1; })) << log();
    accept_until(0, 1);
    auto stored = cards();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].kind, vorn::CardKind::image_occlusion);
    EXPECT_EQ(stored[0].section_title, "Heart");
    // one mask per listed label at least (placement may split a label it finds in two places)
    ASSERT_GE(stored[0].masks.size(), 2u);
    EXPECT_EQ(stored[0].masks[0].label, "Aorta");
    EXPECT_EQ(stored[0].masks[1].group, 2);

    // A plain second start hands over to the running instance (which opens its menu) and ends.
    second_start({});
    EXPECT_EQ(waitpid(pid_, nullptr, WNOHANG), 0) << "the first instance ended";
}

// The self-check of the export runs the menu's export item inside the real program; the package
// it writes is then opened as Anki opens it.
TEST_F(TavrinE2E, SelfCheckExportWritesAPackageAnkiOpens) {
    log_ = dir_ / "autotest.log";
    std::vector<std::string> args = {TAVRIN.string()};
    auto e = env();
    pid_t pid = fork();
    if (pid == 0) {
        int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        dup2(fd, 2);
        e.push_back("VORN_AUTOTEST=export");
        std::vector<char*> envp;
        for (auto& v : e) envp.push_back(const_cast<char*>(v.c_str()));
        envp.push_back(nullptr);
        char* argv[] = {const_cast<char*>(args[0].c_str()), nullptr};
        execve(argv[0], argv, envp.data());
        _exit(127);
    }
    int status = 0;
    ASSERT_TRUE(wait_for([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 120)) << log();
    ASSERT_EQ(WEXITSTATUS(status), 0) << log();
    EXPECT_NE(log().find("autotest export: ok"), std::string::npos) << log();
    fs::path package = home_ / "sessions" / vorn::today() / ("vorn-" + vorn::today() + ".apkg");
    auto opened = vorn::test::open_package(package);
    vorn::test::expect_anki_shape(opened);
    ASSERT_EQ(opened.notes.size(), 2u);  // the two cards the stand-in wrote
    EXPECT_EQ(opened.notes[0].fields[0], "The {{c1::mitral}} valve has two cusps.");
}

}  // namespace
