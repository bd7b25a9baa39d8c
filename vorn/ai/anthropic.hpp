#pragma once
// A client of the Anthropic Messages API built directly on HTTP: POST {base}/v1/messages with the
// key, version and optional workspace headers; structured output through output_config.format.
//
// Errors (vorn::Error), with the API's own error type and message kept in the message, e.g.
// "authentication_error: invalid x-api-key":
//   400 BadRequestError, 401 AuthenticationError, 403 PermissionDeniedError, 404 NotFoundError,
//   409 ConflictError, 413 RequestTooLargeError, 422 UnprocessableEntityError, 429 RateLimitError,
//   529 OverloadedError, other 5xx InternalServerError, anything else APIStatusError;
//   no connection: APIConnectionError; no complete answer in time: APITimeoutError; an answer
//   cut off midway: the HTTP layer's IncompleteReplyError;
//   no key: AuthenticationError (raised before sending).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vorn/base/json.hpp"

namespace vorn {

inline constexpr std::string_view ANTHROPIC_DEFAULT_BASE_URL = "https://api.anthropic.com";
inline constexpr std::string_view ANTHROPIC_API_VERSION = "2023-06-01";

// What the generation code reads from a structured-output reply.
template <typename T>
struct ParsedMessage {
    Json raw;                      // the whole reply object
    std::string model;
    std::string stop_reason;
    Json stop_details;             // null when absent
    std::int64_t input_tokens = 0;
    std::int64_t output_tokens = 0;
    std::optional<T> parsed_output;  // absent after a refusal
};

// The record's JSON schema in the form the structured-output API accepts: every object gets
// "additionalProperties": false, and keywords the API rejects (numeric and length bounds) move
// into the description text. Replies are still validated against the full record.
Json anthropic_schema(const Json& schema);

class AnthropicClient {
public:
    struct Options {
        std::string api_key{};
        std::string base_url = std::string(ANTHROPIC_DEFAULT_BASE_URL);
        std::string workspace_id{};  // sent as "anthropic-workspace-id" when not empty
        double timeout_s = 120;
    };

    explicit AnthropicClient(Options options);

    // Sends one Messages request and returns the reply object; raises on every failure.
    Json create(const Json& body) const;

    // Structured output: output_config.format = {"type": "json_schema", "schema": ...} from the
    // record T (after anything already in output_config, such as "effort"); the reply's text is
    // parsed and validated as T unless the model refused.
    template <typename T>
    ParsedMessage<T> parse(Json body) const {
        Json raw = create(with_format(std::move(body), T::schema()));
        ParsedMessage<T> out;
        read_reply(raw, out.model, out.stop_reason, out.stop_details, out.input_tokens, out.output_tokens);
        if (out.stop_reason != "refusal") out.parsed_output = T::from_object(output_json(raw));
        out.raw = std::move(raw);
        return out;
    }

    const std::string& base_url() const { return options_.base_url; }
    const std::string& workspace_id() const { return options_.workspace_id; }
    bool has_api_key() const { return !options_.api_key.empty(); }

private:
    static Json with_format(Json body, const Json& schema);
    static void read_reply(const Json& raw, std::string& model, std::string& stop_reason, Json& stop_details,
                           std::int64_t& input_tokens, std::int64_t& output_tokens);
    // The reply's text blocks joined and parsed as JSON (kind "JSONDecodeError" when not JSON).
    static Json output_json(const Json& raw);

    Options options_;
};

}  // namespace vorn
