// Card generation: the user content, the system prompt, the Anthropic Messages request against a
// stand-in server on 127.0.0.1, and the routing of `generate` to the three back ends.

#include <gtest/gtest.h>

#include <vips/vips8>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "support/scoped_env.hpp"
#include "support/stub_server.hpp"
#include "vorn/ai/generate.hpp"
#include "vorn/base/error.hpp"
#include "vorn/base/fsutil.hpp"
#include "vorn/base/http.hpp"
#include "vorn/media/image_block.hpp"
#include "vorn/media/vips.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using test::Recorded;
using test::ScopedEnv;
using test::StubServer;

// A private home for the whole run: nothing here touches the learner's folders.
const fs::path& test_home() {
    static const fs::path home = [] {
        fs::path dir = make_private_temp_dir("vorn-generate-test");
        ::setenv("HOME", dir.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
        ::setenv("ANKIVORN_HOME", (dir / "app").c_str(), 1);
        return dir;
    }();
    return home;
}

std::string styleguide_text() { return read_file(fs::path(VORN_DATA_DIR) / "styleguide.md"); }

// A model answer in the slim record, as the text of a reply.
const char* SLIM_ANSWER = R"({"cards": [
  {"kind": "cloze", "section_title": "Cardiology - Valves", "text": "The {{c1::mitral}} valve has two cusps.",
   "tags": ["Cardio::Valves"], "confidence": 0.9},
  {"kind": "basic", "section_title": "Cardiology - Valves", "text": "Which valve has three cusps?",
   "answer": "Aortic", "confidence": 1}],
 "source_summary": "Heart valves", "hint_addressed": true,
 "figures": [{"label": "Valve diagram", "box": [0.1, 0.2, 0.5, 0.6], "for_cards": [0, 1]}]})";

const char* WIDE_ANSWER = R"({"cards": [
  {"kind": "cloze", "section_title": "S", "text": "{{c1::X}} is Y.", "confidence": 0.5, "rationale": "core fact"}],
 "source_summary": "One sentence.", "hint_addressed": false})";

std::string messages_reply(const std::string& answer_text, const std::string& model = "claude-opus-5",
                           const std::string& stop_reason = "end_turn") {
    Json reply = {{"id", "msg_01XYZ"},
                  {"type", "message"},
                  {"role", "assistant"},
                  {"model", model},
                  {"content", Json::array({Json{{"type", "text"}, {"text", answer_text}}})},
                  {"stop_reason", stop_reason},
                  {"stop_sequence", nullptr},
                  {"usage",
                   {{"input_tokens", 1834},
                    {"cache_creation_input_tokens", 0},
                    {"cache_read_input_tokens", 1500},
                    {"output_tokens", 212}}}};
    return reply.dump();
}

std::string api_error(const std::string& type, const std::string& message) {
    return Json{{"type", "error"}, {"error", {{"type", type}, {"message", message}}}, {"request_id", "req_011"}}.dump();
}

// Every schema object in `schema`, depth first.
void each_object(const Json& schema, const std::function<void(const Json&)>& fn) {
    if (schema.is_object()) {
        fn(schema);
        for (const auto& [k, v] : schema.items()) each_object(v, fn);
    } else if (schema.is_array()) {
        for (const auto& v : schema) each_object(v, fn);
    }
}

class AnthropicRoute : public ::testing::Test {
protected:
    void SetUp() override { test_home(); }

    StubServer server;
    ScopedEnv base{"ANTHROPIC_BASE_URL", server.url()};
    ScopedEnv key{"ANTHROPIC_API_KEY", "sk-ant-test-key"};
    ScopedEnv workspace{"ANTHROPIC_WORKSPACE_ID", std::nullopt};

    Recorded only_request() {
        auto reqs = server.requests();
        EXPECT_EQ(reqs.size(), 1u);
        return reqs.empty() ? Recorded{} : reqs.front();
    }
};

