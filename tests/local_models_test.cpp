// Local models through the OpenAI-compatible back end, against a stand-in that answers as Ollama
// does: its model list, its /api/show capabilities, and its refusal of GIF images and of images for
// a model that reads text only.

#include <gtest/gtest.h>

#include <vips/vips8>

#include <filesystem>
#include <set>

#include "support/stub_server.hpp"
#include "vorn/ai/gen_settings.hpp"
#include "vorn/ai/generate.hpp"
#include "vorn/ai/local_models.hpp"
#include "vorn/ai/openai_compat.hpp"
#include "vorn/base/crypto.hpp"
#include "vorn/base/error.hpp"
#include "vorn/base/fsutil.hpp"
#include "vorn/media/vips.hpp"
#include "vorn/settings/config.hpp"

namespace fs = std::filesystem;
using namespace vorn;
using test::Recorded;
using test::Reply;
using test::StubServer;

namespace {

// Used as the assistant's message text, so it is JSON carried inside a JSON string. The cut_off
// mode depends on its layout: the first 60 characters end inside the key "text", which leaves
// nothing that parses.
const char* SLIM = R"({"cards": [{"kind": "cloze", "section_title": "Cardio", "text": "The {{c1::SA node}} sets the rate.",
  "answer": "", "extra": "", "tags": [], "confidence": 0.9}], "source_summary": "Pacemaker.", "hint_addressed": true,
  "figures": []})";

// How the stand-in answers chat requests.
enum class Chat { ok, fenced, refuses_schema, cut_off };

// An Ollama stand-in: "llava:7b" reads images, "llama3.2:3b" reads text only.
struct Ollama {
    // The handler runs for requests made after the constructor has returned, so it takes the mode
    // by value. It tries the routes in turn: the model list, the capabilities, then chat, with a
    // plain 404 for other paths.
    explicit Ollama(Chat mode = Chat::ok) {
        server.respond([mode](const Recorded& r) -> Reply {
            if (r.method == "GET" && r.path == "/v1/models")
                return {200, R"({"object": "list", "data": [{"id": "llava:7b", "object": "model", "owned_by": "library"},
                                {"id": "llama3.2:3b", "object": "model", "owned_by": "library"}]})"};
            if (r.method == "POST" && r.path == "/api/show") {
                const std::string model = Json::parse(r.body).value("model", "");
                if (model == "llava:7b") return {200, R"({"details": {}, "capabilities": ["completion", "vision"]})"};
                if (model == "llama3.2:3b") return {200, R"({"details": {}, "capabilities": ["completion", "tools"]})"};
                return {404, R"({"error": "model ')" + model + R"(' not found"})"};
            }
            if (r.method != "POST" || r.path != "/v1/chat/completions") return {404, "404 page not found", "text/plain"};
            const Json body = Json::parse(r.body);
            // A chat request without a temperature gets an error instead of cards, so a test that
            // expects cards also fails if the client stops sending one.
            if (!body.contains("temperature")) return {500, R"({"error": {"message": "stand-in: no temperature"}})"};
            // Images are looked for in the second message, whose content must be a list of objects
            // with a type. The format is checked before the model, so a GIF sent to llama3.2:3b
            // would get the 400, not the 500.
            for (const auto& part : body["messages"][1]["content"]) {
                if (part["type"] != "image_url") continue;
                const std::string url = part["image_url"]["url"];
                if (!url.starts_with("data:image/png;base64,") && !url.starts_with("data:image/jpeg;base64,"))
                    return {400, R"({"error": {"message": "invalid image input", "type": "invalid_request_error"}})"};
                if (body["model"] != "llava:7b")
                    return {500, R"({"error": {"message": "this model is missing data required for image input"}})"};
            }
            // Only a json_schema format is refused. A second request with another format type
            // falls through to the normal answer, which lets a client recover by asking again.
            if (mode == Chat::refuses_schema && body["response_format"]["type"] == "json_schema")
                return {400, R"({"error": {"message": "response_format json_schema is not supported"}})"};
            std::string content = SLIM;
            std::string finish = "stop";
            if (mode == Chat::fenced) content = "```json\n" + content + "\n```";
            if (mode == Chat::cut_off) {
                content = content.substr(0, 60);
                finish = "length";
            }
            Json reply = Json::object();
            reply["id"] = "chatcmpl-1";
            reply["model"] = body["model"];
            reply["choices"] = Json::array(
                {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}, {"finish_reason", finish}}});
            reply["usage"] = {{"prompt_tokens", 900}, {"completion_tokens", 80}};
            return {200, reply.dump()};
        });
    }
    // The base address includes /v1, but /api/show is answered at the server root, so the code
    // under test has to leave out /v1 when it asks for capabilities.
    std::string base() const { return server.url() + "/v1"; }
    // Leaves out model list and capability requests, so its size counts chat calls alone. The
    // result is a copy and does not grow with later requests.
    std::vector<Recorded> chats() const {
        std::vector<Recorded> out;
        for (const auto& r : server.requests())
            if (r.path == "/v1/chat/completions") out.push_back(r);
        return out;
    }
    StubServer server;
};

