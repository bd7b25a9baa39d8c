// `vorn send` run as the real program against the stand-in Anki.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "support/anki_connect_stand_in.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"
#include "support/stub_server.hpp"
#include "vorn/base/fsutil.hpp"
#include "vorn/base/json.hpp"
#include "vorn/cards/session.hpp"
#include "vorn/media/vips.hpp"
#include "vorn/settings/config.hpp"

namespace fs = std::filesystem;
using namespace vorn;
using ::testing::HasSubstr;
using test::AnkiConnectStandIn;

namespace {

const std::string DAY = "2025-03-14";

class SendCli : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = make_private_temp_dir("vorn-send-cli-test-");
        home_ = std::make_unique<test::ScopedEnv>("ANKIVORN_HOME", (dir_ / "home").string());
        env_ = {{"ANKIVORN_HOME", (dir_ / "home").string()},
                {"ANTHROPIC_API_KEY", "sk-ant-test"},
                {"ANTHROPIC_WORKSPACE_ID", "ws-test"},
                {"ANKICONNECT_API_KEY", ""}};
    }
    void TearDown() override {
        home_.reset();
        fs::remove_all(dir_);
    }

    void point_at(const std::string& url) {
        Json cfg = DEFAULT_CONFIG();
        cfg["anki_connect_url"] = url;
        save_config(cfg);
    }

    // A cloze card with its capture image and a basic card, filed as the desktop files them.
    void file_day() {
        Session day(DAY);
        media::ensure_vips();
        const fs::path png = day.dir() / "media" / "a1.png";
        vips::VImage::black(8, 6).pngsave(png.c_str());
        Card cloze;
        cloze.id = "a000000000000001";
        cloze.kind = CardKind::cloze;
        cloze.text = "The {{c1::LAD}} supplies the anterior wall.";
        cloze.source.image = "media/a1.png";
        cloze.tags = {"Cardio"};
        Card basic;
        basic.id = "a000000000000002";
        basic.kind = CardKind::basic;
        basic.text = "Which artery supplies the SA node?";
        basic.answer = "The RCA, in most hearts.";
        day.add(cloze);
        day.add(basic);
    }

    test::ProgramResult vorn(const std::vector<std::string>& args) {
        return test::run_program(test::vorn_program(), args, dir_, env_);
    }

    fs::path dir_;
    std::unique_ptr<test::ScopedEnv> home_;
    std::map<std::string, std::string> env_;
};

}  // namespace

TEST_F(SendCli, SendsTheDayAndASecondSendUpdatesInstead) {
    AnkiConnectStandIn anki;
    point_at(anki.url());
    file_day();

    auto r = vorn({"send", "--day", DAY});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("Anki at " + anki.url() + ", deck \"Tavrin Inbox\": 2 sent\n"));
    EXPECT_THAT(r.out, HasSubstr("  sent       a000000000000001  The {{c1::LAD}} supplies the anterior wall.  (note "));
    ASSERT_EQ(anki.notes().size(), 2u);
    EXPECT_EQ(anki.media().count("vorn-a000000000000001.png"), 1u);
    for (const Card& c : Session(DAY).load()) EXPECT_TRUE(c.anki_note_id) << c.id;

    // An edit, then the same day again: the note is updated, nothing is added.
    Card edited = Session(DAY).load()[1];
    edited.answer = "The right coronary artery.";
    Session(DAY).update(edited);
    r = vorn({"send", "--day", DAY, "--json"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    Json report = Json::parse(r.out);
    EXPECT_EQ(report["sent"], 0);
    EXPECT_EQ(report["updated"], 1);
    EXPECT_EQ(report["unchanged"], 1);
    EXPECT_EQ(report["cards"][1]["status"], "updated");
    EXPECT_EQ(report["cards"][1]["note_id"], *edited.anki_note_id);
    ASSERT_EQ(anki.notes().size(), 2u);
    EXPECT_EQ(anki.note(*edited.anki_note_id)->field("Back"), "The right coronary artery.");
}

TEST_F(SendCli, AnotherDeckAndTheRefusalsAreTold) {
    AnkiConnectStandIn anki;
    point_at(anki.url());
    file_day();
    Card twin;
    twin.id = "a000000000000003";
    twin.kind = CardKind::basic;
    twin.text = "Which artery supplies the SA node?";
    Session(DAY).add(twin);

    auto r = vorn({"send", "--day", DAY, "--deck", "Cardiology::Vessels"});
    EXPECT_EQ(r.status, 1) << "not every card is in Anki";
    EXPECT_THAT(r.out, HasSubstr("deck \"Cardiology::Vessels\": 2 sent, 1 refused"));
    EXPECT_THAT(r.out, HasSubstr("  refused    a000000000000003  Which artery supplies the SA node?: cannot create "
                                 "note because it is a duplicate\n"));
    for (const auto& n : anki.notes()) EXPECT_EQ(n.deck, "Cardiology::Vessels");
}

TEST_F(SendCli, AnkiDownOrTheKeyMissingIsToldAndLosesNothing) {
    file_day();
    const std::string before = read_file(Session(DAY).cards_path());

    point_at("http://127.0.0.1:" + std::to_string(test::closed_port()));
    auto r = vorn({"send", "--day", DAY});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("vorn: AnkiUnreachable: Anki is not reachable at http://127.0.0.1:"));
    EXPECT_THAT(r.err, HasSubstr("enter the code 2055492159"));
    EXPECT_THAT(r.err, HasSubstr("vorn export --day " + DAY));
    EXPECT_EQ(r.out, "");

    AnkiConnectStandIn::Options o;
    o.api_key = "s3cret";
    AnkiConnectStandIn locked(o);
    point_at(locked.url());
    r = vorn({"send", "--day", DAY});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("vorn: AnkiKeyRefused: AnkiConnect asks for an API key"));
    EXPECT_TRUE(locked.notes().empty());
    EXPECT_EQ(read_file(Session(DAY).cards_path()), before);

    env_["ANKICONNECT_API_KEY"] = "s3cret";
    r = vorn({"send", "--day", DAY});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(locked.notes().size(), 2u);
    EXPECT_THAT(r.out + r.err, ::testing::Not(HasSubstr("s3cret")));
}

TEST_F(SendCli, UsageAndEmptyDays) {
    auto help = vorn({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_THAT(help.out, HasSubstr("  send      send a day's cards straight into Anki"));
    EXPECT_EQ(vorn({"send", "--bogus"}).status, 2);
    auto bad = vorn({"send", "--day", "2025-13-40"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_THAT(bad.err, HasSubstr("invalid date '2025-13-40'"));
    auto empty = vorn({"send", "--day", "2025-01-01"});
    EXPECT_EQ(empty.status, 1);
    EXPECT_THAT(empty.out, HasSubstr("no cards in session "));
    EXPECT_THAT(vorn({"send", "--deck", " "}).err, HasSubstr("--deck was given an empty name"));
}