// ------------------------------------------------------------------ user content

TEST(UserContent, LinesInOrderWithEveryContextItem) {
    SourceRef src;
    src.app = "Preview";
    src.document = "Heart.pdf";
    src.page_index = 14;
    src.page_label = "xii";
    src.url = "https://example.org/a?b=1";
    src.breadcrumb = "Cardiology - Valves";
    Json content = build_user_content(std::nullopt, "  why two cusps?\u3000", "\u2003The mitral valve.\n\u00a0",
                                      src, "textbook", "exhaustive", "  radiology resident ", 1600);
    ASSERT_EQ(content.size(), 1u);
    EXPECT_EQ(content[0]["type"], "text");
    EXPECT_EQ(content[0]["text"],
              "capture mode: textbook\n"
              "depth: exhaustive\n"
              "context: application: Preview; document: Heart.pdf; page: xii; url: https://example.org/a?b=1; "
              "document section (use verbatim as section_title): Cardiology - Valves\n"
              "field notes:   radiology resident \n"
              "user hint: why two cusps?\n"
              "captured text:\nThe mitral valve.");
}

TEST(UserContent, OptionalLinesAndPageRules) {
    struct Case {
        std::optional<std::int64_t> index;
        std::optional<std::string> label;
        std::string hint;
        std::string expected;
    };
    const Case cases[] = {
        {0, "", " \t\u2028", "capture mode: other\ndepth: standard\nuser hint: (none)\ncaptured text:\nx"},
        {std::nullopt, std::nullopt, "", "capture mode: other\ndepth: standard\nuser hint: (none)\ncaptured text:\nx"},
        {14, "", "h", "capture mode: other\ndepth: standard\ncontext: page: 14\nuser hint: h\ncaptured text:\nx"},
        {std::nullopt, "iv", "h", "capture mode: other\ndepth: standard\ncontext: page: iv\nuser hint: h\ncaptured text:\nx"},
    };
    for (const auto& c : cases) {
        SourceRef src;
        src.page_index = c.index;
        src.page_label = c.label;
        Json content = build_user_content(std::nullopt, c.hint, "x", src, "other");
        EXPECT_EQ(content.back()["text"], c.expected);
    }
}

TEST(UserContent, ImageComesFirstAndBlankTextAddsNoLine) {
    test_home();
    media::ensure_vips();
    fs::path png = make_private_temp_dir("vorn-uc") / "small.png";
    vips::VImage::black(40, 30, vips::VImage::option()->set("bands", 3)).write_to_file(png.c_str());
    Json content = build_user_content(png, "", " \u3000\n", SourceRef{}, "textbook");
    ASSERT_EQ(content.size(), 2u);
    EXPECT_EQ(content[0]["type"], "image");
    EXPECT_EQ(content[0]["source"]["data"], _image_block(png)["source"]["data"]);
    EXPECT_EQ(content[1]["text"], "capture mode: textbook\ndepth: standard\nuser hint: (none)");
}

TEST(UserContent, NeedsAnImageOrText) {
    for (const char* text : {"", "   ", "\u3000\u2003\n\t\u00a0\u2029"}) {
        try {
            build_user_content(std::nullopt, "a hint", text, SourceRef{}, "textbook");
            FAIL() << "no error for text '" << text << "'";
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), "need an image or text");
        }
    }
}

TEST(Vocabulary, ListOrFixedSentence) {
    EXPECT_EQ(vocab_text({}),
              "Tag vocabulary: none provided. Propose 1-2 tags of the form Subject::Topic for the learner's field.");
    EXPECT_EQ(vocab_text({"Cardio::Valves", "Cardio::Murmurs"}),
              "Tag vocabulary (pick from these; hierarchical with ::):\nCardio::Valves\nCardio::Murmurs");
}

