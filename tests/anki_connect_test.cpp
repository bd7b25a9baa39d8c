// The AnkiConnect client against the stand-in Anki and against servers that are not AnkiConnect:
// the health check, the key, the reply forms and every way a request can fail.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/anki_connect_stand_in.hpp"
#include "support/scoped_env.hpp"
#include "support/stub_server.hpp"
#include "vorn/anki/anki_connect.hpp"
#include "vorn/base/error.hpp"
#include "vorn/base/http.hpp"

using namespace vorn;
using namespace vorn::anki;
using ::testing::HasSubstr;
using test::AnkiConnectStandIn;

namespace {

// Runs `f` and returns the failure it raised; fails the test when it raised none.
template <typename F>
Error failure_of(F&& f) {
    try {
        f();
    } catch (const Error& e) {
        return e;
    }
    ADD_FAILURE() << "no failure";
    return Error("none", "");
}

}  // namespace

TEST(AnkiConnectClient, HealthCheckNamesTheVersionOrWhatIsWrong) {
    AnkiConnectStandIn anki;
    EXPECT_EQ(AnkiConnect(anki.url()).check(), 6);
    EXPECT_EQ(anki.requests(), std::vector<std::string>{""});  // an empty POST, no action

    // Nothing listens: Anki is not running, or runs without the add-on.
    const std::string down = "http://127.0.0.1:" + std::to_string(test::closed_port());
    Error e = failure_of([&] { AnkiConnect(down).check(); });
    EXPECT_EQ(e.kind(), ANKI_UNREACHABLE);
    EXPECT_THAT(e.message(), HasSubstr("Anki is not reachable at " + down));
    EXPECT_THAT(e.message(), HasSubstr("2055492159"));
    EXPECT_THAT(e.message(), HasSubstr("nothing is lost"));

    struct Case {
        int status;
        std::string body;
        std::string says;
    };
    for (const Case& c : {Case{200, "<html>router login</html>", "not AnkiConnect"},
                          Case{200, "AnkiConnect v.5", "update the add-on"},
                          Case{403, "", "403"},
                          Case{404, "not found", "not AnkiConnect"}}) {
        test::StubServer other;
        other.reply(c.status, c.body, "text/plain");
        Error err = failure_of([&] { AnkiConnect(other.url()).check(); });
        EXPECT_EQ(err.kind(), ANKI_REPLY_ERROR) << c.body;
        EXPECT_THAT(err.message(), HasSubstr(c.says)) << c.body;
    }
}

TEST(AnkiConnectClient, TheKeyIsAskedForAndCheckedAsTheAddOnDoes) {
    struct Case {
        std::string anki_key, our_key;
        bool old_spelling;
        const char* outcome;  // "" when every action goes through
    };
    for (const Case& c : {Case{"", "", false, ""},
                          Case{"s3cret", "s3cret", false, ""},
                          Case{"s3cret", "s3cret", true, ""},
                          Case{"s3cret", "", false, "asks for an API key"},
                          Case{"s3cret", "", true, "asks for an API key"},
                          Case{"s3cret", "wrong", false, "refused the saved API key"},
                          // A key where the add-on has none is refused by the add-on just the same.
                          Case{"", "stray", false, "refused the saved API key"}}) {
        AnkiConnectStandIn::Options o;
        o.api_key = c.anki_key;
        o.old_key_spelling = c.old_spelling;
        AnkiConnectStandIn anki(o);
        AnkiConnect client(anki.url(), c.our_key);
        const std::string label = c.anki_key + "/" + c.our_key + (c.old_spelling ? " old" : "");
        if (!*c.outcome) {
            Permission p = client.request_permission();
            EXPECT_TRUE(p.granted) << label;
            EXPECT_EQ(p.key_required, !c.anki_key.empty()) << label;
            EXPECT_EQ(p.version, 6) << label;
            EXPECT_EQ(client.call("version"), 6) << label;
            EXPECT_EQ(client.multi({{"deckNames"}})[0].result, Json::array({"Default"})) << label;
            continue;
        }
        Error e = failure_of([&] {
            client.request_permission();  // a missing key is told here, before any action
            client.call("deckNames");
        });
        EXPECT_EQ(e.kind(), ANKI_KEY_REFUSED) << label;
        EXPECT_THAT(e.message(), HasSubstr(c.outcome)) << label;
        EXPECT_THAT(e.message(), HasSubstr("ANKICONNECT_API_KEY")) << label;
        EXPECT_THAT(e.message(), ::testing::Not(HasSubstr(c.anki_key.empty() ? "no key here" : c.anki_key))) << label;
        // The inner actions of a batch carry the key too.
        if (!c.our_key.empty() && c.anki_key == c.our_key) continue;
        EXPECT_EQ(failure_of([&] { client.multi({{"deckNames"}}); }).kind(), ANKI_KEY_REFUSED) << label;
    }
}