class LocalModels : public ::testing::Test {
protected:
    void SetUp() override {
        dir = make_private_temp_dir("vorn-local-models");
        media::ensure_vips();
    }
    void TearDown() override { fs::remove_all(dir); }

    // libvips picks the encoder from the file suffix, so the name decides whether a PNG, JPEG, GIF
    // or WebP is written. SetUp must have started libvips first. The image test looks for the 60
    // by 40 size in the picture sent.
    fs::path image(const std::string& name) {
        fs::path p = dir / name;
        vips::VImage::black(60, 40, vips::VImage::option()->set("bands", 3)).write_to_file(p.c_str());
        return p;
    }

    GenConfig local(const std::string& base, const std::string& model) {
        Json cfg = DEFAULT_CONFIG();
        cfg["provider"] = "local";
        cfg["local_base_url"] = base;
        cfg["local_model"] = model;
        return gen_config(cfg);
    }

    fs::path dir;
};

TEST_F(LocalModels, TheChoiceTakesTheLocalServerAndItsModel) {
    Json cfg = DEFAULT_CONFIG();
    cfg["provider"] = "local";
    GenConfig g = gen_config(cfg);
    EXPECT_EQ(g.provider, "openai");
    EXPECT_TRUE(g.local);
    EXPECT_EQ(g.base_url, "http://127.0.0.1:11434/v1");
    EXPECT_EQ(g.api_key, "");
    cfg["local_base_url"] = "http://127.0.0.1:8080/v1";
    cfg["local_model"] = "qwen2.5-vl";
    g = gen_config(cfg);
    EXPECT_EQ(g.base_url, "http://127.0.0.1:8080/v1");
    EXPECT_EQ(g.model, "qwen2.5-vl");
    // The local address and model are still in the configuration here, so the provider alone
    // decides the local flag.
    cfg["provider"] = "openai";
    EXPECT_FALSE(gen_config(cfg).local);
}

TEST_F(LocalModels, ModelListAndWhetherAModelReadsImages) {
    Ollama ollama;
    EXPECT_EQ(list_models(ollama.base() + "/"), (std::vector<std::string>{"llava:7b", "llama3.2:3b"}));
    // The answer has three states. An empty optional equals neither true nor false, so the false
    // expected for llama3.2:3b cannot be met by an answer of unknown, which is what the 404 for
    // "missing" gives.
    EXPECT_EQ(model_reads_images(ollama.base(), "llava:7b"), true);
    EXPECT_EQ(model_reads_images(ollama.base(), "llama3.2:3b"), false);
    EXPECT_EQ(model_reads_images(ollama.base(), "missing"), std::nullopt);
    EXPECT_EQ(Json::parse(ollama.server.requests().back().body), Json::parse(R"({"model": "missing"})"));
    EXPECT_EQ(ollama.server.requests().back().path, "/api/show");

    // A server that does not say (llama.cpp's has no /api/show), and no server at all.
    StubServer plain;
    plain.reply(404, "Not Found", "text/plain");
    EXPECT_EQ(model_reads_images(plain.url() + "/v1", "any"), std::nullopt);
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(test::closed_port()) + "/v1";
    EXPECT_EQ(model_reads_images(nowhere, "any"), std::nullopt);
    // Unlike model_reads_images, which turns an unreachable server into nullopt, list_models has
    // to throw. ADD_FAILURE is reached only if it returns.
    try {
        list_models(nowhere);
        ADD_FAILURE() << "a model list came from nowhere";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), "ConnectionError");
        EXPECT_EQ(e.message(), "No model server answers at " + nowhere + ".");
    }
}