TEST(Styleguide, MissingFileAndRealFile) {
    fs::path empty = make_private_temp_dir("vorn-sg");
    try {
        _styleguide(empty);
        FAIL() << "no error for a missing style guide";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "Generation prompts live on the Vorn server; this install cannot generate locally.");
    }
    write_file_atomic(empty / "styleguide.md", "Write cards.\n");
    EXPECT_EQ(_styleguide(empty), "Write cards.\n");
    // The shipped guide is the system prompt of the local routes.
    const std::string guide = _styleguide();
    EXPECT_NE(guide.find("use verbatim as section_title"), std::string::npos);
    EXPECT_NE(guide.find("hint_addressed"), std::string::npos);
    EXPECT_NE(guide.find("for_cards"), std::string::npos);
}

// ------------------------------------------------------------------ the Messages request

TEST_F(AnthropicRoute, SlimRequestBodyHeadersAndResult) {
    ScopedEnv ws{"ANTHROPIC_WORKSPACE_ID", "  wrkspc_01ABC \n"};
    server.reply(200, messages_reply(SLIM_ANSWER, "claude-opus-5-20260101"));
    SourceRef src;
    src.document = "Heart.pdf";
    GenConfig cfg;
    cfg.tag_vocab = {"Cardio::Valves", "Cardio::Murmurs"};
    GenResult r = generate({.text = "The mitral valve has two cusps.", .source = src, .config = cfg});

    Recorded req = only_request();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, "/v1/messages");
    EXPECT_EQ(req.header("x-api-key"), "sk-ant-test-key");
    EXPECT_EQ(req.header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(req.header("content-type"), "application/json");
    EXPECT_EQ(req.header("anthropic-workspace-id"), "wrkspc_01ABC");

    Json body = Json::parse(req.body);
    Json schema = body["output_config"]["format"]["schema"];
    body["output_config"]["format"].erase("schema");
    Json expected = {
        {"model", "claude-opus-5"},
        {"max_tokens", 4000},
        {"system",
         Json::array({Json{{"type", "text"}, {"text", styleguide_text()}},
                      Json{{"type", "text"},
                           {"text", "Tag vocabulary (pick from these; hierarchical with ::):\nCardio::Valves\nCardio::Murmurs"},
                           {"cache_control", {{"type", "ephemeral"}}}}})},
        {"messages",
         Json::array({Json{{"role", "user"},
                           {"content", Json::array({Json{{"type", "text"},
                                                         {"text",
                                                          "capture mode: textbook\ndepth: standard\ncontext: document: "
                                                          "Heart.pdf\nuser hint: (none)\ncaptured text:\nThe mitral "
                                                          "valve has two cusps."}}})}}})},
        {"output_config", {{"effort", "low"}, {"format", {{"type", "json_schema"}}}}}};
    EXPECT_EQ(body.dump(), expected.dump());

    // The slim record's schema, adapted: closed objects, bounds moved into the description.
    EXPECT_EQ(schema["properties"]["cards"]["items"]["properties"].size(), 7u);
    EXPECT_FALSE(schema["properties"]["cards"]["items"]["properties"].contains("rationale"));
    const Json& confidence = schema["properties"]["cards"]["items"]["properties"]["confidence"];
    EXPECT_FALSE(confidence.contains("minimum"));
    EXPECT_FALSE(confidence.contains("maximum"));
    EXPECT_NE(confidence.value("description", "").find("minimum: 0"), std::string::npos);
    EXPECT_NE(confidence.value("description", "").find("maximum: 1"), std::string::npos);
    int objects = 0;
    each_object(schema, [&](const Json& node) {
        if (node.contains("properties")) {
            ++objects;
            EXPECT_EQ(node.value("additionalProperties", true), false) << node.dump();
        }
    });
    EXPECT_EQ(objects, 3);  // the answer, a card, a figure

    EXPECT_EQ(r.generation.cards.size(), 2u);
    EXPECT_EQ(r.generation.cards[0].text, "The {{c1::mitral}} valve has two cusps.");
    EXPECT_EQ(r.generation.cards[0].rationale, "");
    EXPECT_EQ(r.generation.cards[1].answer, "Aortic");
    EXPECT_EQ(r.generation.figures.at(0).for_cards, (std::vector<std::int64_t>{0, 1}));
    EXPECT_TRUE(r.generation.hint_addressed);
    EXPECT_EQ(r.input_tokens, 1834);
    EXPECT_EQ(r.output_tokens, 212);
    EXPECT_EQ(r.model, "claude-opus-5-20260101");
    EXPECT_FALSE(r.remaining.has_value());
    EXPECT_EQ(r.units, 1);
    EXPECT_GT(r.latency_s, 0);
}

