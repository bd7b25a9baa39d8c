#include "vorn/ai/anthropic.hpp"

#include <set>

#include "vorn/base/error.hpp"
#include "vorn/base/http.hpp"
#include "vorn/base/unicode.hpp"

namespace vorn {

namespace {

// Keywords the structured-output API rejects; their meaning is kept in the description.
const std::set<std::string>& moved_keywords() {
    // minItems is not listed because adapt judges it by its value: 0 and 1 stay in the schema,
    // larger values move.
    static const std::set<std::string> keys{"minimum",   "maximum",   "exclusiveMinimum", "exclusiveMaximum",
                                            "multipleOf", "minLength", "maxLength",        "maxItems",
                                            "uniqueItems", "minProperties", "maxProperties"};
    return keys;
}

// Rebuilds the schema recursively, collecting rejected keywords at each level into that level's
// own description. {"type": "string", "maxLength": 80, "description": "Title"} keeps its type and
// gets the description "Title", a blank line, then "{maxLength: 80}". Anything that is not an
// object, such as the boolean schema true, is returned unchanged.
Json adapt(const Json& schema) {
    if (!schema.is_object()) return schema;
    Json out = Json::object();
    std::string moved;
    for (const auto& [key, value] : schema.items()) {
        const bool unsupported_min_items = key == "minItems" && value.is_number() && value.get<double>() > 1;
        if (moved_keywords().contains(key) || unsupported_min_items) {
            moved += (moved.empty() ? "" : ", ") + key + ": " + value.dump();
        } else if (key == "properties" || key == "$defs" || key == "definitions") {
            // The keys in here are names chosen by the record, not schema keywords, so only their
            // values are adapted. A property that happens to be called "minimum" must stay a
            // property.
            Json props = Json::object();
            for (const auto& [name, sub] : value.items()) props[name] = adapt(sub);
            out[key] = std::move(props);
        } else if ((key == "anyOf" || key == "allOf" || key == "oneOf" || key == "prefixItems") && value.is_array()) {
            Json list = Json::array();
            for (const auto& sub : value) list.push_back(adapt(sub));
            out[key] = std::move(list);
        } else if (key == "items" || key == "additionalItems" || key == "not") {
            out[key] = adapt(value);
        } else {
            out[key] = value;
        }
    }
    // This waits until the loop has ended, because the description may come after the moved
    // keywords and copying it would overwrite text added earlier.
    if (!moved.empty()) {
        std::string text = out.contains("description") && out["description"].is_string()
                               ? out["description"].get<std::string>() + "\n\n"
                               : std::string();
        out["description"] = text + "{" + moved + "}";
    }
    const bool is_object = (out.contains("type") && out["type"] == "object") || out.contains("properties");
    // Replaces any additionalProperties value copied by the loop, including true or a schema.
    if (is_object) out["additionalProperties"] = false;
    return out;
}

// 529 needs its own case, since the default would report it as InternalServerError. Of the
// unlisted codes, 503 gives InternalServerError and 418 gives APIStatusError.
std::string error_kind_for(long status) {
    switch (status) {
        case 400: return "BadRequestError";
        case 401: return "AuthenticationError";
        case 403: return "PermissionDeniedError";
        case 404: return "NotFoundError";
        case 409: return "ConflictError";
        case 413: return "RequestTooLargeError";
        case 422: return "UnprocessableEntityError";
        case 429: return "RateLimitError";
        case 529: return "OverloadedError";
        default: return status >= 500 ? "InternalServerError" : "APIStatusError";
    }
}

// "{error type}: {error message}" from the API's error body, or the status and the start of the
// body when it is not the API's error form (a proxy's page, for example).
std::string error_message(long status, const std::string& body) {
    // A body that cannot be read must not replace the HTTP failure with a parse error, so both
    // kinds of exception end in the fallback message below.
    try {
        Json j = parse_json(body, "Messages API error");
        if (j.is_object() && j.contains("error") && j["error"].is_object()) {
            const Json& e = j["error"];
            std::string type = e.contains("type") && e["type"].is_string() ? e["type"].get<std::string>() : "error";
            // Without a text message the whole error object is shown, so {"type":
            // "rate_limit_error"} gives: rate_limit_error: {"type":"rate_limit_error"}. Invalid
            // UTF-8 is replaced during the dump instead of throwing.
            std::string message = e.contains("message") && e["message"].is_string()
                                      ? e["message"].get<std::string>()
                                      : e.dump(-1, ' ', false, Json::error_handler_t::replace);
            return type + ": " + message;
        }
    } catch (const Error&) {
        // Not JSON the client reads (nested too deep, for one): the status and the start of the body.
    } catch (const Json::exception&) {
    }
    return "Error code: " + std::to_string(status) + " - " + uni::prefix(body, 300);
}

// Missing, null or non-numeric counts become 0, and so does every count when obj itself is not an
// object. Fractions are cut off: 12.7 gives 12.
std::int64_t int_or_zero(const Json& obj, const char* key) {
    if (!obj.is_object()) return 0;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_number()) return 0;
    return it->get<std::int64_t>();
}

}  // namespace

