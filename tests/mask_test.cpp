// Occlusion masks stay inside their image: a mask is checked and cut at the image edges when it is
// made (by the command line, the window's accept, or read from a card file), and an export leaves
// out only the card it cannot build.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>

#include "support/apkg_reader.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"
#include "vorn/anki/export.hpp"
#include "vorn/base/error.hpp"
#include "vorn/base/fsutil.hpp"
#include "vorn/cards/session.hpp"
#include "vorn/media/vips.hpp"
#include "vorn/settings/config.hpp"

namespace fs = std::filesystem;
using namespace vorn;

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// No group is set, so from_json supplies it: 3 in the test that passes 3, and 1 in the test that
// passes nothing.
Json box(double left, double top, double width, double height) {
    return Json{{"label", "L"}, {"left", left}, {"top", top}, {"width", width}, {"height", height}};
}

// Adding 200 turns the pixels into floating point, so they are cast back to 8 bits before the PNG
// is written. The path needs a parent folder, which is created if absent.
void make_png(const fs::path& path, int width = 40, int height = 30) {
    media::ensure_vips();
    fs::create_directories(path.parent_path());
    (vips::VImage::black(width, height, vips::VImage::option()->set("bands", 3)) + 200)
        .cast(VIPS_FORMAT_UCHAR)
        .pngsave(path.c_str());
}

TEST(MaskBounds, BoxesInsideTheImageAreKeptExactly) {
    // The comparison is exact, so a box that already fits must keep its numbers and not have them
    // worked out again: for top 0.7, 1 - 0.7 is 0.30000000000000004 as a double, not the 0.3 that
    // was given.
    for (const Json& j : {box(0.1, 0.2, 0.3, 0.05), box(0, 0, 1, 1), box(0.3, 0.7, 0.1, 0.3), box(0.999, 0.5, 0.001, 0.01)}) {
        Mask m = Mask::from_json(j, 3);
        EXPECT_EQ(m.left, j["left"].get<double>());
        EXPECT_EQ(m.top, j["top"].get<double>());
        EXPECT_EQ(m.width, j["width"].get<double>());
        EXPECT_EQ(m.height, j["height"].get<double>());
        EXPECT_EQ(m.group, 3);
        EXPECT_EQ(m.label, "L");
    }
}

TEST(MaskBounds, BoxesOverhangingAnEdgeAreCutAtIt) {
    struct Case {
        Json in;
        Mask out;
    };
    // Expected sizes are written as subtractions to match to the last digit. A box from -0.1 with
    // width 0.3 ends at 0.2, but 0.3 - 0.1 is 0.19999999999999998 as a double. The huge sizes in
    // the last row stay finite and are cut to 0.5.
    const Case cases[] = {
        {box(-0.1, 0.2, 0.3, 0.1), Mask{"L", 0, 0.2, 0.3 - 0.1, 0.1, 1}},
        {box(0.2, -0.05, 0.1, 0.1), Mask{"L", 0.2, 0, 0.1, 0.1 - 0.05, 1}},
        {box(0.8, 0.5, 0.5, 0.1), Mask{"L", 0.8, 0.5, 1 - 0.8, 0.1, 1}},
        {box(0.1, 0.95, 0.1, 0.2), Mask{"L", 0.1, 0.95, 0.1, 1 - 0.95, 1}},
        {box(-1, -1, 3, 3), Mask{"L", 0, 0, 1, 1, 1}},
        {box(0.5, 0.5, 1e308, 1e308), Mask{"L", 0.5, 0.5, 0.5, 0.5, 1}},
    };
    for (const auto& c : cases) EXPECT_EQ(Mask::from_json(c.in), c.out) << c.in.dump();
}

