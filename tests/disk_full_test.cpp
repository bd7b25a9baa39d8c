// Running out of disk space: every write of the learner's data that meets a full disk fails with a
// clear "No space left on device" error naming the file, and everything on disk before stays as it
// was: no file changed, no card lost, no half-written file left behind.
//
// Each write runs in a child process with a file-size limit (RLIMIT_FSIZE, SIGXFSZ ignored): the
// kernel then refuses the write past the limit as a full disk would (EFBIG after a short write),
// without needing a small filesystem or any privilege.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>

#include "support/apkg_reader.hpp"
#include "support/temp_home.hpp"
#include "vorn/anki/export.hpp"
#include "vorn/base/error.hpp"
#include "vorn/base/fsutil.hpp"
#include "vorn/base/json.hpp"
#include "vorn/cards/session.hpp"
#include "vorn/settings/config.hpp"
#include "vorn/tags/tagtree.hpp"

namespace fs = std::filesystem;
using namespace vorn;
using ::testing::HasSubstr;

namespace {

const std::string DAY = "2025-03-14";

struct Outcome {
    int status = -1;      // 0: a vorn::Error, 1: no error at all, 2: another exception
    std::string message;  // the error as shown: "{kind}: {message}"
};

// Runs `write` in a child process whose files may not grow beyond `limit` bytes.
Outcome with_file_limit(rlim_t limit, const std::function<void()>& write) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {-1, "pipe failed"};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit rl{limit, limit};
        ::setrlimit(RLIMIT_FSIZE, &rl);
        std::string message = "no error";
        int code = 1;
        try {
            write();
        } catch (const Error& e) {
            message = e.display();
            code = 0;
        } catch (const std::exception& e) {
            message = std::string("unexpected exception: ") + e.what();
            code = 2;
        }
        ssize_t ignored = ::write(fds[1], message.data(), message.size());
        (void)ignored;
        ::_exit(code);
    }
    ::close(fds[1]);
    Outcome out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        out.message.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

// Every regular file under `root` with its bytes, by path relative to `root`.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) files[fs::relative(e.path(), root).string()] = read_file(e.path());
    return files;
}

// Files of `after` that `before` lacks.
std::vector<std::string> added(const std::map<std::string, std::string>& before,
                               const std::map<std::string, std::string>& after) {
    std::vector<std::string> out;
    for (const auto& [name, bytes] : after)
        if (!before.contains(name)) out.push_back(name);
    return out;
}

Card make_card(const std::string& id, const std::string& image = {}) {
    Card c;
    c.id = id;
    c.kind = CardKind::cloze;
    c.text = "The {{c1::LAD}} supplies the anterior wall, card " + id + ".";
    c.section_title = "Coronary arteries";
    c.source.captured_at = *LocalDateTime::parse("2025-03-14T09:26:53");
    c.source.image = image;
    return c;
}

// Bytes that do not compress, so that a package holding them is at least as large.
std::string noise(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (char& c : s) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 16);
    }
    return s;
}

class DiskFull : public ::testing::Test {
protected:
    void SetUp() override {
        // Two cards filed, a configuration, preferences, pinned tags, tags and an exported package.
        Session s(DAY);
        s.add(make_card("aaaa000000000001"));
        s.add(make_card("aaaa000000000002"));
        Json cfg = DEFAULT_CONFIG();
        cfg["deck_name"] = "Cardiology";
        save_config(cfg);
        s.set_prefs(Json{{"mode", "textbook"}});
        s.set_pinned_tags({"Cardio::Coronaries"});
        tagtree::save({"Cardio::Coronaries", "Cardio::Valves"}, "test");
        package = export_session(s, s.load(), load_config());
        ASSERT_TRUE(fs::exists(package));
    }

    // Runs the write with the limit and checks the outcome: a clear error naming `file`, every file
    // that existed before unchanged, no new file but those `may_add` accepts, both cards still
    // filed.
    void expect_refused_intact(rlim_t limit, const std::function<void()>& write, const fs::path& file,
                               const std::function<bool(const std::string&)>& may_add = nullptr) {
        auto before = snapshot(home.dir());
        Outcome out = with_file_limit(limit, write);
        EXPECT_EQ(out.status, 0) << out.message;
        EXPECT_THAT(out.message, HasSubstr("No space left on device")) << out.message;
        EXPECT_THAT(out.message, HasSubstr(file.filename().string())) << out.message;
        auto after = snapshot(home.dir());
        for (const auto& [name, bytes] : before) {
            ASSERT_TRUE(after.contains(name)) << name << " is gone";
            EXPECT_TRUE(after.at(name) == bytes) << name << " changed";
        }
        for (const std::string& name : added(before, after))
            EXPECT_TRUE(may_add && may_add(name)) << "left behind: " << name;
        std::vector<Card> cards = Session(DAY).load();
        ASSERT_EQ(cards.size(), 2u);
        EXPECT_EQ(cards[0].id, "aaaa000000000001");
        EXPECT_EQ(cards[1].id, "aaaa000000000002");
    }

