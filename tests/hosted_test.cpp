// The hosted service client against a stand-in service on 127.0.0.1.

#include <gtest/gtest.h>

#include <vips/vips8>

#include <filesystem>
#include <string>

#include "support/stub_server.hpp"
#include "vorn/ai/hosted.hpp"
#include "vorn/base/crypto.hpp"
#include "vorn/base/error.hpp"
#include "vorn/base/fsutil.hpp"
#include "vorn/media/image_block.hpp"
#include "vorn/media/vips.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using test::StubServer;

// The value for a reply's "generation" member, not a whole reply. Each test wraps it in its own
// envelope, so the usage and allowance members can vary while the cards stay the same.
const char* GENERATION = R"({"cards": [{"kind": "basic", "section_title": "Renal", "text": "Most common cause of AKI in hospital?",
  "answer": "Acute tubular necrosis", "extra": "", "tags": ["Nephro::AKI"], "confidence": 0.8, "rationale": "r"}],
  "source_summary": "AKI causes.", "hint_addressed": true, "figures": []})";

// Both labels carry the text "LAD" with different boxes, so the count of 2 checked later also
// shows that labels with equal text are not merged.
const char* LABELS = R"({"labels": [{"text": "LAD", "box": [0.1, 0.1, 0.2, 0.15]}, {"text": "LAD", "box": [0.6, 0.1, 0.7, 0.15]}],
  "header": "Coronary territories", "back_extra": "", "tags": []})";

TEST(Hosted, TextOnlyGenerateRequest) {
    StubServer server;
    // Replies are queued on the stub before the client call that consumes them. Here "units" sits
    // beside "usage" in the envelope, not inside it.
    server.reply(200, std::string(R"({"generation": )") + GENERATION +
                          R"(, "usage": {"in": 1200, "out": 300, "model": "claude-x"}, "units": 1, "remaining": 17})");
    SourceRef src;
    src.app = "Firefox";
    src.document = "Caf\u00e9 notes";
    src.url = "https://example.org";
    src.breadcrumb = "Renal - AKI";
    // The three extra slashes must not reach the request path, which is still expected to be
    // /v1/generate. The blanks around the hint and text, by contrast, must arrive untrimmed.
    HostedGeneration r = generate_hosted({.server = server.url() + "///",
                                          .code = "INV-42",
                                          .image = std::nullopt,
                                          .hint = "  why? ",
                                          .text = " AKI \n",
                                          .source = src,
                                          .mode = "missed_question",
                                          .depth = "core",
                                          .tag_vocab = {"Nephro::AKI", "Nephro::CKD"},
                                          .domain_notes = "med student",
                                          .kind = "regenerate"});
    auto reqs = server.requests();
    // ASSERT rather than EXPECT: it leaves the test on failure, so reqs[0] below never indexes an
    // empty list.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, "/v1/generate");
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer INV-42");
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    // Member order, null page fields, no image keys, non-ASCII as \u escapes.
    EXPECT_EQ(reqs[0].body,
              R"({"text": " AKI \n", "hint": "  why? ", "mode": "missed_question", "depth": "core", )"
              R"("tag_vocab": ["Nephro::AKI", "Nephro::CKD"], "domain_notes": "med student", "kind": "regenerate", )"
              R"("source": {"app": "Firefox", "document": "Caf\u00e9 notes", "page_index": null, "page_label": null, )"
              R"("url": "https://example.org", "breadcrumb": "Renal - AKI"}})");

    EXPECT_EQ(r.generation.cards.at(0).answer, "Acute tubular necrosis");
    // The envelope's "units" is appended to the usage object. The comparison is on dumped text, so
    // it also fixes the member order: in, out, model, then units.
    EXPECT_EQ(r.usage.dump(), R"({"in":1200,"out":300,"model":"claude-x","units":1})");
    EXPECT_EQ(r.remaining, 17);
    // The latency is measured, so only its lower bound can be checked.
    EXPECT_GE(r.latency_s, 0);
}

TEST(Hosted, ImageAndPageAreSent) {
    media::ensure_vips();
    fs::path png = make_private_temp_dir("vorn-hosted") / "shot.png";
    // The width of 1800 is twice the max_px of 900 passed below, so the size limit matters for
    // this picture. black() makes one band by default, hence the explicit three.
    vips::VImage::black(1800, 500, vips::VImage::option()->set("bands", 3)).write_to_file(png.c_str());
    StubServer server;
    server.reply(200, std::string(R"({"generation": )") + GENERATION + "}");
    SourceRef src;
    src.page_index = 3;
    src.page_label = "iii";
    HostedGeneration r = generate_hosted(
        {.server = server.url(), .code = "c", .image = png, .text = "", .source = src, .max_px = 900});
    Json body = Json::parse(server.requests().at(0).body);
    EXPECT_EQ(body["source"]["page_index"], 3);
    EXPECT_EQ(body["source"]["page_label"], "iii");
    // The expected data comes from the same helper with the same limit. This checks that the
    // client sends the helper's output, not that the encoding itself is right.
    Json block = _image_block(png, 900);
    EXPECT_EQ(body["image_b64"], block["source"]["data"]);
    EXPECT_EQ(body["media_type"], "image/png");
    // Collected into a vector so that order counts as well as presence. The members left unset in
    // the call are still sent, and the two image keys come last.
    auto keys = std::vector<std::string>();
    for (const auto& [k, v] : body.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"text", "hint", "mode", "depth", "tag_vocab", "domain_notes", "kind",
                                              "source", "image_b64", "media_type"}));
    // Without "units" and "remaining": one unit, no allowance figure.
    EXPECT_EQ(r.usage.dump(), R"({"units":1})");
    EXPECT_FALSE(r.remaining.has_value());
}