TEST(MaskBounds, EmptyOutsideAndNonFiniteBoxesAreRefused) {
    struct Case {
        Json in;
        const char* kind;
        const char* why;
    };
    // The reason given depends on the order of checks. The first row has zero width yet must be
    // reported as not finite, and so must a height of -INF, though it is negative. A box that only
    // touches the edge, such as -0.5 with width 0.5, counts as outside. A null member is a
    // ValueError, an absent one a KeyError.
    const Case cases[] = {
        // The reproduction: a model box [1e308, -1e308, 1e308, 1e308] becomes these four numbers.
        {box(1e308, -1e308, 0, INF), "ValueError", "finite"},
        {box(0.1, 0.1, 0, 0.1), "ValueError", "empty"},
        {box(0.1, 0.1, 0.1, -0.2), "ValueError", "empty"},
        {box(1.0, 0.1, 0.1, 0.1), "ValueError", "outside"},
        {box(0.1, 1.5, 0.1, 0.1), "ValueError", "outside"},
        {box(-0.5, 0.1, 0.5, 0.1), "ValueError", "outside"},
        {box(-1e308, 0.1, 1e308, 0.1), "ValueError", "outside"},
        {box(NAN, 0.1, 0.1, 0.1), "ValueError", "finite"},
        {box(0.1, 0.1, 0.1, -INF), "ValueError", "finite"},
        {Json{{"left", 0.1}, {"top", 0.1}, {"width", 0.1}, {"height", nullptr}}, "ValueError", "height"},
        {Json{{"left", 0.1}, {"top", 0.1}, {"width", 0.1}}, "KeyError", "height"},
        {Json::array({0.1, 0.1, 0.1, 0.1}), "ValueError", "object"},
    };
    for (const auto& c : cases) {
        try {
            Mask::from_json(c.in);
            ADD_FAILURE() << "accepted " << c.in.dump();
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.in.dump();
            EXPECT_TRUE(contains(e.message(), c.why)) << e.message();
        }
    }
}

TEST(MaskBounds, TheStoredFormHoldsTheSixMembers) {
    Json j = box(-0.1, 0.2, 0.3, 0.1);
    // A group given as text is read as a number, and an unknown member is not carried over.
    // Reading the stored form again must give the same mask, so cutting a mask that is already cut
    // changes nothing.
    j["group"] = "4";
    j["extra"] = "dropped";
    Json stored = Mask::from_json(j).to_json();
    std::vector<std::string> keys;
    for (const auto& [k, v] : stored.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"label", "left", "top", "width", "height", "group"}));
    EXPECT_EQ(stored["left"], 0.0);
    EXPECT_EQ(stored["group"], 4);
    EXPECT_EQ(Mask::from_json(stored), Mask::from_json(j));
}

class MaskExport : public ::testing::Test {
protected:
    void SetUp() override {
        dir = make_private_temp_dir("vorn-mask-bounds-");
        // The folder name is the day that the export test passes with --day. Setting ANKIVORN_HOME
        // below serves Session in this process; vorn() hands the same folder to the program it
        // starts.
        session = dir / "home" / "sessions" / "2025-03-14";
        make_png(session / "media" / "fig.png");
        home = std::make_unique<test::ScopedEnv>("ANKIVORN_HOME", (dir / "home").string());
    }
    void TearDown() override {
        home.reset();
        fs::remove_all(dir);
    }

    // A stored occlusion card's line with these masks as they stand.
    static std::string io_line(const std::string& id, std::vector<Json> masks) {
        Card c;
        c.id = id;
        c.kind = CardKind::image_occlusion;
        c.mode = CaptureMode::image_occlusion;
        c.text = "[image occlusion]";
        c.source.image = "media/fig.png";
        // The masks go into the JSON and not into the Card, so a line can hold masks that
        // Mask::from_json would refuse.
        Json j = c.to_object();
        j["masks"] = std::move(masks);
        return dump_line(j);
    }
    test::ProgramResult vorn(const std::vector<std::string>& args) {
        return test::run_program(test::vorn_program(), args, dir, {{"ANKIVORN_HOME", (dir / "home").string()}});
    }

    fs::path dir, session;
    std::unique_ptr<test::ScopedEnv> home;
};

