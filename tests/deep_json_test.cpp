// JSON nested far deeper than any real file or reply: every reader of outside text refuses it with a
// clear error (or skips it, like any other damaged record) instead of running out of stack.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "platform/web_panel.hpp"
#include "support/run_program.hpp"
#include "support/stub_server.hpp"
#include "support/temp_home.hpp"
#include "vorn/ai/anthropic.hpp"
#include "vorn/ai/hosted.hpp"
#include "vorn/ai/openai_compat.hpp"
#include "vorn/base/error.hpp"
#include "vorn/base/fsutil.hpp"
#include "vorn/base/json.hpp"
#include "vorn/cards/schema.hpp"
#include "vorn/cards/session.hpp"
#include "vorn/settings/config.hpp"
#include "vorn/settings/credentials.hpp"
#include "vorn/tags/tagtree.hpp"

namespace fs = std::filesystem;
using namespace vorn;
using test::StubServer;

namespace {

constexpr size_t DEEP = 100000;

// `depth` arrays around `inner`.
std::string arrays(size_t depth, const std::string& inner = "1") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

// `depth` objects around `inner`, each with the one key "a".
std::string objects(size_t depth, const std::string& inner = "1") {
    std::string out;
    for (size_t i = 0; i < depth; ++i) out += "{\"a\":";
    out += inner;
    out += std::string(depth, '}');
    return out;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string card_line(const std::string& id, const std::string& masks = "[]") {
    return R"({"id": ")" + id + R"(", "kind": "cloze", "text": "Card )" + id + R"(", "masks": )" + masks + "}";
}

TEST(DeepJson, ParseRefusesNestingBeyondTheLimitAndNamesTheText) {
    const std::string cases[] = {
        arrays(DEEP),
        objects(DEEP),
        arrays(JSON_MAX_DEPTH + 1),
        objects(JSON_MAX_DEPTH / 2, arrays(JSON_MAX_DEPTH / 2 + 1)),
        "{\"x\": [1, 2, " + arrays(DEEP) + "]}",
        std::string(DEEP, '['),  // never closed
    };
    for (const auto& text : cases) {
        try {
            parse_json(text, "reply.json");
            FAIL() << "accepted nesting of " << text.size() << " bytes";
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), "JSONDecodeError");
            EXPECT_TRUE(contains(e.message(), "reply.json")) << e.message();
            EXPECT_TRUE(contains(e.message(), "nested deeper than " + std::to_string(JSON_MAX_DEPTH)))
                << e.message();
        }
    }
}

TEST(DeepJson, NestingUpToTheLimitAndBracketsInTextAreFine) {
    Json deepest = parse_json(arrays(JSON_MAX_DEPTH));
    EXPECT_EQ(dump_line(deepest), arrays(JSON_MAX_DEPTH));
    EXPECT_EQ(dump_small(parse_json(objects(JSON_MAX_DEPTH))).size(), objects(JSON_MAX_DEPTH).size() +
                                                                          JSON_MAX_DEPTH);  // ": " after each key
    EXPECT_FALSE(dump_config(deepest).empty());
    // Brackets inside strings are text, not nesting.
    Json text = parse_json("{\"label\": \"" + std::string(DEEP, '[') + std::string(DEEP, '{') + "\"}");
    EXPECT_EQ(text["label"].get<std::string>().size(), 2 * DEEP);
}

TEST(DeepJson, ValidationOfRecordsRefusesDeepText) {
    for (const auto& masks : {arrays(DEEP), "[{\"label\": " + arrays(DEEP) + ", \"left\": 0}]"}) {
        try {
            Card::from_json(card_line("a", masks));
            FAIL();
        } catch (const ValidationError& e) {
            EXPECT_TRUE(contains(e.message(), "validation error in a saved card: invalid JSON")) << e.message();
            EXPECT_TRUE(contains(e.message(), "nested deeper than")) << e.message();
        }
    }
    EXPECT_THROW(Generation::from_json(R"({"cards": [], "source_summary": )" + arrays(DEEP) + "}"), ValidationError);
    EXPECT_THROW(FigureLabels::from_json(objects(DEEP)), ValidationError);
}