TEST(Hosted, MeIsAGetWithContentTypeAndNoBody) {
    StubServer server;
    server.reply(200, R"({"remaining": 40, "allowance": 50, "name": "Ana"})");
    Json reply = me(server.url() + "/", "INV-1");
    EXPECT_EQ(reply["remaining"], 40);
    EXPECT_EQ(reply["name"], "Ana");
    // auto copies the recorded request, so req does not depend on the lifetime of the list that
    // requests() returns.
    auto req = server.requests().at(0);
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.path, "/v1/me");
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    EXPECT_EQ(req.header("Authorization"), "Bearer INV-1");
    EXPECT_EQ(req.body, "");
}

TEST(Hosted, LabelsRequestAndExtras) {
    media::ensure_vips();
    fs::path png = make_private_temp_dir("vorn-hosted") / "fig.png";
    vips::VImage::black(300, 200).write_to_file(png.c_str());
    StubServer server;
    // Two replies for two calls, taken in order: the first gives a its 9 remaining and 3 units,
    // the second has neither member and so exercises the defaults seen in b.
    server.reply(200, std::string(R"({"labels": )") + LABELS + R"(, "remaining": 9, "units": 3})");
    server.reply(200, std::string(R"({"labels": )") + LABELS + "}");
    LabelsResult a = labels_hosted({.server = server.url(), .code = "c", .image = png, .hint = "arteries",
                                    .tag_vocab = {"Cardio::Anatomy"}});
    LabelsResult b = labels_hosted({.server = server.url(), .code = "c", .image = png});
    EXPECT_EQ(a.labels.labels.size(), 2u);
    EXPECT_EQ(a.labels.header, "Coronary territories");
    EXPECT_EQ(a.remaining, 9);
    EXPECT_EQ(a.units, 3);
    EXPECT_FALSE(b.remaining.has_value());
    EXPECT_EQ(b.units, 1);
    auto reqs = server.requests();
    EXPECT_EQ(reqs[0].path, "/v1/labels");
    // The image must be the file's own bytes in base64, and the whole body is compared, so member
    // order and spacing count too.
    EXPECT_EQ(reqs[0].body, R"({"image_b64": ")" + base64_encode(read_file(png)) +
                                R"(", "media_type": "image/png", "hint": "arteries", "tag_vocab": ["Cardio::Anatomy"]})");
    // With no vocabulary given, the key is still sent as an empty array. A missing key would read
    // as null here and fail the comparison.
    EXPECT_EQ(Json::parse(reqs[1].body)["tag_vocab"], Json::array());
}