TEST_F(AnthropicRoute, EffortThinkingAndWideRecordFollowTheConfiguration) {
    struct Case {
        std::string model;
        std::string thinking;
        bool slim;
        bool effort_sent;
        bool thinking_sent;
    };
    const Case cases[] = {
        {"claude-haiku-4-5", "adaptive", true, false, false},
        {"claude-haiku-4-5-20251001", "disabled", true, false, true},
        {"claude-sonnet-4-5", "disabled", false, true, true},
        {"claude-opus-5", "enabled", false, true, false},
    };
    for (const auto& c : cases) {
        StubServer local;
        ScopedEnv base_here{"ANTHROPIC_BASE_URL", local.url() + "/"};
        local.reply(200, messages_reply(c.slim ? SLIM_ANSWER : WIDE_ANSWER, c.model));
        GenConfig cfg;
        cfg.model = c.model;
        cfg.thinking = c.thinking;
        cfg.slim = c.slim;
        cfg.effort = "medium";
        cfg.max_tokens = 1234;
        GenResult r = generate({.text = "x", .config = cfg});
        ASSERT_EQ(local.requests().size(), 1u) << c.model;
        EXPECT_EQ(local.requests()[0].path, "/v1/messages");
        Json body = Json::parse(local.requests()[0].body);
        EXPECT_EQ(body["max_tokens"], 1234);
        Json oc = body["output_config"];
        if (c.effort_sent) {
            EXPECT_EQ(oc.dump().substr(0, 28), R"({"effort":"medium","format":)") << c.model;
        } else {
            EXPECT_EQ(oc.size(), 1u) << c.model;
            EXPECT_EQ(oc["format"]["type"], "json_schema");
        }
        EXPECT_EQ(body.contains("thinking"), c.thinking_sent) << c.model;
        if (c.thinking_sent) {
            EXPECT_EQ(body["thinking"], (Json{{"type", "disabled"}}));
        }
        EXPECT_EQ(oc["format"]["schema"]["properties"]["cards"]["items"]["properties"].contains("rationale"), !c.slim);
        if (!c.slim) {
            EXPECT_EQ(r.generation.cards.at(0).rationale, "core fact");
        }
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(AnthropicRoute, UnknownProviderWordsTakeTheAnthropicRoute) {
    server.reply(200, messages_reply(SLIM_ANSWER));
    for (const char* provider : {"anthropic", "", "claude", "Hosted"}) {
        GenConfig cfg;
        cfg.provider = provider;
        generate({.text = "x", .config = cfg});
    }
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 4u);
    for (const auto& r : reqs) EXPECT_EQ(r.path, "/v1/messages");
}

TEST_F(AnthropicRoute, RefusalWithAndWithoutExplanation) {
    struct Case {
        Json stop_details;
        std::string message;
    };
    const Case cases[] = {
        {Json{{"type", "refusal"}, {"category", "cyber"}, {"explanation", "This asks for exploit code."}},
         "model refused: This asks for exploit code."},
        {Json{{"type", "refusal"}, {"category", "cyber"}, {"explanation", ""}},
         R"(model refused: {"type":"refusal","category":"cyber","explanation":""})"},
        {Json{{"type", "refusal"}, {"category", nullptr}}, R"(model refused: {"type":"refusal","category":null})"},
        {Json(nullptr), "model refused: no explanation given"},
    };
    for (const auto& c : cases) {
        Json reply = Json::parse(messages_reply("", "claude-opus-5", "refusal"));
        reply["content"] = Json::array();
        if (!c.stop_details.is_null()) reply["stop_details"] = c.stop_details;
        server.reply(200, reply.dump());
        try {
            generate({.text = "x"});
            FAIL() << "no error for " << c.message;
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), c.message);
        }
    }
}