    vorn::test::TempHome home{"vorn-diskfull-test-"};
    fs::path package;
};

TEST(DiskFullText, FullDiskQuotaAndSizeLimitReadTheSame) {
    struct Case {
        int err;
        const char* text;
    };
    for (const Case& c : {Case{ENOSPC, "No space left on device"},
                          Case{EDQUOT, "No space left on device (disk quota exceeded)"},
                          Case{EFBIG, "No space left on device (file size limit reached)"},
                          Case{EACCES, "Permission denied"}}) {
        EXPECT_EQ(os_error_text(c.err), c.text);
        EXPECT_EQ(is_no_space(c.err), c.err != EACCES);
    }
}

TEST_F(DiskFull, AppendingACardKeepsTheFiledCards) {
    Session s(DAY);
    const auto size = static_cast<rlim_t>(fs::file_size(s.cards_path()));
    // Room for a part of the new line only, and no room at all.
    for (rlim_t limit : {size + 20, rlim_t{1}}) {
        SCOPED_TRACE(limit);
        expect_refused_intact(limit, [&] { s.add(make_card("bbbb000000000003")); }, s.cards_path());
    }
    // Once there is space again, the next card is filed on a line of its own.
    s.add(make_card("bbbb000000000003"));
    ASSERT_EQ(s.load().size(), 3u);
    EXPECT_EQ(s.load()[2].id, "bbbb000000000003");
}

TEST_F(DiskFull, RewritingStateFilesKeepsTheOldOnes) {
    Session s(DAY);
    const std::string long_text(6000, 'x');
    struct Case {
        const char* what;
        fs::path file;
        std::function<void()> write;
    };
    const std::vector<Case> cases{
        {"configuration", CONFIG_PATH(),
         [&] {
             Json cfg = load_config();
             cfg["deck_name"] = long_text;
             save_config(cfg);
         }},
        {"preferences", s.prefs_path(), [&] { s.set_prefs(Json{{"note", long_text}}); }},
        {"pinned tags", s.pins_path(), [&] { s.set_pinned_tags({long_text}); }},
        {"tags", tagtree::TAGS_PATH(), [&] { tagtree::save({long_text, "Cardio::Valves"}, "test"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expect_refused_intact(4000, c.write, c.file);
    }
}

TEST_F(DiskFull, StoringACaptureImageLeavesNoPart) {
    Session s(DAY);
    fs::path src = home.dir() / "capture.png";
    write_file_atomic(src, noise(16000, 1));
    expect_refused_intact(8000, [&] { s.store_image(src, "cccc000000000004"); },
                          s.dir() / "media" / "cccc000000000004.png");
}

TEST_F(DiskFull, ExportKeepsThePreviousPackage) {
    // A third card with an image that is not yet staged for the package.
    Session s(DAY);
    write_file_atomic(s.dir() / "media" / "big.png", noise(16000, 2));
    s.add(make_card("dddd000000000005", "media/big.png"));
    const auto day_dir = fs::relative(s.dir(), home.dir()).string();
    ASSERT_EQ(s.load().size(), 3u);
    ASSERT_EQ(vorn::test::open_package(package).notes.size(), 2u);
    auto export_all = [&] { export_session(s, s.load(), load_config()); };

    // Staging the image fails: nothing staged, the old package stays.
    {
        SCOPED_TRACE("staging media");
        auto before = snapshot(home.dir());
        Outcome out = with_file_limit(8000, export_all);
        EXPECT_EQ(out.status, 0) << out.message;
        EXPECT_THAT(out.message, HasSubstr("No space left on device"));
        EXPECT_THAT(out.message, HasSubstr("big.png"));
        auto after = snapshot(home.dir());
        EXPECT_EQ(after, before);
        EXPECT_EQ(Session(DAY).load().size(), 3u);
    }

    // The image is staged, but the package does not fit: the staged copy may stay (it is whole);
    // the old package stays and no part of the new one is left beside it.
    {
        SCOPED_TRACE("writing the package");
        auto before = snapshot(home.dir());
        Outcome out = with_file_limit(16500, export_all);
        EXPECT_EQ(out.status, 0) << out.message;
        EXPECT_THAT(out.message, HasSubstr("No space left on device"));
        EXPECT_THAT(out.message, HasSubstr(package.filename().string()));
        auto after = snapshot(home.dir());
        for (const auto& [name, bytes] : before) EXPECT_TRUE(after.at(name) == bytes) << name << " changed";
        for (const std::string& name : added(before, after)) {
            EXPECT_EQ(name, day_dir + "/media_staged/vorn-dddd000000000005.png") << "left behind: " << name;
            EXPECT_EQ(after.at(name), before.at(day_dir + "/media/big.png"));
        }
    }

    // With space again the export goes through and holds all three cards.
    EXPECT_EQ(export_session(s, s.load(), load_config()), package);
    auto opened = vorn::test::open_package(package);
    EXPECT_EQ(opened.notes.size(), 3u);
    EXPECT_EQ(opened.media.at("vorn-dddd000000000005.png"), noise(16000, 2));
}

}  // namespace
