#pragma once
// Card generation through any OpenAI-compatible chat-completions endpoint: structured output by
// JSON schema first, and once, for servers that reject it (400 or 422), JSON-object mode with the
// schema written into the system text.

#include <string>
#include <string_view>

#include "vorn/base/json.hpp"
#include "vorn/cards/schema.hpp"
#include "vorn/settings/config.hpp"

namespace vorn {

// The public OpenAI API base URL; also the default of the configuration key "openai_base_url".
inline constexpr std::string_view OPENAI_DEFAULT_BASE_URL = DEFAULT_OPENAI_BASE_URL;
inline constexpr std::string_view OPENAI_DEFAULT_MODEL = "gpt-5-mini";

struct OpenAIArgs {
    std::string base_url{};
    std::string api_key{};       // empty: no Authorization header
    std::string model{};
    std::string system_text{};   // style guide, blank line, vocabulary text
    Json user_content = Json::array();  // content blocks of build_user_content
    bool slim = true;
    int max_tokens = 4000;
    double timeout_s = 120;      // each attempt
    // Ask the server first whether the model reads images (Ollama's /api/show), when the content
    // has one; a model that says it does not is never sent an image.
    bool check_image_support = false;
};

// The model reads text only (check_image_support): kind "ModelCannotReadImages".
inline constexpr const char* TEXT_ONLY_MODEL_KIND = "ModelCannotReadImages";
// The reply stopped at the length limit (finish_reason "length") before it was a whole record.
inline constexpr const char* REPLY_CUT_OFF_KIND = "ReplyCutOffError";

struct OpenAIResult {
    Generation generation{};     // always the wide record
    Json usage = Json::object();  // "in", "out", "model"
    double latency_s = 0;
};

// Images go as PNG or JPEG data URLs (GIF and WebP are converted to PNG: local servers refuse them);
// "temperature" is always sent (servers differ in their own default). Raises vorn::Error kind
// "APIStatusError" with "{status} {first 300 characters of the body}" for an error status, the
// HTTP client's own errors for a failed connection, REPLY_CUT_OFF_KIND when a reply that stopped at
// the length limit is not a whole record, TEXT_ONLY_MODEL_KIND before any chat request when the
// image check says the model reads text only, and the record's validation error for an unusable
// reply.
OpenAIResult generate_openai(const OpenAIArgs& args);

// One request: POST `url` with the JSON body; returns the parsed reply, or raises as above.
Json _post(std::string_view url, std::string_view api_key, const Json& body, double timeout_s = 120);

// "data:" + media type + ";base64," + data of an image block.
std::string _img_data_url(const Json& image_block);

}  // namespace vorn