TEST(DeepJson, ADeepCardLineIsSkippedAndTheOthersLoad) {
    test::TempHome home("vorn-deep-json-");
    Session day("2025-03-14");
    const std::string deep_mask = "[{\"label\": " + arrays(DEEP) + R"(, "left": 0.1, "top": 0.1, "width": 0.2, "height": 0.2}])";
    append_line(day.cards_path(), card_line("good1"));
    append_line(day.cards_path(), card_line("deep", deep_mask));
    append_line(day.cards_path(), card_line("good2"));
    testing::internal::CaptureStderr();
    std::vector<Card> cards = day.load();
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(cards.size(), 2u);
    EXPECT_EQ(cards[0].id, "good1");
    EXPECT_EQ(cards[1].id, "good2");
    EXPECT_TRUE(contains(err, "line 2 is not a valid card")) << err;
    EXPECT_TRUE(contains(err, "nested deeper than")) << err;
}

TEST(DeepJson, DeepConfigurationIsRefusedAndKept) {
    test::TempHome home("vorn-deep-json-");
    const std::string text = "{\"deck_name\": \"D\", \"resource_match\": " + objects(DEEP) + "}";
    write_file_atomic(CONFIG_PATH(), text);
    try {
        load_config();
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), "ConfigError");
        EXPECT_TRUE(contains(e.message(), CONFIG_PATH().string())) << e.message();
        EXPECT_TRUE(contains(e.message(), "nested deeper than")) << e.message();
    }
    EXPECT_EQ(read_file(CONFIG_PATH()), text);
}

TEST(DeepJson, HostedRepliesAndErrorBodies) {
    StubServer server;
    // An error whose detail is too deep to read is reported by its status alone.
    for (int status : {400, 422, 500}) {
        server.reply(status, "{\"detail\": " + arrays(DEEP) + "}");
        try {
            me(server.url(), "code");
            FAIL() << status;
        } catch (const HostedError& e) {
            EXPECT_EQ(e.message(), "server error " + std::to_string(status));
        }
    }
    // A success reply with a deep member is not JSON the client reads.
    const std::string generation = R"({"cards": [], "source_summary": "s", "hint_addressed": true})";
    server.reply(200, "{\"generation\": " + generation + ", \"usage\": " + objects(DEEP) + "}");
    try {
        generate_hosted({.server = server.url(), .code = "c", .text = "t"});
        FAIL();
    } catch (const HostedError&) {
        FAIL() << "a bad success reply is not the service's error";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), "JSONDecodeError");
        EXPECT_TRUE(contains(e.message(), "hosted service reply")) << e.message();
        EXPECT_TRUE(contains(e.message(), "nested deeper than")) << e.message();
    }
    // Nesting within the limit still reads.
    server.reply(200, "{\"generation\": " + generation + ", \"usage\": " + objects(10) + "}");
    EXPECT_TRUE(generate_hosted({.server = server.url(), .code = "c", .text = "t"}).usage.contains("a"));
}

TEST(DeepJson, AnthropicErrorBodiesAndReplies) {
    StubServer server;
    AnthropicClient client({.api_key = "sk-test", .base_url = server.url()});
    const std::string body = R"({"type": "error", "error": {"type": "x", "detail": )" + arrays(DEEP) + "}}";
    server.reply(500, body);
    try {
        client.create(Json{{"model", "m"}});
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), "InternalServerError");
        EXPECT_TRUE(e.message().starts_with("Error code: 500 - {\"type\": \"error\"")) << e.message().substr(0, 80);
        EXPECT_LE(e.message().size(), 400u);
    }
    server.reply(200, "{\"content\": " + arrays(DEEP) + "}");
    try {
        client.create(Json{{"model", "m"}});
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), "JSONDecodeError");
        EXPECT_TRUE(contains(e.message(), "Messages API reply")) << e.message();
    }
}

TEST(DeepJson, ChatCompletionReplies) {
    StubServer server;
    server.reply(200, "{\"choices\": " + arrays(DEEP) + "}");
    try {
        _post(server.url() + "/v1/chat/completions", "k", Json::object());
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), "JSONDecodeError");
        EXPECT_TRUE(contains(e.message(), "chat-completions reply")) << e.message();
    }
}

