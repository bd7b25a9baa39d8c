#include "vorn/ai/openai_compat.hpp"

#include <algorithm>
#include <chrono>

#include "vorn/ai/local_models.hpp"
#include "vorn/base/error.hpp"
#include "vorn/base/http.hpp"
#include "vorn/base/unicode.hpp"
#include "vorn/media/image_block.hpp"

namespace vorn {

namespace {

// An error status of the endpoint: "{status} {first 300 characters of the body}".
http::StatusError status_error(const http::Response& response) {
    return http::StatusError("APIStatusError", std::to_string(response.status) + " " + uni::prefix(response.body, 300),
                             response.status, http::retry_after_s(response));
}

// Missing and null are treated alike, and where completes the error message. The reference points
// into j, so j must outlive it.
const Json& member(const Json& j, const char* key, const char* where) {
    if (!j.is_object()) throw Error("KeyError", std::string("the chat-completions reply has no ") + where);
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) throw Error("KeyError", std::string("the chat-completions reply has no ") + where);
    return *it;
}

std::string reply_text(const Json& reply) {
    const Json& choices = member(reply, "choices", "'choices'");
    if (!choices.is_array() || choices.empty()) throw Error("KeyError", "the chat-completions reply has no choices");
    const Json& message = member(choices[0], "message", "'message' in its first choice");
    const Json& content = member(message, "content", "message content");
    if (content.is_string()) return content.get<std::string>();
    // Some servers answer with a list of parts. Their texts are joined with nothing between them,
    // since a separator could land in the middle of the JSON; parts without text are skipped.
    if (content.is_array()) {
        std::string out;
        for (const auto& part : content) {
            if (part.is_object()) {
                auto it = part.find("text");
                if (it != part.end() && it->is_string()) out += it->get<std::string>();
            }
        }
        return out;
    }
    throw Error("TypeError", "the chat-completions reply's message content is neither text nor a list of parts");
}

// Removes a Markdown code fence around the reply, with its language tag.
std::string unfence(std::string text) {
    // Looks for the fence at the very start, so the caller trims first. Text without one is
    // returned unchanged.
    if (!text.starts_with("```")) return text;
    size_t b = text.find_first_not_of('`');
    if (b == std::string::npos) return {};
    // Cuts the backticks at both ends. For "```json", a line {"a":1} and a closing fence, the tag
    // line and the object remain, and the next step removes the tag line.
    size_t e = text.find_last_not_of('`');
    text = text.substr(b, e - b + 1);
    if (auto nl = text.find('\n'); nl != std::string::npos) text.erase(0, nl + 1);
    // Still finds a fence when the model wrote something after it, because the trim above stops at
    // the last character that isn't a backtick. The fence and what follows it are dropped.
    if (auto close = text.rfind("```"); close != std::string::npos) text.erase(close);
    return text;
}

std::int64_t token_count(const Json& usage, const char* key) {
    if (!usage.is_object()) return 0;
    auto it = usage.find(key);
    if (it == usage.end() || !it->is_number()) return 0;
    return it->is_number_float() ? static_cast<std::int64_t>(it->get<double>()) : it->get<std::int64_t>();
}

Json message(const char* role, Json content) {
    Json m = Json::object();
    m["role"] = role;
    m["content"] = std::move(content);
    return m;
}

// Takes parts by const reference and copies them into the body, because generate_openai may need
// them again for a second request.
Json request_body(const OpenAIArgs& args, const Json& parts, std::string system_text, Json response_format) {
    Json body = Json::object();
    body["model"] = args.model;
    body["max_tokens"] = args.max_tokens;
    body["temperature"] = 0.2;
    body["messages"] = Json::array({message("system", std::move(system_text)), message("user", parts)});
    body["response_format"] = std::move(response_format);
    return body;
}

}  // namespace

// Builds a data URL such as "data:image/png;base64," followed by the data. The block must hold a
// source with both fields, as at() throws when one is missing.
std::string _img_data_url(const Json& image_block) {
    const Json& source = image_block.at("source");
    return "data:" + source.at("media_type").get<std::string>() + ";base64," + source.at("data").get<std::string>();
}

Json _post(std::string_view url, std::string_view api_key, const Json& body, double timeout_s) {
    http::Request request;
    request.method = "POST";
    request.url = std::string(url);
    request.headers = {{"Content-Type", "application/json"}};
    if (!api_key.empty()) request.headers.emplace_back("Authorization", "Bearer " + std::string(api_key));
    request.body = dump_request(body, false);
    request.timeout_s = timeout_s;
    http::Response response = http::send(request);
    if (response.status < 200 || response.status >= 300) throw status_error(response);
    Json reply = parse_json(response.body, "chat-completions reply");
    if (!reply.is_object()) throw Error("TypeError", "the chat-completions reply is not a JSON object");
    return reply;
}

