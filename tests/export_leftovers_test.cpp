// What an export that was killed half way leaves behind (a half-written package beside the package,
// half-copied staged media) is removed by the next export, and nothing else is.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "support/apkg_reader.hpp"
#include "support/run_program.hpp"
#include "vorn/anki/export.hpp"
#include "vorn/base/fsutil.hpp"
#include "vorn/cards/schema.hpp"
#include "vorn/settings/config.hpp"

namespace fs = std::filesystem;
using namespace vorn;

extern char** environ;

namespace {

const std::string DAY = "2025-03-14";

std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen() & 0xff);
    return out;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

std::string card_line(const std::string& id, const std::string& image) {
    Card c;
    c.id = id;
    c.kind = CardKind::basic;
    c.text = "Question " + id;
    c.answer = "Answer";
    c.source.image = image;
    return c.to_json();
}

class ExportLeftovers : public ::testing::Test {
protected:
    void SetUp() override {
        dir = make_private_temp_dir("vorn-export-leftovers-");
        home = dir / "home";
        session = home / "sessions" / DAY;
        fs::create_directories(session / "media");
    }
    void TearDown() override { fs::remove_all(dir); }

    // `vorn export` of the day, killed by the system as soon as it writes past `max_file_bytes`
    // into any one file (as a full disk or a crash would stop it half way).
    int export_killed_at(rlim_t max_file_bytes) {
        pid_t pid = ::fork();
        if (pid == 0) {
            struct rlimit lim {max_file_bytes, max_file_bytes};
            ::setrlimit(RLIMIT_FSIZE, &lim);
            struct rlimit no_core {0, 0};
            ::setrlimit(RLIMIT_CORE, &no_core);
            ::signal(SIGXFSZ, SIG_DFL);
            ::setenv("ANKIVORN_HOME", home.c_str(), 1);
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            std::string exe = test::vorn_program().string();
            std::string a1 = "export", a2 = "--day", a3 = DAY;
            char* argv[] = {exe.data(), a1.data(), a2.data(), a3.data(), nullptr};
            ::execve(argv[0], argv, environ);
            ::_exit(127);
        }
        int st = 0;
        ::waitpid(pid, &st, 0);
        return WIFSIGNALED(st) ? WTERMSIG(st) : 0;
    }
    test::ProgramResult vorn_export() {
        return test::run_program(test::vorn_program(), {"export", "--day", DAY}, dir,
                                 {{"ANKIVORN_HOME", home.string()}});
    }
    fs::path package() const { return session / ("vorn-" + DAY + ".apkg"); }

    fs::path dir, home, session;
};

TEST_F(ExportLeftovers, KilledExportsLeaveNothingBehindTheNextOne) {
    // Two cards whose images together make a package of about 1.5 MB.
    write_file_atomic(session / "media" / "a.png", random_bytes(700 * 1024, 1));
    write_file_atomic(session / "media" / "b.png", random_bytes(800 * 1024, 2));
    append_line(session / "cards.jsonl", card_line("a000000000000001", "media/a.png"));
    append_line(session / "cards.jsonl", card_line("b000000000000002", "media/b.png"));

    // Killed while copying an image into the staging folder, then (having removed that copy) while
    // writing the package.
    ASSERT_EQ(export_killed_at(300 * 1024), SIGXFSZ);
    std::vector<std::string> staged = names_in(session / "media_staged");
    ASSERT_TRUE(std::any_of(staged.begin(), staged.end(), [](const std::string& n) { return n.find(".tmp-") != n.npos; }))
        << ::testing::PrintToString(staged);
    ASSERT_EQ(export_killed_at(1024 * 1024), SIGXFSZ);
    std::vector<std::string> beside = names_in(session);
    const std::string partial_prefix = package().filename().string() + ".";
    ASSERT_TRUE(std::any_of(beside.begin(), beside.end(),
                            [&](const std::string& n) { return n.starts_with(partial_prefix); }))
        << ::testing::PrintToString(beside);
    ASSERT_FALSE(fs::exists(package()));

    test::ProgramResult r = vorn_export();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(names_in(session), (std::vector<std::string>{"cards.jsonl", "media", "media_staged",
                                                           package().filename().string()}));
    EXPECT_EQ(names_in(session / "media_staged"),
              (std::vector<std::string>{"vorn-a000000000000001.png", "vorn-b000000000000002.png"}));
    auto p = test::open_package(package());
    EXPECT_EQ(p.notes.size(), 2u);
    EXPECT_EQ(p.media.at("vorn-b000000000000002.png"), read_file(session / "media" / "b.png"));
}