TEST_F(AnthropicRoute, ApiErrorsKeepTheirTypeAndText) {
    struct Case {
        int status;
        std::string body;
        std::string kind;
        std::string message;
    };
    const Case cases[] = {
        {401, api_error("authentication_error", "invalid x-api-key"), "AuthenticationError",
         "authentication_error: invalid x-api-key"},
        {400,
         api_error("invalid_request_error",
                   "This organization requires the anthropic-workspace-id header to be set to a workspace ID."),
         "BadRequestError",
         "invalid_request_error: This organization requires the anthropic-workspace-id header to be set to a "
         "workspace ID."},
        {400,
         api_error("invalid_request_error",
                   "Your credit balance is too low to access the Anthropic API. Please go to Plans & Billing to "
                   "upgrade or purchase credits."),
         "BadRequestError",
         "invalid_request_error: Your credit balance is too low to access the Anthropic API. Please go to Plans & "
         "Billing to upgrade or purchase credits."},
        {429, api_error("rate_limit_error", "Number of request tokens has exceeded your per-minute rate limit."),
         "RateLimitError", "rate_limit_error: Number of request tokens has exceeded your per-minute rate limit."},
        {529, api_error("overloaded_error", "Overloaded"), "OverloadedError", "overloaded_error: Overloaded"},
        {502, "<html><body>Bad gateway</body></html>", "InternalServerError",
         "Error code: 502 - <html><body>Bad gateway</body></html>"},
    };
    for (const auto& c : cases) {
        server.reply(c.status, c.body);
        try {
            generate({.text = "x"});
            FAIL() << "no error for " << c.status;
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), c.kind);
            EXPECT_EQ(e.message(), c.message);
            EXPECT_EQ(e.message().find("sk-ant-test-key"), std::string::npos);
        }
    }
}

TEST_F(AnthropicRoute, FailuresBelowHttpAreConnectionErrors) {
    ScopedEnv nowhere{"ANTHROPIC_BASE_URL", "http://127.0.0.1:" + std::to_string(test::closed_port())};
    try {
        generate({.text = "x"});
        FAIL() << "no error for a refused connection";
    } catch (const Error& e) {
        EXPECT_NE(e.kind().find("Connection"), std::string::npos) << e.kind();
        EXPECT_EQ(e.message().find("sk-ant-test-key"), std::string::npos);
    }
    // A secure connection to a server that does not speak TLS fails the same way.
    ScopedEnv plain{"ANTHROPIC_BASE_URL", "https://127.0.0.1:" + std::to_string(server.port())};
    try {
        generate({.text = "x"});
        FAIL() << "no error for a failed TLS handshake";
    } catch (const Error& e) {
        EXPECT_NE(e.kind().find("Connection"), std::string::npos) << e.kind() << ": " << e.message();
    }
}

