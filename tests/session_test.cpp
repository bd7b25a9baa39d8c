// The session store on real files: the append-only card file, media, pinned tags, preferences,
// archiving a day and restoring it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <thread>

#include "support/temp_home.hpp"
#include "vorn/base/error.hpp"
#include "vorn/base/fsutil.hpp"
#include "vorn/cards/session.hpp"
#include "vorn/settings/config.hpp"

using namespace vorn;
namespace fs = std::filesystem;

namespace {

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override { temp_ = std::make_unique<test::TempHome>("vorn-session-test-", "app"); root_ = temp_->dir(); }
    void TearDown() override { temp_.reset(); }

    static Card card(const std::string& text, const std::string& title = "Section") {
        Card c;
        c.kind = CardKind::cloze;
        c.section_title = title;
        c.text = text;
        c.created_at = LocalDateTime{2025, 3, 14, 9, 26, 53, 0};
        c.source.captured_at = c.created_at;
        c.id = Card::new_id(c.text, c.section_title, c.created_at);
        return c;
    }
    fs::path file(const std::string& name, const std::string& bytes) const {
        fs::path p = root_ / "src" / name;
        write_file_atomic(p, bytes);
        return p;
    }
    static std::vector<std::string> texts(const std::vector<Card>& cards) {
        std::vector<std::string> out;
        for (const auto& c : cards) out.push_back(c.text);
        return out;
    }
    static size_t line_count(const fs::path& p) {
        std::string t = read_file(p);
        return static_cast<size_t>(std::count(t.begin(), t.end(), '\n'));
    }

    fs::path root_;
    std::unique_ptr<test::TempHome> temp_;
};

using Strings = std::vector<std::string>;

TEST_F(SessionTest, DayFolderLayout) {
    Session past("2024-02-29");
    EXPECT_EQ(past.day, "2024-02-29");
    fs::path dir = root_ / "app" / "sessions" / "2024-02-29";
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_TRUE(past.load().empty());  // even a read makes the folder
    EXPECT_TRUE(fs::is_directory(dir / "media"));
    EXPECT_EQ(past.dir(), dir);
    EXPECT_EQ(past.cards_path(), dir / "cards.jsonl");
    EXPECT_EQ(past.pins_path(), dir / "pinned_tags.json");
    EXPECT_EQ(past.export_path(), dir / "vorn-2024-02-29.apkg");
    EXPECT_EQ(past.prefs_path(), root_ / "app" / "prefs.json");
    EXPECT_EQ(Session().day, LocalDateTime::now().date());

    // The day becomes a folder name: nothing but a calendar date is taken.
    for (const char* bad : {"2023-02-29", "../../etc", "2025-3-14", ""})
        EXPECT_THROW(Session{bad}, Error) << bad;
}

TEST_F(SessionTest, LatestVersionWinsAtItsFirstPosition) {
    Session s("2025-03-14");
    Card a = card("A"), b = card("B");
    s.add(a);
    s.add(b);
    Card a2 = a;
    a2.text = "A edited";
    a2.accepted = false;
    s.update(a2);
    // Blank and white-space-only lines anywhere are skipped.
    append_line(s.cards_path(), " \t ");
    append_line(s.cards_path(), "");

    std::vector<Card> cards = s.load();
    ASSERT_EQ(cards.size(), 2u);
    EXPECT_EQ(cards[0], a2);
    EXPECT_EQ(cards[1], b);
    EXPECT_EQ(line_count(s.cards_path()), 5u);
    EXPECT_EQ(read_file(s.cards_path()).substr(0, a.to_json().size() + 1), a.to_json() + "\n");
}

TEST_F(SessionTest, OnlyLineFeedsEndARecord) {
    Session s("2025-03-14");
    Card odd = card("line\u2028separator, paragraph\u2029separator, next\u0085line, tab\tand \"quotes\"");
    s.add(odd);
    s.add(card("after"));
    std::vector<Card> cards = s.load();
    ASSERT_EQ(cards.size(), 2u);
    EXPECT_EQ(cards[0], odd);
}