TEST_F(LocalModels, ImagesGoAsPngOrJpegWithTemperatureAlwaysSet) {
    struct Case {
        const char* file;
        const char* sent_as;
    };
    for (const Case& c : {Case{"shot.png", "data:image/png;base64,"}, Case{"shot.jpg", "data:image/jpeg;base64,"},
                          Case{"anim.gif", "data:image/png;base64,"}, Case{"pic.webp", "data:image/png;base64,"}}) {
        Ollama ollama;
        GenResult r = generate({.image = image(c.file), .hint = "pacemaker", .config = local(ollama.base(), "llava:7b")});
        ASSERT_EQ(r.generation.cards.size(), 1u) << c.file;
        EXPECT_EQ(r.model, "llava:7b");
        ASSERT_EQ(ollama.chats().size(), 1u) << c.file;
        const Json body = Json::parse(ollama.chats()[0].body);
        EXPECT_EQ(body["temperature"], 0.2);
        const std::string url = body["messages"][1]["content"][0]["image_url"]["url"];
        EXPECT_TRUE(url.starts_with(c.sent_as)) << c.file << ": " << url.substr(0, 40);
        // The picture sent is the captured one, whatever its encoding.
        const std::string bytes = base64_decode(url.substr(url.find(',') + 1));
        // The bytes start after the comma that ends the data URL's prefix. libvips reads from this
        // buffer without copying it, so bytes has to outlive sent.
        vips::VImage sent = vips::VImage::new_from_buffer(bytes.data(), bytes.size(), "");
        EXPECT_EQ(sent.width(), 60);
        EXPECT_EQ(sent.height(), 40);
    }
}

TEST_F(LocalModels, AModelThatReadsTextOnlyIsNeverSentAnImage) {
    Ollama ollama;
    try {
        generate({.image = image("shot.png"), .config = local(ollama.base(), "llama3.2:3b")});
        ADD_FAILURE() << "an image went to a text-only model";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), "ModelCannotReadImages");
        EXPECT_EQ(e.message(), "The model llama3.2:3b reads text only, so it cannot make cards from a picture. Pick a "
                               "model that reads images in Settings, or make a text-only capture.");
    }
    // Asking /api/show is allowed; what must not happen is a chat request, so the refusal has to
    // come before the picture is sent.
    EXPECT_TRUE(ollama.chats().empty());
    // Text it reads.
    GenResult r = generate({.text = "The SA node sets the heart rate.", .config = local(ollama.base(), "llama3.2:3b")});
    EXPECT_EQ(r.generation.cards.size(), 1u);
    // Without the check (an OpenAI-compatible service that is not local) nothing is asked first.
    GenConfig remote = local(ollama.base(), "llava:7b");
    remote.local = false;
    // Counts requests to any path, not just chats. One more means the chat itself, so a capability
    // check made first would raise the difference to two.
    const size_t before = ollama.server.requests().size();
    generate({.image = image("shot.png"), .config = remote});
    EXPECT_EQ(ollama.server.requests().size(), before + 1);
}

TEST_F(LocalModels, ServersThatIgnoreTheSchemaStillGiveCards) {
    for (Chat mode : {Chat::fenced, Chat::refuses_schema}) {
        Ollama ollama(mode);
        GenResult r = generate({.text = "The SA node sets the heart rate.", .config = local(ollama.base(), "llava:7b")});
        EXPECT_EQ(r.generation.cards.at(0).text, "The {{c1::SA node}} sets the rate.");
        const auto chats = ollama.chats();
        // Fenced JSON is unwrapped from the first reply, so one request is enough. With the schema
        // refused, the first request gets a 400 and a second brings the cards, which makes two.
        ASSERT_EQ(chats.size(), mode == Chat::refuses_schema ? 2u : 1u);
        EXPECT_EQ(Json::parse(chats.back().body)["temperature"], 0.2);
    }
}

TEST_F(LocalModels, AReplyCutByTheContextLimitIsReportedAsSuch) {
    Ollama ollama(Chat::cut_off);
    try {
        generate({.text = "The SA node sets the heart rate.", .config = local(ollama.base(), "llava:7b")});
        ADD_FAILURE() << "a cut-off reply made cards";
    } catch (const Error& e) {
        // The reply shows two signs of trouble, broken JSON and the finish reason "length". The
        // error must speak of the length limit, not of a parse failure, and mention num_ctx.
        EXPECT_EQ(e.kind(), "ReplyCutOffError");
        EXPECT_NE(e.message().find("cut off at its length limit"), std::string::npos) << e.message();
        EXPECT_NE(e.message().find("num_ctx"), std::string::npos) << e.message();
    }
}

}  // namespace
