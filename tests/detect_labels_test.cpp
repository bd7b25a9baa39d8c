// Figure label detection: the prompt text, the Anthropic structured-output request and the hosted
// labels call, both against a stand-in server on 127.0.0.1, and the refusal of the OpenAI route.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/gray_images.hpp"
#include "support/scoped_env.hpp"
#include "support/stub_server.hpp"
#include "vorn/ai/prompts.hpp"
#include "vorn/base/crypto.hpp"
#include "vorn/base/error.hpp"
#include "vorn/base/fsutil.hpp"
#include "vorn/occlusion/labels.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using test::Recorded;
using test::ScopedEnv;
using test::StubServer;

const char* LABELS_ANSWER = R"({"labels": [{"text": "LAD", "box": [0.1, 0.2, 0.15, 0.24]},
  {"text": "RCA", "box": [0.6, 0.5, 0.65, 0.54]}, {"text": "RCA", "box": [0.6, 0.8, 0.65, 0.84]}],
  "header": "Coronary arteries", "back_extra": "LAD supplies the anterior wall.", "tags": ["Cardio::Anatomy"]})";

std::string messages_reply(const std::string& text, const std::string& stop_reason = "end_turn") {
    return Json{{"id", "msg_01"},
                {"type", "message"},
                {"role", "assistant"},
                {"model", "claude-opus-5-20260101"},
                {"content", Json::array({Json{{"type", "text"}, {"text", text}}})},
                {"stop_reason", stop_reason},
                {"usage", {{"input_tokens", 900}, {"output_tokens", 120}}}}
        .dump();
}

std::vector<std::string> vocabulary(int n) {
    std::vector<std::string> v;
    for (int i = 1; i <= n; ++i) v.push_back("Subject::Topic" + std::to_string(i));
    return v;
}

std::string joined(const std::vector<std::string>& v, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += (i ? ", " : "") + v[i];
    return out;
}

class DetectLabels : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = make_private_temp_dir("detect-labels-test-");
        for (const char* name : {"HOME", "XDG_DATA_HOME", "ANKIVORN_HOME"}) ::setenv(name, dir_.c_str(), 1);
        image_ = dir_ / "figure.png";
        GrayImage g(120, 80);
        vorn::testing::fill_rect(g, 10, 10, 40, 30);
        vorn::testing::write_png(g, image_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
    fs::path image_;
    StubServer server;
    ScopedEnv base{"ANTHROPIC_BASE_URL", server.url()};
    ScopedEnv key{"ANTHROPIC_API_KEY", "sk-ant-test-key"};
    ScopedEnv workspace{"ANTHROPIC_WORKSPACE_ID", std::nullopt};
};

}  // namespace

TEST(LabelPrompt, VocabularyAndHintLines) {
    const std::string prefix =
        "List EVERY text label printed inside this figure: abbreviations, anatomical names, numbers, arrows' "
        "captions. Each with a tight bounding box as fractions of the image. Include repeated labels separately. "
        "Exclude the figure title, axis names in the margins, and caption sentences. Also give a short header for "
        "a flashcard made from this figure, one or two lines of context for the answer side, and 1-2 tags. Tag "
        "vocabulary: ";
    EXPECT_EQ(label_prompt_text({}, ""), prefix + "(none: propose Subject::Topic tags)");
    const auto vocab = vocabulary(250);
    EXPECT_EQ(label_prompt_text(vocab, ""), prefix + joined(vocab, 200));
    // The hint is inserted as given: one ending in a full stop gives two.
    EXPECT_EQ(label_prompt_text({"A::B", "C"}, "only arteries."),
              prefix + "A::B, C\nThe learner says: only arteries.. List only the labels that fit that.");
}

TEST_F(DetectLabels, AnthropicRequestHasOnlyTheFieldsOfTheLabelPass) {
    server.reply(200, messages_reply(LABELS_ANSWER));
    GenConfig cfg;
    cfg.model = "claude-haiku-4-5-20251001";  // still gets the effort "low"
    cfg.effort = "high";
    cfg.max_tokens = 12000;
    cfg.thinking = "disabled";
    cfg.tag_vocab = vocabulary(250);
    LabelsResult r = detect_labels(image_, cfg, "arteries only");

    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, "/v1/messages");
    EXPECT_EQ(reqs[0].header("x-api-key"), "sk-ant-test-key");
    EXPECT_FALSE(reqs[0].has_header("anthropic-workspace-id"));

    Json body = Json::parse(reqs[0].body);
    ASSERT_TRUE(body["output_config"]["format"].is_object());
    const Json schema = body["output_config"]["format"]["schema"];
    body["output_config"]["format"].erase("schema");
    const Json expected = {
        {"model", "claude-haiku-4-5-20251001"},
        {"max_tokens", 4000},
        {"output_config", {{"effort", "low"}, {"format", {{"type", "json_schema"}}}}},
        {"messages",
         Json::array({Json{{"role", "user"},
                           {"content",
                            Json::array({Json{{"type", "image"},
                                              {"source",
                                               {{"type", "base64"},
                                                {"media_type", "image/png"},
                                                {"data", base64_encode(read_file(image_))}}}},
                                         Json{{"type", "text"},
                                              {"text", label_prompt_text(cfg.tag_vocab, "arteries only")}}})}}})}};
    EXPECT_EQ(body.dump(), expected.dump());
    EXPECT_EQ(body.dump().find("cache_control"), std::string::npos);
    // The schema is the label record's: labels with text and box, header, back_extra, tags.
    EXPECT_TRUE(schema["properties"].contains("labels"));
    EXPECT_TRUE(schema["properties"].contains("back_extra"));
    EXPECT_NE(body["messages"][0]["content"][1]["text"].get<std::string>().find(
                  "Subject::Topic200\nThe learner says: arteries only. List only the labels that fit that."),
              std::string::npos);

    EXPECT_EQ(r.labels, FigureLabels::from_json(LABELS_ANSWER));
    EXPECT_FALSE(r.remaining.has_value());
    EXPECT_FALSE(r.units.has_value());
}

