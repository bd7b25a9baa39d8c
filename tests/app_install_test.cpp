// The installed tree and the Debian package: `cmake --install` into a staging folder, the tree
// copied elsewhere and run from there (its programs must read the data found beside them, not the
// source tree), and scripts/package.sh building a package whose file list and dependencies are
// checked without installing anything.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/apkg_reader.hpp"
#include "support/gray_images.hpp"
#include "support/stub_server.hpp"
#include "vorn/ai/generate.hpp"
#include "vorn/base/fsutil.hpp"
#include "vorn/base/json.hpp"
#include "vorn/base/unicode.hpp"
#include "vorn/cards/schema.hpp"
#include "vorn/cards/session.hpp"
#include "vorn/settings/config.hpp"
#include "vorn/settings/credentials.hpp"

extern char** environ;

namespace fs = std::filesystem;
using vorn::Json;
using vorn::test::StubServer;

namespace {

struct Result {
    int status = -1;
    std::string out, err;
};

// Runs `argv` in `cwd` with the test's environment changed by `env` (an empty value unsets).
Result run(const std::vector<std::string>& args, const fs::path& cwd, const std::map<std::string, std::string>& env = {}) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) {
        if (v.empty())
            vars.erase(k);
        else
            vars[k] = v;
    }
    std::vector<std::string> envs;
    for (const auto& [k, v] : vars) envs.push_back(k + "=" + v);
    std::vector<char*> envp, argv;
    for (auto& s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> all = args;
    for (auto& s : all) argv.push_back(s.data());
    argv.push_back(nullptr);
    fs::path dir = vorn::make_private_temp_dir("tavrin-run-");
    fs::path out = dir / "stdout", err = dir / "stderr";
    pid_t pid = fork();
    if (pid == 0) {
        int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int n = ::open("/dev/null", O_RDONLY);
        if (o < 0 || e < 0 || n < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0 || dup2(n, 0) < 0 || chdir(cwd.c_str()) != 0)
            _exit(127);
        execvpe(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    Result r;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = vorn::read_file(out);
    r.err = vorn::read_file(err);
    fs::remove_all(dir);
    return r;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

// The files every installation holds, relative to the prefix.
std::vector<std::string> expected_files() {
    std::vector<std::string> files = {"bin/vorn", "bin/vorn-full", "bin/vorn-pdf", "share/tavrin/data/styleguide.md",
                                      "share/tavrin/data/io_notetype.json", "share/applications/tavrin.desktop",
                                      "share/icons/hicolor/scalable/apps/tavrin.svg", "share/tavrin/icons/tavrin.svg"};
    if (TAVRIN_WITH_APP) {
        files.push_back("bin/tavrin");       // the launcher the desktop starts
        files.push_back("bin/tavrin-full");  // the program it becomes
    }
    if (TAVRIN_WITH_PAGES)
        for (const char* page : {"panel.html", "settings.html", "welcome.html", "review.html"})
            files.push_back(std::string("share/tavrin/pages/") + page);
    return files;
}

const char* GENERATION = R"({"cards": [{"kind": "cloze", "section_title": "Renal", "text": "{{c1::ATN}} is common.", "confidence": 0.9}],
 "source_summary": "AKI", "hint_addressed": true})";

class AppInstall : public ::testing::Test {
protected:
    void SetUp() override {
        dir = vorn::make_private_temp_dir("tavrin-install-test-");
        home = dir / "home";
        fs::create_directories(home);
    }
    void TearDown() override { fs::remove_all(dir); }

    // `cmake --install` of the test's own build folder into `stage` with the prefix /usr.
    fs::path install(const fs::path& stage) {
        Result r = run({TAVRIN_CMAKE, "--install", VORN_BINARY_DIR, "--prefix", "/usr"}, dir, {{"DESTDIR", stage.string()}});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return stage / "usr";
    }

    fs::path dir, home;
};

TEST_F(AppInstall, AnInstalledTreeFindsItsDataWhereverItIsCopied) {
    const fs::path prefix = install(dir / "stage");
    for (const auto& f : expected_files()) EXPECT_TRUE(fs::is_regular_file(prefix / f)) << f;
    const std::string entry = vorn::read_file(prefix / "share/applications/tavrin.desktop");
    EXPECT_NE(entry.find("\nExec=tavrin\n"), std::string::npos);
    EXPECT_NE(entry.find("\nIcon=tavrin\n"), std::string::npos);
    EXPECT_NE(vorn::read_file(prefix / "share/icons/hicolor/scalable/apps/tavrin.svg").find("<svg"), std::string::npos);

    // Move the installation somewhere else and mark its data, so that only data read from the
    // moved tree can show the marks.
    const fs::path moved = dir / "elsewhere" / "tavrin";
    fs::create_directories(moved.parent_path());
    fs::copy(prefix, moved, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::remove_all(dir / "stage");
    const fs::path data = moved / "share/tavrin/data";
    const std::string guide_mark = "Moved-install style mark 7f3a.";
    vorn::write_file_atomic(data / "styleguide.md", vorn::read_file(data / "styleguide.md") + "\n" + guide_mark + "\n");
    Json notetype = vorn::read_json_file(data / "io_notetype.json");
    const std::string css_mark = "/* moved-install-css-mark */";
    notetype["css"] = notetype["css"].get<std::string>() + css_mark;
    vorn::write_file_atomic(data / "io_notetype.json", notetype.dump());

    const fs::path work = dir / "work";
    fs::create_directories(work);
    setenv("ANKIVORN_HOME", home.c_str(), 1);
    Json cfg = vorn::DEFAULT_CONFIG();
    cfg["provider"] = "anthropic";
    vorn::save_config(cfg);

    // Generation reads the style guide into the model's instructions.
    StubServer anthropic;
    Json reply = {{"id", "msg_1"}, {"type", "message"}, {"role", "assistant"}, {"model", "claude-test"},
                  {"content", Json::array({Json{{"type", "text"}, {"text", GENERATION}}})},
                  {"stop_reason", "end_turn"}, {"usage", {{"input_tokens", 1}, {"output_tokens", 2}}}};
    anthropic.reply(200, reply.dump());
    const std::map<std::string, std::string> env = {{"ANKIVORN_HOME", home.string()},
                                                    {"ANTHROPIC_API_KEY", "sk-ant-install-test"},
                                                    {"ANTHROPIC_BASE_URL", anthropic.url()},
                                                    {"ANTHROPIC_WORKSPACE_ID", ""},
                                                    {"PATH", "/usr/bin:/bin"}};
    Result gen = run({(moved / "bin/vorn").string(), "gen", "--text", "Acute kidney injury"}, work, env);
    ASSERT_EQ(gen.status, 0) << gen.out << gen.err;
    ASSERT_EQ(anthropic.requests().size(), 1u);
    EXPECT_NE(anthropic.requests()[0].body.find(guide_mark), std::string::npos);

    // The export writes the stock occlusion note type from the moved data.
    vorn::Session day("2025-01-02");
    fs::path png = dir / "figure.png";
    {
        vorn::GrayImage g(60, 40);
        vorn::testing::write_png(g, png);
    }
    vorn::Card io;
    io.id = "0123456789abcdef";
    io.kind = vorn::CardKind::image_occlusion;
    io.mode = vorn::CaptureMode::image_occlusion;
    io.text = "[image occlusion]";
    io.masks = {vorn::Mask::from_json(Json{{"left", 0.1}, {"top", 0.1}, {"width", 0.3}, {"height", 0.2}, {"label", "A"}, {"group", 1}}, 1)};
    io.source.image = day.store_image(png, io.id);
    day.add(io);
    const fs::path apkg = dir / "out.apkg";
    Result exp = run({(moved / "bin/vorn").string(), "export", "--day", "2025-01-02", "--out", apkg.string()}, work, env);
    ASSERT_EQ(exp.status, 0) << exp.out << exp.err;
    auto package = vorn::test::open_package(apkg);
    bool marked = false;
    for (const auto& [id, model] : package.models.items())
        if (model.value("css", "").find(css_mark) != std::string::npos) marked = true;
    EXPECT_TRUE(marked) << "the exported occlusion note type does not come from the moved data";

    // Without its style guide the moved tree does not fall back to the source tree.
    fs::remove(data / "styleguide.md");
    Result missing = run({(moved / "bin/vorn").string(), "gen", "--text", "Acute kidney injury"}, work, env);
    EXPECT_NE(missing.status, 0);
    EXPECT_NE(missing.err.find(std::string(vorn::STYLEGUIDE_MISSING)), std::string::npos) << missing.err;
    EXPECT_EQ(anthropic.requests().size(), 1u);
    unsetenv("ANKIVORN_HOME");
}

TEST_F(AppInstall, TheDebianPackageListsItsFilesAndDependencies) {
    const fs::path out = dir / "debs";
    Result r = run({std::string(TAVRIN_SOURCE_DIR) + "/scripts/package.sh", "--no-build", VORN_BINARY_DIR, out.string()},
                   TAVRIN_SOURCE_DIR, {{"TAVRIN_DEB_COMPRESSION", "none"}});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> printed = lines_of(r.out);
    ASSERT_EQ(printed.size(), 1u) << r.out;
    const fs::path deb = printed[0];
    ASSERT_EQ(deb.parent_path(), out);
    ASSERT_TRUE(fs::is_regular_file(deb));

    Result fields = run({"dpkg-deb", "--field", deb.string(), "Package", "Version", "Architecture", "Depends", "Recommends"}, dir);
    ASSERT_EQ(fields.status, 0) << fields.err;
    std::map<std::string, std::string> f;
    for (const auto& line : lines_of(fields.out)) {
        auto colon = line.find(": ");
        if (colon != std::string::npos) f[line.substr(0, colon)] = line.substr(colon + 2);
    }
    EXPECT_EQ(f["Package"], "tavrin");
    EXPECT_EQ(deb.filename().string(), "tavrin_" + f["Version"] + "_" + f["Architecture"] + ".deb");

    // Every dependency is a Debian package of this system; the libraries the programs load and
    // the tools the application runs are among them.
    std::set<std::string> depends;
    std::stringstream list(f["Depends"]);
    for (std::string item; std::getline(list, item, ',');) {
        std::string name = vorn::uni::trim(item);
        name = name.substr(0, name.find_first_of(" (|"));
        depends.insert(name);
        Result known = run({"dpkg-query", "-W", "-f=${Status}", name}, dir);
        EXPECT_NE(known.out.find("installed"), std::string::npos) << name << " is not a Debian package here";
    }
    std::vector<std::string> needed = {"libc6", "libcurl4", "libsqlite3-0", "libzip4", "libsecret-1-0", "libvips42",
                                       "tesseract-ocr-eng", "maim", "slop", "xclip"};
    if (TAVRIN_WITH_APP)
        for (const char* p : {"libgtk-3-0", "libwebkit2gtk-4.1-0"}) needed.push_back(p);
    for (const auto& p : needed) EXPECT_TRUE(depends.count(p)) << p << " missing from " << f["Depends"];
    // The Wayland tools are recommended: region capture with grim and slurp, the clipboard with
    // wl-clipboard (desktops without them use the desktop portal and GTK).
    EXPECT_EQ(f["Recommends"], "grim, slurp, wl-clipboard");

    // The file list is the installation's, under /usr.
    Result contents = run({"dpkg-deb", "--contents", deb.string()}, dir);
    ASSERT_EQ(contents.status, 0) << contents.err;
    std::set<std::string> paths;
    for (const auto& line : lines_of(contents.out)) {
        auto dot = line.find(" ./");
        if (dot != std::string::npos && dot + 3 < line.size()) paths.insert(line.substr(dot + 3));
        EXPECT_NE(line.find("root/root"), std::string::npos) << line;
    }
    for (const auto& file : expected_files()) EXPECT_TRUE(paths.count("usr/" + file)) << file;
    for (const auto& p : paths) EXPECT_EQ(p.rfind("usr/", 0), 0u) << p;
}

}  // namespace