TEST_F(AnthropicRoute, NoKeyFailsAsAuthenticationBeforeSending) {
    ScopedEnv no_key{"ANTHROPIC_API_KEY", ""};
    try {
        generate({.text = "x"});
        FAIL() << "no error without a key";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), "AuthenticationError");
        EXPECT_NE(e.message().find("authentication"), std::string::npos);
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(AnthropicRoute, RepliesOutsideTheRecordFail) {
    const std::string over = R"({"cards": [{"kind": "cloze", "section_title": "S", "text": "t", "confidence": 1.01}],
                                 "source_summary": "s", "hint_addressed": true})";
    const std::string bad_kind = R"({"cards": [{"kind": "essay", "section_title": "S", "text": "t", "confidence": 1}],
                                     "source_summary": "s", "hint_addressed": true})";
    for (const std::string& answer : {over, bad_kind}) {
        server.reply(200, messages_reply(answer));
        EXPECT_THROW(generate({.text = "x"}), ValidationError);
    }
    server.reply(200, messages_reply(R"({"cards": [{"kind": "cloze", "sect)", "claude-opus-5", "max_tokens"));
    try {
        generate({.text = "x"});
        FAIL() << "no error for a cut-off answer";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), "JSONDecodeError");
    }
}

TEST_F(AnthropicRoute, ClientPassedInIsUsed) {
    StubServer other;
    other.reply(200, messages_reply(SLIM_ANSWER));
    AnthropicClient client({.api_key = "sk-other", .base_url = other.url(), .workspace_id = "", .timeout_s = 30});
    generate({.text = "x", .client = &client});
    EXPECT_TRUE(server.requests().empty());
    ASSERT_EQ(other.requests().size(), 1u);
    EXPECT_EQ(other.requests()[0].header("x-api-key"), "sk-other");
    EXPECT_FALSE(other.requests()[0].has_header("anthropic-workspace-id"));
}

// ------------------------------------------------------------------ routing

TEST(Routing, NeedAnImageOrTextBeforeAnyTrafficOnEveryRoute) {
    test_home();
    StubServer server;
    ScopedEnv base{"ANTHROPIC_BASE_URL", server.url()};
    ScopedEnv key{"ANTHROPIC_API_KEY", "k"};
    for (const char* provider : {"hosted", "openai", "anthropic"}) {
        GenConfig cfg;
        cfg.provider = provider;
        cfg.server = server.url();
        cfg.base_url = server.url();
        try {
            generate({.hint = "explain this", .text = " \u3000 ", .config = cfg});
            FAIL() << provider;
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), "need an image or text") << provider;
        }
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST(Routing, AnErrorStatusKeepsTheStatusAndTheWaitTheServiceNames) {
    test_home();
    StubServer server;
    ScopedEnv base{"ANTHROPIC_BASE_URL", server.url()};
    ScopedEnv key{"ANTHROPIC_API_KEY", "k"};
    struct Case {
        const char* provider;
        int status;
        std::string body;
        const char* kind;
        std::optional<double> wait;
    } cases[] = {
        {"anthropic", 429, api_error("rate_limit_error", "slow down"), "RateLimitError", 7},
        {"anthropic", 529, api_error("overloaded_error", "Overloaded"), "OverloadedError", std::nullopt},
        {"hosted", 429, R"({"detail": "Too many requests"})", "HostedError", 7},
        {"hosted", 503, "<html>down</html>", "HostedError", std::nullopt},
        {"openai", 429, R"({"error": {"message": "Rate limit reached"}})", "APIStatusError", 7},
    };
    for (const Case& c : cases) {
        test::Reply reply{c.status, c.body};
        if (c.wait) reply.headers = {{"Retry-After", "7"}};
        server.reply(reply);
        GenConfig cfg;
        cfg.provider = c.provider;
        cfg.server = server.url();
        cfg.base_url = server.url();
        try {
            generate({.text = "x", .config = cfg});
            FAIL() << c.provider << " " << c.status;
        } catch (const http::StatusError& e) {
            EXPECT_EQ(e.kind(), c.kind);
            EXPECT_EQ(e.status(), c.status) << c.provider;
            EXPECT_EQ(e.retry_after_s(), c.wait) << c.provider;
        }
    }
    // Not reaching the service at all has no status.
    GenConfig nowhere;
    nowhere.provider = "hosted";
    nowhere.server = "http://127.0.0.1:" + std::to_string(test::closed_port());
    try {
        generate({.text = "x", .config = nowhere});
        FAIL();
    } catch (const http::StatusError& e) {
        EXPECT_EQ(e.status(), 0);
        EXPECT_EQ(e.message(), "Could not reach the Tavrin server. Check your internet connection.");
    }
}