Json anthropic_schema(const Json& schema) { return adapt(schema); }

AnthropicClient::AnthropicClient(Options options) : options_(std::move(options)) {
    // Options already defaults to this address; the check covers a caller that passes an empty
    // one, so base_url() is not empty after construction.
    if (options_.base_url.empty()) options_.base_url = std::string(ANTHROPIC_DEFAULT_BASE_URL);
}

Json AnthropicClient::create(const Json& body) const {
    if (options_.api_key.empty())
        throw Error("AuthenticationError",
                    "Could not resolve authentication method: no Anthropic API key is set (ANTHROPIC_API_KEY)");
    http::Request request;
    request.method = "POST";
    request.url = http::join_url(options_.base_url, "/v1/messages");
    request.headers = {{"x-api-key", options_.api_key},
                       {"anthropic-version", std::string(ANTHROPIC_API_VERSION)},
                       {"content-type", "application/json"},
                       {"accept", "application/json"}};
    if (!options_.workspace_id.empty()) request.headers.emplace_back("anthropic-workspace-id", options_.workspace_id);
    request.body = dump_request(body, true);
    request.timeout_s = options_.timeout_s;

    http::Response response;
    try {
        response = http::send(request);
    } catch (const Error& e) {
        if (e.kind() == http::TIMEOUT_ERROR) throw Error("APITimeoutError", "Request timed out. " + e.message());
        if (e.kind() == http::REPLY_TOO_LARGE) throw;
        if (e.kind() == http::INCOMPLETE_REPLY_ERROR) throw;
        throw Error("APIConnectionError", e.message());
    }
    if (response.status >= 400 || response.status < 200)
        throw http::StatusError(error_kind_for(response.status), error_message(response.status, response.body),
                                response.status, http::retry_after_s(response));
    Json reply = parse_json(response.body, "Messages API reply");
    if (!reply.is_object()) throw Error("APIResponseValidationError", "the Messages API reply is not a JSON object");
    return reply;
}

// Works on its own copy of the body and keeps the other output settings: {"output_config":
// {"effort": "low"}} ends up with both effort and format. An output_config that is not an object
// is replaced, and an existing format is overwritten.
Json AnthropicClient::with_format(Json body, const Json& schema) {
    Json format = Json::object();
    format["type"] = "json_schema";
    format["schema"] = anthropic_schema(schema);
    if (!body.contains("output_config") || !body["output_config"].is_object()) body["output_config"] = Json::object();
    body["output_config"]["format"] = std::move(format);
    return body;
}

// Fields that are missing or of the wrong type become an empty string, null or 0 instead of an
// error, so odd metadata does not discard a paid reply. Separate output references let this stay
// an ordinary function, though ParsedMessage is a template.
void AnthropicClient::read_reply(const Json& raw, std::string& model, std::string& stop_reason, Json& stop_details,
                                 std::int64_t& input_tokens, std::int64_t& output_tokens) {
    model = raw.contains("model") && raw["model"].is_string() ? raw["model"].get<std::string>() : std::string();
    stop_reason = raw.contains("stop_reason") && raw["stop_reason"].is_string() ? raw["stop_reason"].get<std::string>()
                                                                               : std::string();
    stop_details = raw.contains("stop_details") ? raw["stop_details"] : Json(nullptr);
    const Json usage = raw.contains("usage") ? raw["usage"] : Json(nullptr);
    input_tokens = int_or_zero(usage, "input_tokens");
    output_tokens = int_or_zero(usage, "output_tokens");
}

// Joins the text blocks before parsing, because one JSON value may be spread over several: {"a":
// followed by 1} parses as one object. Blocks of other types are skipped.
Json AnthropicClient::output_json(const Json& raw) {
    std::string text;
    bool found = false;
    if (raw.contains("content") && raw["content"].is_array()) {
        for (const auto& block : raw["content"]) {
            if (block.is_object() && block.value("type", "") == "text" && block.contains("text") &&
                block["text"].is_string()) {
                text += block["text"].get<std::string>();
                found = true;
            }
        }
    }
    // The flag tells a reply without text blocks from one whose text is empty; the latter goes on
    // to the parser. The stop reason goes into the message to show why the text is missing.
    if (!found) {
        std::string reason = raw.contains("stop_reason") && raw["stop_reason"].is_string()
                                 ? raw["stop_reason"].get<std::string>()
                                 : "none";
        throw Error("APIResponseValidationError",
                    "the reply holds no text to parse as structured output (stop_reason: " + reason + ")");
    }
    return parse_json(text, "structured output");
}

}  // namespace vorn