TEST_F(DetectLabels, AnthropicWorkspaceRefusalAndErrorsReachTheCaller) {
    ScopedEnv ws{"ANTHROPIC_WORKSPACE_ID", " wrkspc_9 "};
    server.reply(200, messages_reply("", "refusal"));
    try {
        detect_labels(image_, GenConfig{});
        FAIL() << "a refusal was accepted";
    } catch (const Error& e) {
        EXPECT_EQ(e.message().rfind("model refused: ", 0), 0u) << e.message();
    }
    EXPECT_EQ(server.requests().back().header("anthropic-workspace-id"), "wrkspc_9");

    server.reply(401, R"({"type": "error", "error": {"type": "authentication_error", "message": "invalid x-api-key"}})");
    try {
        detect_labels(image_, GenConfig{});
        FAIL() << "an API error was accepted";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), "AuthenticationError");
        EXPECT_NE(e.message().find("invalid x-api-key"), std::string::npos);
    }

    server.reply(200, messages_reply(R"({"labels": [{"text": "LAD"}], "header": "x"})"));
    EXPECT_THROW(detect_labels(image_, GenConfig{}), ValidationError);
}

TEST_F(DetectLabels, HostedRouteSendsHintAndFirstEntriesAndReadsTheAllowance) {
    Json reply = {{"labels", Json::parse(LABELS_ANSWER)}, {"remaining", 41}, {"units", 2}};
    server.reply(200, reply.dump());
    GenConfig cfg;
    cfg.provider = "hosted";
    cfg.server = server.url() + "//";
    cfg.invite_code = "inv-secret";
    cfg.tag_vocab = vocabulary(250);
    LabelsResult r = detect_labels(image_, cfg, "arteries only");

    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, "/v1/labels");
    EXPECT_EQ(reqs[0].header("authorization"), "Bearer inv-secret");
    Json body = Json::parse(reqs[0].body);
    std::vector<std::string> keys;
    for (const auto& [k, v] : body.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"image_b64", "media_type", "hint", "tag_vocab"}));
    EXPECT_EQ(body["image_b64"], base64_encode(read_file(image_)));
    EXPECT_EQ(body["media_type"], "image/png");
    EXPECT_EQ(body["hint"], "arteries only");  // the hint, not the prompt text
    EXPECT_EQ(body["tag_vocab"], Json(std::vector<std::string>(cfg.tag_vocab.begin(), cfg.tag_vocab.begin() + 200)));
    EXPECT_EQ(r.labels.labels.size(), 3u);
    EXPECT_EQ(r.remaining, 41);
    EXPECT_EQ(r.units, 2);

    server.reply(200, Json{{"labels", Json::parse(LABELS_ANSWER)}}.dump());
    cfg.tag_vocab.clear();
    r = detect_labels(image_, cfg);
    body = Json::parse(server.requests().back().body);
    EXPECT_EQ(body["tag_vocab"], Json::array());
    EXPECT_EQ(body["hint"], "");
    EXPECT_FALSE(r.remaining.has_value());
    EXPECT_EQ(r.units, 1);
}

TEST_F(DetectLabels, OpenAIProviderIsRefusedBeforeAnyIo) {
    GenConfig cfg;
    cfg.provider = "openai";
    cfg.base_url = server.url();
    try {
        detect_labels(dir_ / "no-such-image.png", cfg, "hint");
        FAIL() << "the OpenAI route was accepted";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "Image occlusion needs the Tavrin server or an Anthropic key.");
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(DetectLabels, UnreadableImageFailsWithoutARequest) {
    write_file_atomic(dir_ / "broken.png", "not a picture");
    EXPECT_THROW(detect_labels(dir_ / "missing.png", GenConfig{}), Error);
    EXPECT_THROW(detect_labels(dir_ / "broken.png", GenConfig{}), Error);
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace vorn