TEST(Routing, HostedRouteMapsUsageAllowanceAndUnits) {
    test_home();
    media::ensure_vips();
    fs::path png = make_private_temp_dir("vorn-route") / "big.png";
    vips::VImage::gaussnoise(1700, 900).cast(VIPS_FORMAT_UCHAR).write_to_file(png.c_str());

    StubServer server;
    Json generation = Json::parse(WIDE_ANSWER);
    server.reply(200, Json{{"generation", generation},
                           {"usage", {{"in", 900}, {"out", 120}, {"model", "claude-x"}}},
                           {"units", 2},
                           {"remaining", 41}}
                          .dump());
    server.reply(200, Json{{"generation", generation}}.dump());
    GenConfig cfg;
    cfg.provider = "hosted";
    cfg.model = "hosted";
    cfg.server = server.url();
    cfg.invite_code = "INV-123";
    cfg.tag_vocab = {"A::B"};
    GenResult first = generate({.image = png, .hint = " h ", .config = cfg, .kind = "revise_card"});
    GenResult second = generate({.text = "t", .config = cfg});

    EXPECT_EQ(first.input_tokens, 900);
    EXPECT_EQ(first.output_tokens, 120);
    EXPECT_EQ(first.model, "claude-x");
    EXPECT_EQ(first.units, 2);
    EXPECT_EQ(first.remaining, 41);
    EXPECT_EQ(first.generation.cards.at(0).rationale, "core fact");
    EXPECT_EQ(second.input_tokens, 0);
    EXPECT_EQ(second.output_tokens, 0);
    EXPECT_EQ(second.model, "hosted");
    EXPECT_EQ(second.units, 1);
    EXPECT_FALSE(second.remaining.has_value());

    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    Json body = Json::parse(reqs[0].body);
    EXPECT_EQ(body["hint"], " h ");
    EXPECT_EQ(body["kind"], "revise_card");
    EXPECT_EQ(body["media_type"], "image/png");
    EXPECT_EQ(body["image_b64"], _image_block(png, 1600)["source"]["data"]);
    EXPECT_EQ(Json::parse(reqs[1].body)["kind"], "capture");
}

TEST(Routing, OpenAIRouteGetsStyleguideVocabularyAndSettings) {
    test_home();
    StubServer server;
    server.reply(200, Json{{"model", "gpt-5-mini-2025"},
                           {"choices", Json::array({Json{{"message", {{"role", "assistant"}, {"content", SLIM_ANSWER}}}}})},
                           {"usage", {{"prompt_tokens", 77}, {"completion_tokens", 33}}}}
                          .dump());
    GenConfig cfg;
    cfg.provider = "openai";
    cfg.model = "gpt-5-mini";
    cfg.base_url = server.url() + "/v1";
    cfg.api_key = "sk-openai";
    cfg.max_tokens = 999;
    GenResult r = generate({.text = "t", .config = cfg});
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
    Json body = Json::parse(reqs[0].body);
    EXPECT_EQ(body["messages"][0]["content"], styleguide_text() + "\n\n" + vocab_text({}));
    EXPECT_EQ(body["max_tokens"], 999);
    EXPECT_EQ(body["messages"][1]["content"][0]["text"], "capture mode: textbook\ndepth: standard\nuser hint: (none)\ncaptured text:\nt");
    EXPECT_EQ(r.input_tokens, 77);
    EXPECT_EQ(r.output_tokens, 33);
    EXPECT_EQ(r.model, "gpt-5-mini-2025");
    EXPECT_EQ(r.units, 1);
    EXPECT_FALSE(r.remaining.has_value());
    EXPECT_EQ(r.generation.cards.size(), 2u);
}

}  // namespace
}  // namespace vorn