TEST_F(SessionTest, ATornLastLineLosesOnlyItself) {
    Session s("2025-03-14");
    Card a = card("A"), c = card("C");
    s.add(a);
    std::string torn = card("B").to_json();
    torn.resize(torn.size() / 2);
    {
        std::string bytes = read_file(s.cards_path()) + torn;  // a crash in the middle of a write
        write_file_atomic(s.cards_path(), bytes);
    }
    s.add(c);

    testing::internal::CaptureStderr();
    std::vector<Card> cards = s.load();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(texts(cards), (Strings{"A", "C"}));
    EXPECT_NE(err.find(s.cards_path().string()), std::string::npos) << err;
    EXPECT_NE(err.find("line 2"), std::string::npos) << err;

    // Told once, not on every load.
    testing::internal::CaptureStderr();
    EXPECT_EQ(s.load().size(), 2u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // A line that is JSON but not a card is skipped the same way.
    append_line(s.cards_path(), R"({"id": "x", "kind": "essay", "text": "t"})");
    testing::internal::CaptureStderr();
    EXPECT_EQ(s.load().size(), 2u);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("line 4"), std::string::npos);
}

TEST_F(SessionTest, ConcurrentAddsNeverInterleave) {
    Session s("2025-03-14");
    auto writer = [&](const std::string& prefix) {
        for (int i = 0; i < 200; ++i) s.add(card(prefix + std::to_string(i) + std::string(3000, 'x')));
    };
    std::thread t1(writer, "one-"), t2(writer, "two-");
    t1.join();
    t2.join();
    testing::internal::CaptureStderr();
    EXPECT_EQ(s.load().size(), 400u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(SessionTest, StoringMediaNamesFilesAfterTheCard) {
    Session s("2025-03-14");
    fs::path jpeg = file("scan.page.jpeg", "JPEGDATA");
    EXPECT_EQ(s.store_image(jpeg, "0123456789abcdef"), "media/0123456789abcdef.jpeg");
    EXPECT_EQ(read_file(s.dir() / "media" / "0123456789abcdef.jpeg"), "JPEGDATA");
    EXPECT_EQ(s.store_image(file("capture", "PNGDATA"), "fedcba9876543210"), "media/fedcba9876543210.png");
    // Replacing a file of the same name.
    EXPECT_EQ(s.store_media(file("crop.png", "NEW"), "vorn-abc-1.png"), "media/vorn-abc-1.png");
    EXPECT_EQ(s.store_media(file("crop2.png", "NEWER"), "vorn-abc-1.png"), "media/vorn-abc-1.png");
    EXPECT_EQ(read_file(s.dir() / "media" / "vorn-abc-1.png"), "NEWER");

    // An unreadable source copies nothing; a name may not leave the media folder.
    EXPECT_THROW(s.store_image(root_ / "missing.png", "1111111111111111"), Error);
    EXPECT_FALSE(fs::exists(s.dir() / "media" / "1111111111111111.png"));
    EXPECT_THROW(s.store_media(jpeg, "../cards.jsonl"), Error);
    EXPECT_THROW(s.store_image(jpeg, "../../x"), Error);
}

TEST_F(SessionTest, PreferencesMergeInTheSmallFileForm) {
    Session s("2025-03-14");
    EXPECT_EQ(s.prefs(), Json::object());
    s.set_prefs(Json{{"depth", "core"}, {"last_archive", "/a/ré"}});
    s.set_prefs(Json{{"mode", "missed_question"}});
    EXPECT_EQ(read_file(s.prefs_path()),
              R"({"depth": "core", "last_archive": "/a/r\u00e9", "mode": "missed_question"})");
    EXPECT_EQ(s.prefs()["last_archive"], "/a/ré");

    // A damaged file reads as empty with a warning and is kept aside, not silently overwritten.
    write_file_atomic(s.prefs_path(), "{\"mode\": ");
    testing::internal::CaptureStderr();
    EXPECT_EQ(s.prefs(), Json::object());
    EXPECT_NE(testing::internal::GetCapturedStderr().find(s.prefs_path().string()), std::string::npos);
    testing::internal::CaptureStderr();
    s.set_prefs(Json{{"depth", "standard"}});
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_file(s.prefs_path()), R"({"depth": "standard"})");
    EXPECT_EQ(read_file(s.prefs_path().string() + ".bad"), "{\"mode\": ");
}

TEST_F(SessionTest, PinnedTagsPerDay) {
    Session s("2025-03-14");
    EXPECT_TRUE(s.pinned_tags().empty());
    s.set_pinned_tags({"Cardio::Valves", "Neuro::Schädel"});
    EXPECT_EQ(read_file(s.pins_path()), R"(["Cardio::Valves", "Neuro::Sch\u00e4del"])");
    EXPECT_EQ(s.pinned_tags(), (Strings{"Cardio::Valves", "Neuro::Schädel"}));
    EXPECT_TRUE(Session("2025-03-15").pinned_tags().empty());

    for (const char* bad : {"[\"a\", ", "{\"a\": 1}"}) {
        write_file_atomic(s.pins_path(), bad);
        testing::internal::CaptureStderr();
        EXPECT_TRUE(s.pinned_tags().empty()) << bad;
        EXPECT_NE(testing::internal::GetCapturedStderr().find(s.pins_path().string()), std::string::npos) << bad;
    }
}

TEST_F(SessionTest, ArchiveMovesTheWholeDayAside) {
    Session s("2025-03-14");
    s.set_pinned_tags({"x"});
    EXPECT_EQ(s.archive(), std::nullopt);  // pinned tags but no cards: nothing moves
    EXPECT_TRUE(fs::exists(s.pins_path()));
    EXPECT_FALSE(fs::exists(root_ / "app" / "sessions" / "archive"));

    s.add(card("A"));
    s.store_media(file("m.png", "M"), "m.png");
    std::optional<fs::path> first = s.archive();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->parent_path(), root_ / "app" / "sessions" / "archive");
    std::string name = first->filename().string();
    ASSERT_GE(name.size(), 17u);
    EXPECT_TRUE(LocalDateTime::parse(name.substr(0, 10)).has_value()) << name;
    EXPECT_EQ(name[10], '_');
    EXPECT_EQ(read_file(*first / "pinned_tags.json"), "[\"x\"]");
    EXPECT_EQ(read_file(*first / "media" / "m.png"), "M");
    EXPECT_FALSE(fs::exists(root_ / "app" / "sessions" / "2025-03-14"));
    // The day starts over.
    EXPECT_TRUE(s.load().empty());
    EXPECT_TRUE(s.pinned_tags().empty());
}

