// "Send to Anki" on the desktop without its windows: the send from today's session to the stand-in
// Anki, the texts and notifications it gives, the today's-cards window's "send" message, and
// sends queued one after another on a real main loop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "app/logic/anki_send_logic.hpp"
#include "app/logic/review_logic.hpp"
#include "app/logic/shell_logic.hpp"
#include "platform/main_loop.hpp"
#include "support/anki_connect_stand_in.hpp"
#include "support/scoped_env.hpp"
#include "support/stub_server.hpp"
#include "support/temp_home.hpp"
#include "vorn/base/fsutil.hpp"
#include "vorn/cards/session.hpp"
#include "vorn/settings/config.hpp"

using namespace tavrin;
using vorn::Json;
using ::testing::HasSubstr;
using vorn::test::AnkiConnectStandIn;

namespace {

// Gives each test a temporary home of its own, so cards filed by one test never count in another.
// The tests and file() open separate vorn::Session objects and meet through the stored day, not
// through a shared object.
class AppAnkiSend : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = std::make_unique<vorn::test::TempHome>("tavrin-anki-send-test-", "app");
        // Stands in for any key set on the machine running the tests, so results don't depend on
        // it.
        key_ = std::make_unique<vorn::test::ScopedEnv>("ANKICONNECT_API_KEY", "");
    }
    void TearDown() override {
        // Undone in the reverse order of SetUp, while the home still exists.
        key_.reset();
        home_.reset();
    }

    // Defaults with only the address replaced, so a send goes to the test's own server and not to
    // a real Anki on the default address.
    Json config_for(const std::string& url) const {
        Json cfg = vorn::DEFAULT_CONFIG();
        cfg["anki_connect_url"] = url;
        return cfg;
    }

    // Files a card under a fixed id, so tests can name it in results. The card keeps its default
    // accepted value, which lets it be sent.
    static void file(const std::string& id, const std::string& text) {
        vorn::Card c;
        c.id = id;
        c.kind = vorn::CardKind::cloze;
        c.text = text;
        vorn::Session().add(c);
    }

    std::unique_ptr<vorn::test::TempHome> home_;
    std::unique_ptr<vorn::test::ScopedEnv> key_;
};

}  // namespace

TEST_F(AppAnkiSend, MenuTitleAndTheSetting) {
    EXPECT_EQ(send_menu_title(0), "Send today's cards to Anki");
    // The count appears in brackets only when there is something to send; zero leaves the title
    // bare.
    EXPECT_EQ(send_menu_title(3), "Send today's cards to Anki (3)");
    EXPECT_FALSE(sends_on_accept(vorn::DEFAULT_CONFIG()));
    EXPECT_TRUE(sends_on_accept(Json{{"send_to_anki", true}}));
    // Only a JSON true turns the setting on. A string or a missing key counts as off and raises no
    // error.
    EXPECT_FALSE(sends_on_accept(Json{{"send_to_anki", "yes"}}));
    EXPECT_FALSE(sends_on_accept(Json::object()));
    // The settings window refuses an address the client could not use.
    auto parse = [](std::string_view) {};
    // An empty result means the settings are accepted. The parse stub takes any shortcut, so only
    // the address can cause a refusal here; an empty address passes.
    EXPECT_FALSE(settings_refusal(Json{{"hotkey", "a"}, {"text_hotkey", "b"}, {"anki_connect_url", ""}}, parse));
    EXPECT_FALSE(settings_refusal(Json{{"hotkey", "a"}, {"text_hotkey", "b"}, {"anki_connect_url", "http://10.0.0.2:8765"}}, parse));
    EXPECT_THAT(*settings_refusal(Json{{"hotkey", "a"}, {"text_hotkey", "b"}, {"anki_connect_url", "127.0.0.1:8765"}}, parse),
                HasSubstr("The AnkiConnect address must start with http://"));
}

