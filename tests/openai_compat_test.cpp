// The OpenAI-compatible back end against a stand-in chat-completions server on 127.0.0.1.

#include <gtest/gtest.h>

#include <string>

#include "support/stub_server.hpp"
#include "vorn/ai/openai_compat.hpp"
#include "vorn/base/error.hpp"
#include "vorn/base/json.hpp"

namespace vorn {
namespace {

using test::Reply;
using test::StubServer;

// Runs generate_openai against a local HTTP stub and checks both what it sends and what it makes
// of the answer. Replies must be queued on the server before the call that consumes them, and they
// are served in the order queued. A test then reads the recorded requests, the returned generation
// and usage, or the thrown error. The constant here is a valid slim result as model text;
// completion() wraps it in a chat-completions envelope and args_for() points the client at the
// stub.
const char* ANSWER = R"({"cards": [{"kind": "cloze", "section_title": "Renal", "text": "{{c1::ATN}} is common.", "confidence": 0.7}],
 "source_summary": "AKI", "hint_addressed": true})";

// The content may be a string or an array of parts, since both go into the message unchanged. A
// null model leaves that member out of the reply.
std::string completion(const Json& content, const Json& usage = Json{{"prompt_tokens", 50}, {"completion_tokens", 9}},
                       const char* model = "local-model-q4") {
    Json reply = {{"id", "chatcmpl-1"},
                  {"object", "chat.completion"},
                  {"choices", Json::array({Json{{"index", 0},
                                                {"message", {{"role", "assistant"}, {"content", content}}},
                                                {"finish_reason", "stop"}}})}};
    if (model) reply["model"] = model;
    // A discarded value stands for "no usage member", while a JSON null is still sent as "usage":
    // null, so the two cases can be tested apart.
    if (!usage.is_discarded()) reply["usage"] = usage;
    return reply.dump();
}

// Image and text blocks in the caller's form, with the image as a base64 source. The client has to
// turn the image into an image_url part holding a data URL, as the first test expects.
Json user_content() {
    return Json::array({Json{{"type", "image"},
                             {"source", {{"type", "base64"}, {"media_type", "image/jpeg"}, {"data", "QUJD"}}}},
                        Json{{"type", "text"}, {"text", "capture mode: textbook\ndepth: core\nuser hint: (none)"}}});
}

OpenAIArgs args_for(const StubServer& server, std::string key = "sk-local") {
    // The base URL ends in a slash on purpose: the request path must still come out as
    // /v1/chat/completions, with no doubled slash.
    return {.base_url = server.url() + "/v1/",
            .api_key = std::move(key),
            .model = "local-model",
            .system_text = "GUIDE\n\nTag vocabulary: none provided.",
            .user_content = user_content(),
            .slim = true,
            .max_tokens = 4000};
}

TEST(OpenAICompat, FirstRequestFormAndResult) {
    StubServer server;
    server.reply(200, completion(ANSWER));
    OpenAIResult r = generate_openai(args_for(server));
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer sk-local");
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    Json body = Json::parse(reqs[0].body);
    Json expected = {
        {"model", "local-model"},
        {"max_tokens", 4000},
        {"temperature", 0.2},
        {"messages",
         Json::array({Json{{"role", "system"}, {"content", "GUIDE\n\nTag vocabulary: none provided."}},
                      Json{{"role", "user"},
                           {"content", Json::array({Json{{"type", "image_url"},
                                                         {"image_url", {{"url", "data:image/jpeg;base64,QUJD"}}}},
                                                    Json{{"type", "text"},
                                                         {"text", "capture mode: textbook\ndepth: core\nuser hint: (none)"}}})}}})},
        {"response_format",
         {{"type", "json_schema"}, {"json_schema", {{"name", "generation"}, {"schema", GenerationSlim::schema()}}}}}};
    // Comparing the dumps rather than the values also pins the order of the members.
    EXPECT_EQ(body.dump(), expected.dump());

    EXPECT_EQ(r.generation.cards.at(0).text, "{{c1::ATN}} is common.");
    // The answer has no rationale, so a slim result must fill it with an empty string.
    EXPECT_EQ(r.generation.cards.at(0).rationale, "");
    // The model is the one the reply names, not the "local-model" that was asked for.
    EXPECT_EQ(r.usage.dump(), R"({"in":50,"out":9,"model":"local-model-q4"})");
}

TEST(OpenAICompat, FallbackOnceOn400And422) {
    for (int status : {400, 422}) {
        StubServer server;
        server.reply(Reply{status, R"({"error": {"message": "response_format json_schema is not supported"}})",
                           "application/json", 150});
        server.reply(Reply{200, completion(ANSWER), "application/json", 150});
        OpenAIArgs args = args_for(server);
        // With slim off, the schema put into the fallback prompt is the one of Generation, not of
        // GenerationSlim.
        args.slim = false;
        OpenAIResult r = generate_openai(args);
        auto reqs = server.requests();
        ASSERT_EQ(reqs.size(), 2u) << status;
        Json first = Json::parse(reqs[0].body);
        Json second = Json::parse(reqs[1].body);
        EXPECT_EQ(second["messages"][0]["content"],
                  "GUIDE\n\nTag vocabulary: none provided.\n\nRespond with ONLY a JSON object matching this schema:\n" +
                      dump_small(Generation::schema()));
        // The check above calls dump_small on its expected side too, so it would accept any
        // spacing. This literal pins the space after colons and commas.
        EXPECT_NE(second["messages"][0]["content"].get<std::string>().find(R"("type": "object", "properties": {)"),
                  std::string::npos);
        // The extra parentheses keep the preprocessor from splitting the braced value at its
        // comma.
        EXPECT_EQ(second["response_format"], (Json{{"type", "json_object"}}));
        // Everything else is the first request's.
        first["messages"][0].erase("content");
        second["messages"][0].erase("content");
        first.erase("response_format");
        second.erase("response_format");
        // What is left to compare is the model, the token limit, the temperature, the system role
        // and the whole user message.
        EXPECT_EQ(first.dump(), second.dump());
        // Each reply is delayed by 150 ms, so two attempts take at least 0.3 s; timing the last
        // one alone would give about half of that.
        EXPECT_GE(r.latency_s, 0.3) << "the latency covers both attempts";
    }
}