TEST_F(SessionTest, ASecondArchiveInTheSameSecondGetsItsOwnFolder) {
    Session s("2025-03-14");
    // Two archives a few microseconds apart rarely straddle a second; retry when they do.
    for (int attempt = 0; attempt < 5; ++attempt) {
        s.add(card("first"));
        fs::path a = *s.archive();
        s.add(card("second"));
        fs::path b = *s.archive();
        ASSERT_NE(a, b);
        EXPECT_EQ(texts(Session(s.day).load()), Strings{});
        EXPECT_NE(read_file(a / "cards.jsonl").find("\"first\""), std::string::npos);
        EXPECT_EQ(read_file(a / "cards.jsonl").find("\"second\""), std::string::npos);
        if (b.filename().string().rfind(a.filename().string(), 0) == 0) {
            EXPECT_EQ(b.filename().string(), a.filename().string() + "-2");
            return;
        }
    }
    FAIL() << "never archived twice within one second";
}

TEST_F(SessionTest, RestoreMergesIntoTheCurrentDay) {
    Session s("2025-03-14");
    Card x = card("X"), y = card("Y"), x2 = card("X");
    x2.text = "X restored";
    x2.id = x.id;
    // The archive: three lines for two ids, a blank line, and two media files.
    s.add(x);
    s.add(y);
    s.update(x2);
    append_line(s.cards_path(), "   ");
    s.store_media(file("shared.png", "ARCHIVED"), "shared.png");
    s.store_media(file("only.png", "ONLY"), "only.png");
    struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    ::utimensat(AT_FDCWD, (s.dir() / "media" / "only.png").c_str(), old_times, 0);
    fs::path archived = *s.archive();

    // Today already has a card and a media file of the same name.
    Card own = card("Own");
    s.add(own);
    s.store_media(file("today.png", "TODAY"), "shared.png");

    EXPECT_EQ(s.restore(archived), 2);
    EXPECT_FALSE(fs::exists(archived));
    EXPECT_EQ(line_count(s.cards_path()), 4u);
    EXPECT_EQ(texts(s.load()), (Strings{"Own", "X restored", "Y"}));
    EXPECT_EQ(read_file(s.dir() / "media" / "shared.png"), "TODAY");
    EXPECT_EQ(read_file(s.dir() / "media" / "only.png"), "ONLY");
    struct stat st {};
    ASSERT_EQ(::stat((s.dir() / "media" / "only.png").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);

    // An archive without cards is left alone; the day folder cannot be restored into itself.
    fs::path empty = root_ / "app" / "sessions" / "archive" / "empty";
    fs::create_directories(empty / "media");
    EXPECT_EQ(s.restore(empty), 0);
    EXPECT_TRUE(fs::exists(empty));
    EXPECT_THROW(s.restore(s.dir()), Error);
    EXPECT_EQ(s.load().size(), 3u);
}

}  // namespace