TEST_F(AppAnkiSend, TodaysCardsGoAndTheirNotesAreWrittenDown) {
    AnkiConnectStandIn anki;
    const auto ours = vorn::DEFAULT_CONFIG();
    file("d000000000000001", "The {{c1::LAD}} supplies the anterior wall.");
    file("d000000000000002", "The {{c1::RCA}} supplies the SA node.");
    file("d000000000000003", "The {{c1::RCA}} supplies the SA node.");  // the same text again

    const vorn::Session day;
    // The send yields an outcome, and finish_send turns it into the JSON the window and the
    // notices read. Once both have run, day.load() shows the new note ids.
    Json result = finish_send(day, send_session_to_anki(day, config_for(anki.url())));
    EXPECT_EQ(result["text"], "Sent to Anki: 2 sent, 1 refused");
    // One refusal is enough to make the whole send not ok, although two cards went through. The
    // export is still not offered, because Anki did answer.
    EXPECT_EQ(result["ok"], false);
    EXPECT_EQ(result["error"], true);
    EXPECT_EQ(result["offer_export"], false);
    ASSERT_EQ(result["cards"].size(), 3u);
    EXPECT_EQ(result["cards"][0]["status"], "sent");
    EXPECT_EQ(result["cards"][0]["label"], "sent");
    EXPECT_EQ(result["cards"][2]["status"], "refused");
    EXPECT_EQ(result["cards"][2]["reason"], "cannot create note because it is a duplicate");
    // The id reported to the window must be the one stored on the card. The refused card stores
    // none, so it still counts as unsent.
    EXPECT_EQ(result["cards"][0]["note_id"], *day.load()[0].anki_note_id);
    EXPECT_FALSE(day.load()[2].anki_note_id);

    // The second argument tells whether the send followed an accept (true) or was asked for by
    // hand (false). It matters only for a send without errors, which stays silent after an accept.
    Notice n = *send_notice(result, false);
    EXPECT_EQ(n.title, "Not everything reached Anki");
    EXPECT_EQ(n.message, "Sent to Anki: 2 sent, 1 refused");
    EXPECT_TRUE(send_notice(result, true)) << "a refusal is told after an accept too";

    // The same day again: nothing to add, nothing to tell after an accept.
    vorn::Card twin = day.load()[2];
    // Takes the refused card out of the next send. That leaves the two cards with note ids, hence
    // "2 unchanged" below.
    twin.accepted = false;  // deleted in the window
    day.update(twin);
    result = finish_send(day, send_session_to_anki(day, config_for(anki.url())));
    EXPECT_EQ(result["text"], "Sent to Anki: 2 unchanged");
    EXPECT_EQ(result["ok"], true);
    EXPECT_FALSE(send_notice(result, true));
    EXPECT_EQ(send_notice(result, false)->title, "Sent to Anki");
    EXPECT_EQ(anki.notes().size(), 2u);
}

TEST_F(AppAnkiSend, AnkiDownOffersThePackage) {
    file("d000000000000001", "The {{c1::LAD}} supplies the anterior wall.");
    const vorn::Session day;
    // Kept to show that a failed send leaves the card file the same byte for byte.
    const std::string before = vorn::read_file(day.cards_path());
    const std::string down = "http://127.0.0.1:" + std::to_string(vorn::test::closed_port());
    Json result = finish_send(day, send_session_to_anki(day, config_for(down)));
    EXPECT_THAT(result["text"].get<std::string>(), HasSubstr("Anki is not reachable at " + down));
    EXPECT_THAT(result["text"].get<std::string>(), HasSubstr("2055492159"));
    EXPECT_EQ(result["offer_export"], true);
    EXPECT_EQ(result["error"], true);
    EXPECT_EQ(vorn::read_file(day.cards_path()), before);
    Notice n = *send_notice(result, true);
    EXPECT_EQ(n.title, "Anki is not reachable");
    EXPECT_EQ(n.subtitle, "Your cards are safe in today's session");
    EXPECT_THAT(n.message, HasSubstr("Export and open in Anki"));

    // A key Anki asks for and Tavrin does not have.
    AnkiConnectStandIn::Options o;
    o.api_key = "s3cret";
    AnkiConnectStandIn locked(o);
    result = finish_send(day, send_session_to_anki(day, config_for(locked.url())));
    EXPECT_THAT(result["text"].get<std::string>(), HasSubstr("AnkiConnect asks for an API key"));
    // Anki was reached and only turned the request down, so the package is not offered as it is
    // when nothing answers.
    EXPECT_EQ(result["offer_export"], false);
}