TEST(OpenAICompat, ErrorStatusesWithoutFallbackAndAfterIt) {
    // 413 characters, so the error message must cut it: "500 " is followed by the first 300, which
    // are the 11 of the opening and 289 x's.
    const std::string long_body = "{\"error\": \"" + std::string(400, 'x') + "\"}";
    struct Case {
        std::vector<Reply> replies;
        size_t requests;
        std::string message;
    };
    // 404, 500 and 401 end after one request. After a 400 or 422 there is one more attempt, and
    // its failure is final even when it is again a 422; the message then comes from the second
    // reply.
    const Case cases[] = {
        {{{404, "model not found"}}, 1, "404 model not found"},
        {{{500, long_body}}, 1, "500 " + long_body.substr(0, 300)},
        {{{401, R"({"error": {"message": "Incorrect API key provided"}})"}}, 1,
         R"(401 {"error": {"message": "Incorrect API key provided"}})"},
        {{{400, "no schema"}, {422, "still no"}}, 2, "422 still no"},
        {{{422, "no schema"}, {429, "Rate limit reached"}}, 2, "429 Rate limit reached"},
    };
    for (const auto& c : cases) {
        StubServer server;
        for (const auto& r : c.replies) server.reply(r);
        try {
            generate_openai(args_for(server));
            FAIL() << c.message;
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), c.message);
        }
        EXPECT_EQ(server.requests().size(), c.requests) << c.message;
    }
}

TEST(OpenAICompat, EmptyKeySendsNoAuthorization) {
    StubServer server;
    server.reply(200, completion(ANSWER));
    generate_openai(args_for(server, ""));
    EXPECT_FALSE(server.requests().at(0).has_header("Authorization"));
}

TEST(OpenAICompat, ReplyTextForms) {
    const std::string obj = ANSWER;
    // Fences with and without a language tag, outer blanks, prose after the closing fence, and a
    // list of parts. In the list the object is cut after 20 characters, so neither half parses
    // alone, and the part between them has no text and must add nothing.
    const Json forms[] = {
        Json("```json\n" + obj + "\n```"),
        Json("  ```\n" + obj + "\n```  "),
        Json("```json\n" + obj + "\n```\nHope this helps!"),
        Json("\n" + obj + "\n"),
        Json::array({Json{{"type", "text"}, {"text", obj.substr(0, 20)}}, Json{{"type", "text"}},
                     Json{{"type", "text"}, {"text", obj.substr(20)}}}),
    };
    for (const auto& content : forms) {
        StubServer server;
        server.reply(200, completion(content));
        OpenAIResult r = generate_openai(args_for(server));
        EXPECT_EQ(r.generation.source_summary, "AKI") << content.dump();
    }
}

TEST(OpenAICompat, UsageDefaultsAndUnusableReplies) {
    StubServer server;
    // A null usage counts as zero tokens, and without a model in the reply the requested name is
    // reported.
    server.reply(200, completion(ANSWER, Json(nullptr), nullptr));
    OpenAIResult r = generate_openai(args_for(server));
    EXPECT_EQ(r.usage.dump(), R"({"in":0,"out":0,"model":"local-model"})");

    server.reply(200, completion(ANSWER, Json::value_t::discarded));
    EXPECT_EQ(generate_openai(args_for(server)).usage["in"], 0);

    server.reply(200, R"({"choices": []})");
    EXPECT_THROW(generate_openai(args_for(server)), Error);
    // Prose, and JSON without a required member, fail as the record's validation.
    server.reply(200, completion("Sorry, I cannot do that."));
    EXPECT_THROW(generate_openai(args_for(server)), ValidationError);
    // The cards are present though empty; hint_addressed is what this object lacks.
    server.reply(200, completion(R"({"cards": [], "source_summary": "s"})"));
    EXPECT_THROW(generate_openai(args_for(server)), ValidationError);
}

TEST(OpenAICompat, UnreachableEndpointIsAConnectionError) {
    OpenAIArgs args;
    // Nothing listens on this port, so the failure comes before any HTTP status exists and must be
    // told by the error's kind.
    args.base_url = "http://127.0.0.1:" + std::to_string(test::closed_port());
    args.model = "m";
    args.user_content = user_content();
    try {
        generate_openai(args);
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_NE(e.kind().find("Connection"), std::string::npos) << e.kind();
    }
}

}  // namespace
}  // namespace vorn