TEST_F(MaskExport, ACardThatCannotBeBuiltIsLeftOutAndTheOthersExported) {
    Card text;
    text.id = "a000000000000001";
    text.text = "{{c1::ATN}} is common.";
    const std::vector<std::string> lines = {
        text.to_json(),
        io_line("b000000000000002", {Json{{"left", 0.1}, {"top", 0.1}, {"width", 0.1}, {"height", nullptr}}}),
        io_line("c000000000000003", {box(0.9, 0.5, 0.3, 0.1)}),
        io_line("d000000000000004", {box(0.1, 0.1, 0.2, 0.2), Json{{"top", 0.1}, {"width", 0.1}, {"height", 0.1}}}),
        io_line("e000000000000005", {box(2, 2, 0.1, 0.1)}),
    };
    for (const std::string& line : lines) append_line(session / "cards.jsonl", line);

    // A stored card whose masks cannot be made is reported with its line and left out (its line
    // stays in the file); the others are exported.
    test::ProgramResult r = vorn({"export", "--day", "2025-03-14"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* left_out : {"line 2 is not a valid card", "line 4 is not a valid card", "line 5 is not a valid card"})
        EXPECT_TRUE(contains(r.err, left_out)) << r.err;
    EXPECT_FALSE(contains(r.err, "line 1 ")) << r.err;
    EXPECT_FALSE(contains(r.err, "line 3 ")) << r.err;
    EXPECT_EQ(read_file(session / "cards.jsonl"), lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n" + lines[3] + "\n" + lines[4] + "\n");

    auto p = test::open_package(session / "vorn-2025-03-14.apkg");
    ASSERT_EQ(p.notes.size(), 2u);
    // The mask at left 0.9 with width 0.3 is first cut to width 0.1. Padding of 0.006 a side then
    // gives left 0.894 and width 0.112, which reaches 1.006, so the width becomes 0.106.
    const auto& io = p.note_by_guid(anki::guid_for({"vorn-io", "c000000000000003"}));
    // Cut at the right edge, then padded and cut again as every mask is.
    EXPECT_EQ(io.fields[0], "{{c1::image-occlusion:rect:left=0.8940:top=0.4940:width=0.1060:height=0.1120:oi=1}}");
    EXPECT_NO_THROW(p.note_by_guid(anki::guid_for({"vorn", "a000000000000001"})));
}

TEST_F(MaskExport, OccludeSavesOnlyMasksInsideTheImage) {
    // The model's label list: one usable box, one far outside every number range.
    write_file_atomic(dir / "labels.json", R"({"labels": [
        {"text": "LAD", "box": [0.1, 0.2, 0.4, 0.3]},
        {"text": "RCA", "box": [1e308, -1e308, 1e308, 1e308]}],
      "header": "Coronaries", "back_extra": "", "tags": []})");
    const fs::path fig = dir / "figure.png";
    make_png(fig, 200, 100);
    // A label box holds two corners. LAD's give width 0.3 and height 0.1; RCA's give width 0 and a
    // height of 2e308, which overflows to infinity. RCA is reported by name, and the run still
    // succeeds.
    test::ProgramResult r = vorn({"occlude", fig.string(), "--labels", (dir / "labels.json").string(), "--save"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "RCA")) << r.err;

    Session today;
    std::vector<Card> cards = today.load();
    ASSERT_EQ(cards.size(), 1u);
    // The raw file is parsed to see the masks as written. Reading it as one JSON value works only
    // because the session has a single card, which the check above ensures.
    const Json stored = Json::parse(read_file(today.dir() / "cards.jsonl"))["masks"];
    ASSERT_EQ(stored.size(), 1u);
    for (const Json& m : stored) {
        Mask checked = Mask::from_json(m);  // every stored mask reads back as it was stored
        EXPECT_EQ(checked.to_json(), m);
        EXPECT_NE(checked.label, "RCA");
    }
    EXPECT_EQ(cards[0].masks.size(), 1u);
    test::ProgramResult e = vorn({"export"});
    EXPECT_EQ(e.status, 0) << e.err;
}

}  // namespace