TEST(AnkiConnectClient, ErrorsAreReadFromEveryReply) {
    AnkiConnectStandIn anki;
    AnkiConnect client(anki.url());
    // The add-on answers 200 with its error in the reply; the client raises Anki's own words.
    Error e = failure_of([&] { client.call("modelFieldNames", Json{{"modelName", "Nope"}}); });
    EXPECT_EQ(e.kind(), ANKI_ACTION_FAILED);
    EXPECT_EQ(e.message(), "model was not found: Nope");
    EXPECT_EQ(failure_of([&] { client.call("exportEverything"); }).message(), "unsupported action");

    // A batch answers each action on its own, in one request.
    const std::size_t before = client.requests();
    auto r = client.multi({{"version"}, {"modelFieldNames", Json{{"modelName", "Nope"}}}, {"deckNames"}});
    ASSERT_EQ(r.size(), 3u);
    EXPECT_TRUE(r[0].ok());
    EXPECT_EQ(r[0].result, 6);
    EXPECT_EQ(r[1].error, "model was not found: Nope");
    EXPECT_TRUE(r[2].ok());
    EXPECT_EQ(client.requests(), before + 1);

    // Answers that are not the add-on's are told apart from Anki's errors.
    for (const auto& [status, body] : std::vector<std::pair<int, std::string>>{
             {200, "null"}, {200, "[1, 2]"}, {200, R"({"result": 6})"}, {200, "AnkiConnect v.6"}, {500, ""}, {403, ""}}) {
        test::StubServer other;
        other.reply(status, body, "text/json");
        Error err = failure_of([&] { AnkiConnect(other.url()).call("version"); });
        EXPECT_EQ(err.kind(), ANKI_REPLY_ERROR) << status << " " << body;
    }
}

TEST(AnkiConnectClient, TheAddOnRefusesWebOriginsWithAnEmpty403) {
    // Why only this process talks to Anki, never a window page: the add-on refuses a page's origin.
    AnkiConnectStandIn anki;
    struct Case {
        std::string origin;
        int status;
    };
    for (const Case& c : {Case{"https://example.com", 403}, Case{"file://", 403}, Case{"http://localhost", 200},
                          Case{"http://127.0.0.1:5173", 200}, Case{"", 200}}) {
        http::Request req;
        req.method = "POST";
        req.url = anki.url();
        req.body = R"({"action": "version", "version": 6})";
        if (!c.origin.empty()) req.headers = {{"Origin", c.origin}};
        http::Response res = http::send(req);
        EXPECT_EQ(res.status, c.status) << c.origin;
        if (c.status == 403) EXPECT_EQ(res.body, "") << c.origin;
        else EXPECT_EQ(Json::parse(res.body), Json::parse(R"({"result": 6, "error": null})")) << c.origin;
    }
}

TEST(AnkiConnectClient, TheConfigurationNamesTheAddressAndTheCredentialTheKey) {
    test::ScopedEnv key("ANKICONNECT_API_KEY", "from-env");
    EXPECT_EQ(anki_connect_from(Json::object()).url(), "http://127.0.0.1:8765");
    EXPECT_EQ(anki_connect_from(Json{{"anki_connect_url", ""}}).url(), "http://127.0.0.1:8765");
    EXPECT_EQ(anki_connect_from(Json{{"anki_connect_url", "http://10.0.0.5:8765"}}).url(), "http://10.0.0.5:8765");
    EXPECT_TRUE(anki_connect_from(Json::object()).has_key());
    for (const char* bad : {"127.0.0.1:8765", "file:///etc/passwd", "ftp://host"})
        EXPECT_EQ(failure_of([&] { anki_connect_from(Json{{"anki_connect_url", bad}}); }).kind(), "ConfigError") << bad;

    // The key reaches the add-on in the request body, never in the address.
    AnkiConnectStandIn::Options o;
    o.api_key = "from-env";
    AnkiConnectStandIn anki(o);
    EXPECT_EQ(anki_connect_from(Json{{"anki_connect_url", anki.url()}}).call("version"), 6);
}