TEST(Hosted, ErrorMapping) {
    struct Case {
        int status;
        std::string body;
        std::string content_type;
        std::string message;
    };
    // A non-empty string in "detail" becomes the message as it stands, and a structured one is
    // dumped as compact JSON. An empty or absent "detail", a body that is not JSON and an empty
    // body all fall back to "server error" plus the status, such as 502.
    const Case cases[] = {
        {401, R"({"detail": "Invite code not recognized"})", "application/json", "Invite code not recognized"},
        {402, R"({"detail": "No captures left on this invite code."})", "application/json",
         "No captures left on this invite code."},
        {400, R"({"detail": ""})", "application/json", "server error 400"},
        {422, R"({"detail": [{"loc": ["body", "mode"], "msg": "field required"}]})", "application/json",
         R"([{"loc":["body","mode"],"msg":"field required"}])"},
        {500, R"({"error": "boom"})", "application/json", "server error 500"},
        {502, "<html><head><title>502 Bad Gateway</title></head><body>nginx</body></html>", "text/html",
         "server error 502"},
        {503, "", "text/plain", "server error 503"},
    };
    StubServer server;
    for (const auto& c : cases) {
        // One reply is queued per call, which keeps the shared server in step with the table.
        server.reply(c.status, c.body, c.content_type);
        try {
            me(server.url(), "secret-code");
            // FAIL returns from the test instead of throwing, so the handler below cannot swallow
            // it. The remaining cases are then skipped, and the streamed status tells which one
            // did not throw.
            FAIL() << c.status;
        } catch (const HostedError& e) {
            EXPECT_EQ(e.kind(), "HostedError");
            // Full equality, so the invite code passed to me() cannot appear in the message
            // either.
            EXPECT_EQ(e.message(), c.message);
        }
    }
}

TEST(Hosted, UnreachableServerAndBadReplies) {
    try {
        // Nothing listens on this port, so the failure happens before there is any HTTP status to
        // map.
        me("http://127.0.0.1:" + std::to_string(test::closed_port()), "secret-code");
        FAIL() << "no error for a refused connection";
    } catch (const HostedError& e) {
        EXPECT_EQ(e.message(), "Could not reach the Tavrin server. Check your internet connection.");
    }
    StubServer server;
    // A success reply that is not JSON reaches the caller unchanged (not as a HostedError).
    server.reply(200, "<html>captive portal</html>", "text/html");
    try {
        me(server.url(), "c");
        FAIL() << "no error for a reply that is not JSON";
    } catch (const HostedError&) {
        // Handlers are tried from top to bottom, so the specific type has to stand before the
        // general Error.
        FAIL() << "a bad success reply is not the service's error";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), "JSONDecodeError");
    }
    // A reply without "generation", or one outside the record, is a validation error.
    server.reply(200, R"({"remaining": 3})");
    // The card's kind "poem" is the value to be rejected; this reply does have "generation", so it
    // gets past the check that the first one fails.
    server.reply(200, R"({"generation": {"cards": [{"kind": "poem", "section_title": "", "text": "t", "confidence": 1}],
                                          "source_summary": "s", "hint_addressed": true}})");
    for (int i = 0; i < 2; ++i) {
        try {
            generate_hosted({.server = server.url(), .code = "c", .text = "t"});
            FAIL() << i;
        } catch (const HostedError&) {
            FAIL() << "validation failures are not the service's error";
        } catch (const ValidationError& e) {
            // Pass 0 takes the reply without "generation" and pass 1 the one with the bad kind.
            // Only the member's name is looked for, which leaves the rest of the wording free to
            // change.
            EXPECT_NE(e.message().find(i == 0 ? "generation" : "kind"), std::string::npos) << e.message();
        }
    }
}

}  // namespace
}  // namespace vorn