TEST_F(ExportLeftovers, OnlyLeftoversOfOurOwnNamingAreRemoved) {
    write_file_atomic(session / "media" / "a.png", random_bytes(4096, 3));
    append_line(session / "cards.jsonl", card_line("a000000000000001", "media/a.png"));
    ASSERT_EQ(vorn_export().status, 0);
    const std::string pkg = package().filename().string();
    const std::string complete = read_file(package());

    // Ours: a package cut off while being written (or before its first byte), and staged copies cut
    // off half way.
    const std::vector<std::pair<fs::path, std::string>> ours = {
        {session / (pkg + ".x7Kq2z"), complete.substr(0, complete.size() / 2)},
        {session / (pkg + ".0a9b8c"), ""},
        {session / "media_staged" / ".vorn-a000000000000001.png.tmp-Ab3dE9", "half"},
        {session / "media_staged" / ".c1-fig.png.tmp-zzzzzz", ""},
    };
    // Not ours, or not a leftover: kept whatever they hold.
    const std::vector<std::pair<fs::path, std::string>> others = {
        {session / (pkg + ".backup"), complete},             // a whole package the learner kept
        {session / (pkg + ".notes1"), "my notes"},           // not a package at all
        {session / (pkg + ".old"), complete.substr(0, 100)},  // not our pattern
        {session / (pkg + ".tmp-Ab3dE9"), "x"},
        {session / ("other.apkg.x7Kq2z"), complete.substr(0, 100)},
        {session / "media" / ".a.png.tmp-Ab3dE9", "x"},      // not the staging folder
        {session / "media_staged" / ".hidden", "x"},
        {session / "media_staged" / "a.png.tmp-Ab3dE9", "x"},
        {session / "media_staged" / ".a.png.tmp-Ab3dE", "x"},
        {home / ("vorn-" + DAY + ".apkg.x7Kq2z"), complete.substr(0, 100)},  // outside the export's folder
    };
    for (const auto& [path, bytes] : ours) write_file_atomic(path, bytes);
    for (const auto& [path, bytes] : others) write_file_atomic(path, bytes);
    fs::create_directories(session / (pkg + ".dir123"));

    test::ProgramResult r = vorn_export();
    ASSERT_EQ(r.status, 0) << r.err;
    for (const auto& [path, bytes] : ours) EXPECT_FALSE(fs::exists(path)) << path;
    for (const auto& [path, bytes] : others) {
        ASSERT_TRUE(fs::exists(path)) << path;
        EXPECT_EQ(read_file(path), bytes) << path;
    }
    EXPECT_TRUE(fs::is_directory(session / (pkg + ".dir123")));
    EXPECT_EQ(test::open_package(package()).notes.size(), 1u);
}

TEST_F(ExportLeftovers, ADifferentOutputPathIsSweptToo) {
    write_file_atomic(session / "media" / "a.png", random_bytes(4096, 4));
    append_line(session / "cards.jsonl", card_line("a000000000000001", "media/a.png"));
    const fs::path out = dir / "exports" / "mine.apkg";
    fs::create_directories(out.parent_path());
    write_file_atomic(dir / "exports" / "mine.apkg.Qw3rTy", "PK\x03\x04partial");
    write_file_atomic(dir / "exports" / "mine.apkg.keep", "PK\x03\x04partial");
    test::ProgramResult r =
        test::run_program(test::vorn_program(), {"export", "--day", DAY, "--out", out.string()}, dir,
                          {{"ANKIVORN_HOME", home.string()}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(names_in(dir / "exports"), (std::vector<std::string>{"mine.apkg", "mine.apkg.keep"}));
}

TEST_F(ExportLeftovers, FilesOfAnExportStillRunningAreKept) {
    write_file_atomic(session / "media" / "a.png", random_bytes(4096, 5));
    append_line(session / "cards.jsonl", card_line("a000000000000001", "media/a.png"));
    const fs::path writing = session / ("vorn-" + DAY + ".apkg.r4nd0m");
    const fs::path staging = session / "media_staged" / ".x.png.tmp-r4nd0m";
    write_file_atomic(writing, "PK\x03\x04");
    write_file_atomic(staging, "x");
    {
        // Another export of the same day is under way: it holds the day folder as an exporter does.
        int fd = ::open(session.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::flock(fd, LOCK_SH), 0);
        ASSERT_EQ(vorn_export().status, 0);
        EXPECT_TRUE(fs::exists(writing));
        EXPECT_TRUE(fs::exists(staging));
        ::close(fd);
    }
    ASSERT_EQ(vorn_export().status, 0);
    EXPECT_FALSE(fs::exists(writing));
    EXPECT_FALSE(fs::exists(staging));
}

}  // namespace