TEST_F(AppAnkiSend, TheTodaysCardsWindowSendsAndShowsEachCard) {
    AnkiConnectStandIn anki;
    file("d000000000000001", "The {{c1::LAD}} supplies the anterior wall.");
    struct {
        std::vector<std::string> fns;
        std::vector<Json> args;
    } page;
    PageCalls calls{[&](const std::string& fn, std::vector<Json> args) {
                        page.fns.push_back(fn);
                        // A call without arguments is stored as null, so fns and args stay the
                        // same length and one index fits both.
                        page.args.push_back(args.empty() ? Json() : args[0]);
                    },
                    [] {}};
    const Json cfg = config_for(anki.url());
    ReviewLogic logic([] { return vorn::Session(); }, [](bool) { return std::string(); }, calls,
                      [&](std::function<void(const Json&)> done) {
                          const vorn::Session day;
                          // Calls done before returning, so the page has its answer as soon as
                          // on_message ends and no main loop is needed.
                          done(finish_send(day, send_session_to_anki(day, cfg)));
                      });
    logic.on_message(Json{{"action", "send"}});
    ASSERT_EQ(page.fns, std::vector<std::string>{"sent"});
    EXPECT_EQ(page.args[0]["text"], "Sent to Anki: 1 sent");
    EXPECT_EQ(page.args[0]["cards"][0]["id"], "d000000000000001");

    // A window without a way to send says so.
    ReviewLogic without([] { return vorn::Session(); }, [](bool) { return std::string(); }, calls);
    without.on_message(Json{{"action", "send"}});
    // The recorder is shared with the first window, so the newest entry is checked, not the whole
    // list.
    ASSERT_EQ(page.fns.back(), "status");
    EXPECT_THAT(page.args.back().get<std::string>(), HasSubstr("not available"));
}

TEST_F(AppAnkiSend, SendsAskedForMeanwhileFollowOnceTogether) {
    AnkiConnectStandIn anki;
    file("d000000000000001", "The {{c1::LAD}} supplies the anterior wall.");
    const Json cfg = config_for(anki.url());
    // The first worker is held, to be run here; later ones run on threads of their own.
    std::function<void()> held;
    // The first callable brings results back to the main loop, the second starts the network work.
    AnkiSender sender([](std::function<void()> fn) { vorn::platform::call_after(std::move(fn)); },
                      [&](std::function<void()> fn) {
                          // held is never cleared after it runs, so only the first worker lands in
                          // it and each later one gets a thread.
                          if (!held) held = std::move(fn);
                          else std::thread(std::move(fn)).detach();
                      });
    std::vector<std::string> heard;
    sender.send(cfg, [&](const Json& r) { heard.push_back("first: " + r["text"].get<std::string>()); });
    // Busy from the moment of asking, even though the worker has not run yet.
    ASSERT_TRUE(sender.busy());
    held();  // the first send's network part; its result waits for the main loop
    EXPECT_TRUE(sender.busy());
    // Accepted while the first send is not done yet: sent by the one that follows.
    file("d000000000000002", "The {{c1::RCA}} supplies the SA node.");
    sender.send(cfg, [&](const Json& r) { heard.push_back("second: " + r["text"].get<std::string>()); });
    sender.send(cfg, [&](const Json& r) { heard.push_back("third: " + r["text"].get<std::string>()); });
    ASSERT_TRUE(vorn::platform::run_until([&] { return heard.size() == 3; }, 30));
    EXPECT_FALSE(sender.busy());
    EXPECT_EQ(heard[0], "first: Sent to Anki: 1 sent");
    EXPECT_EQ(heard[1], "second: Sent to Anki: 1 sent, 1 unchanged");
    // Both waiting sends get the result of a single run: card 2 is sent, card 1 already has its
    // note. Had the third run by itself, it would have found both cards sent and said "2
    // unchanged".
    EXPECT_EQ(heard[2], "third: Sent to Anki: 1 sent, 1 unchanged");
    EXPECT_EQ(anki.notes().size(), 2u);
    for (const auto& c : vorn::Session().load()) EXPECT_TRUE(c.anki_note_id) << c.id;
}