TEST(DeepJson, PackageDeckColumnTooDeepHoldsNoDecks) {
    test::TempHome home("vorn-deep-json-");
    const fs::path db_path = home.dir() / "old.anki2";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
    const std::string decks = "{\"1\": {\"name\": \"Default\"}, \"2\": {\"name\": " + objects(DEEP, "\"x\"") + "}}";
    const std::string sql = "create table col (decks text); insert into col values ('" + decks + "');";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    EXPECT_TRUE(tagtree::decks_from_sqlite(db_path).empty());
}

TEST(DeepJson, PageMessagesTooDeepAreNoMessages) {
    // A page posts its message as JSON text; one nested too deep is not taken for a message.
    platform::PanelMessage msg = platform::decode_message(Json(objects(DEEP)));
    EXPECT_FALSE(msg.contains("a"));
    EXPECT_TRUE(msg["action"].is_string());
    EXPECT_EQ(platform::decode_message(Json(R"({"action": "accept", "n": [[1]]})"))["n"], Json::parse("[[1]]"));
}

// The command line, as a learner meets it: the day still exports and generation fails cleanly.
class DeepJsonCli : public ::testing::Test {
protected:
    void SetUp() override {
        dir = make_private_temp_dir("vorn-deep-json-cli-");
        env = {{"ANKIVORN_HOME", (dir / "home").string()}, {"VORN_INVITE_CODE", "invite"},
               {"ANTHROPIC_API_KEY", "sk-ant"}, {"OPENAI_API_KEY", "sk-oai"}};
    }
    void TearDown() override { fs::remove_all(dir); }

    test::ProgramResult vorn(const std::vector<std::string>& args) {
        return test::run_program(test::vorn_program(), args, dir, env);
    }
    void config(const Json& members) {
        Json cfg = DEFAULT_CONFIG();
        for (const auto& [k, v] : members.items()) cfg[k] = v;
        write_file_atomic(dir / "home" / "config.json", dump_config(cfg));
    }

    fs::path dir;
    std::map<std::string, std::string> env;
};

TEST_F(DeepJsonCli, ExportSkipsADeepCardLine) {
    const fs::path cards = dir / "home" / "sessions" / "2025-03-14" / "cards.jsonl";
    append_line(cards, card_line("good1"));
    append_line(cards, card_line("deep", "[{\"label\": " + arrays(DEEP) + "}]"));
    append_line(cards, card_line("good2"));
    test::ProgramResult r = vorn({"export", "--day", "2025-03-14"});
    EXPECT_EQ(r.signal, 0);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "(2 cards)")) << r.out;
    EXPECT_TRUE(contains(r.err, "line 2")) << r.err;
}

TEST_F(DeepJsonCli, GenFailsCleanlyOnDeepReplies) {
    StubServer hosted, anthropic;
    env["ANTHROPIC_BASE_URL"] = anthropic.url();
    const std::string generation = R"({"cards": [], "source_summary": "s", "hint_addressed": true})";
    struct Case {
        Json config;
        StubServer* server;
        int status;
        std::string body;
        std::string expected;  // in the error line
    };
    const Case cases[] = {
        {{{"provider", "hosted"}, {"hosted_server", hosted.url()}}, &hosted, 400, "{\"detail\": " + arrays(DEEP) + "}",
         "server error 400"},
        {{{"provider", "hosted"}, {"hosted_server", hosted.url()}}, &hosted, 200,
         "{\"generation\": " + generation + ", \"usage\": " + objects(DEEP) + "}", "nested deeper than"},
        {{{"provider", "anthropic"}}, &anthropic, 500,
         R"({"error": {"type": "x", "detail": )" + arrays(DEEP) + "}}", "Error code: 500"},
    };
    for (const auto& c : cases) {
        config(c.config);
        c.server->reply(c.status, c.body);
        test::ProgramResult r = vorn({"gen", "--text", "Acute kidney injury"});
        EXPECT_EQ(r.signal, 0) << c.body.substr(0, 40);
        EXPECT_EQ(r.status, 1) << r.err.substr(0, 300);
        EXPECT_TRUE(contains(r.err, c.expected)) << r.err.substr(0, 300);
        EXPECT_LT(r.err.size(), 1000u);
    }
}

}  // namespace