// "length" when the first choice stopped at the length limit.
std::string finish_reason(const Json& reply) {
    // Returns an empty string for a malformed reply instead of raising as member does: it is
    // called while a parse error is being handled, and a new exception would hide that one.
    if (!reply.is_object() || !reply.contains("choices") || !reply["choices"].is_array() || reply["choices"].empty())
        return {};
    const Json& choice = reply["choices"][0];
    if (!choice.is_object() || !choice.contains("finish_reason") || !choice["finish_reason"].is_string()) return {};
    return choice["finish_reason"].get<std::string>();
}

OpenAIResult generate_openai(const OpenAIArgs& args) {
    const bool has_image = std::any_of(args.user_content.begin(), args.user_content.end(), [](const Json& b) {
        return b.is_object() && b.value("type", "") == "image";
    });
    // The last operand sends a request, so it runs only for a picture with the check switched on.
    // It yields an optional, and comparing with false matches a definite no; when the server does
    // not say, the capture goes ahead.
    if (has_image && args.check_image_support && model_reads_images(args.base_url, args.model) == false)
        throw Error(TEXT_ONLY_MODEL_KIND, "The model " + args.model +
                                              " reads text only, so it cannot make cards from a picture. Pick a "
                                              "model that reads images in Settings, or make a text-only capture.");
    Json parts = Json::array();
    for (const auto& block : args.user_content) {
        Json part = Json::object();
        if (block.is_object() && block.value("type", "") == "image") {
            part["type"] = "image_url";
            part["image_url"] = Json{{"url", _img_data_url(png_or_jpeg_block(block))}};
        } else {
            part["type"] = "text";
            // A block that is neither an image nor has text becomes an empty text part, so parts
            // stay in step with the blocks.
            part["text"] = block.is_object() && block.contains("text") ? block["text"] : Json("");
        }
        parts.push_back(std::move(part));
    }

    const Json& schema = args.slim ? GenerationSlim::schema() : Generation::schema();
    Json json_schema = Json::object();
    json_schema["name"] = "generation";
    json_schema["schema"] = schema;
    Json format = Json::object();
    format["type"] = "json_schema";
    format["json_schema"] = std::move(json_schema);

    std::string base = args.base_url;
    const std::string url = http::join_url(base, "/chat/completions");

    // Covers both requests when the first is rejected, but not the image check above.
    const auto start = std::chrono::steady_clock::now();
    Json reply;
    try {
        reply = _post(url, args.api_key, request_body(args, parts, args.system_text, std::move(format)), args.timeout_s);
    } catch (const http::StatusError& e) {
        // 400 and 422 are the statuses taken to mean that the request form was refused; others,
        // such as 401 or 429, go straight to the caller. The second request is outside the try
        // block, so its failure is final. As the plain JSON mode carries no schema, the schema
        // moves into the system text.
        if (e.status() != 400 && e.status() != 422) throw;
        // The server does not take a JSON schema: ask for a plain JSON object, once.
        std::string system_text = args.system_text + "\n\nRespond with ONLY a JSON object matching this schema:\n" +
                                  dump_small(schema);
        reply = _post(url, args.api_key, request_body(args, parts, std::move(system_text), Json{{"type", "json_object"}}),
                      args.timeout_s);
    }
    const double latency = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    const std::string text = unfence(uni::trim(reply_text(reply)));
    OpenAIResult out;
    try {
        out.generation = args.slim ? GenerationSlim::from_json(text).widen() : Generation::from_json(text);
    } catch (const Error&) {
        // The length limit is looked at only after parsing has failed, so a complete record is
        // kept even if the model stopped there. For other finish reasons the parser's own error is
        // passed on.
        if (finish_reason(reply) != "length") throw;
        throw Error(REPLY_CUT_OFF_KIND,
                    "The model's reply was cut off at its length limit before the cards were complete. Give the "
                    "model server a larger context (Ollama: num_ctx) or pick a larger model.");
    }
    // Null stands for missing usage, which token_count turns into 0 for both counts.
    const Json usage = reply.contains("usage") ? reply["usage"] : Json(nullptr);
    out.usage = Json::object();
    out.usage["in"] = token_count(usage, "prompt_tokens");
    out.usage["out"] = token_count(usage, "completion_tokens");
    // Prefers the model name the server reports, which may differ from the one asked for.
    out.usage["model"] = reply.contains("model") && reply["model"].is_string() ? reply["model"] : Json(args.model);
    out.latency_s = latency;
    return out;
}

}  // namespace vorn
