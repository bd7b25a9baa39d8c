#include "server/service.hpp"

#include <algorithm>
#include <cstdio>

#include "server/invite_codes.hpp"
#include "vorn/ai/generate.hpp"
#include "vorn/ai/openai_compat.hpp"
#include "vorn/base/crypto.hpp"
#include "vorn/base/error.hpp"
#include "vorn/base/http.hpp"
#include "vorn/base/unicode.hpp"
#include "vorn/occlusion/labels.hpp"

namespace vorn::server {

namespace {

// Every call costs one unit of the allowance.
constexpr std::int64_t UNITS_PER_CALL = 1;

// Used for a missing code and for an unknown one alike, so the answer does not tell which it was.
constexpr std::string_view NOT_RECOGNIZED =
    "Invite code not recognized. Check that it was pasted whole, or ask whoever gave it to you.";
constexpr std::string_view REVOKED = "This invite code was withdrawn. Ask whoever gave it to you for a new one.";
constexpr std::string_view BUSY = "The card service is busy. Try again in a few seconds.";
constexpr std::string_view LAST_IN_FLIGHT =
    "The last captures of this invite code are being made right now. Try again in a few seconds.";
// Starts with a space because it is appended to a finished sentence.
constexpr std::string_view NOT_COUNTED = " This capture was not counted.";

// A code id of 0 stands for a request that could not be tied to an invite code.
Answer json_answer(int status, const Json& body, std::int64_t code_id = 0) {
    return {status, dump_small(body), {}, code_id};
}

Answer error_answer(int status, std::string_view detail, std::int64_t code_id = 0) {
    return {status, detail_json(detail), {}, code_id};
}

// Names the whole allowance as used, so it fits only once `used` has reached it. admit() makes
// sure of that before it chooses this text over LAST_IN_FLIGHT.
std::string used_up_text(const CodeRecord& code) {
    return "This invite code has no captures left (all " + std::to_string(code.allowance) +
           " used). Ask whoever gave it to you for more.";
}

// A request body that is not what the service takes; its message is the detail.
class BadRequest : public Error {
public:
    // The message reaches the learner's program as it stands, in a 400 answer.
    explicit BadRequest(const std::string& message) : Error("BadRequest", message) {}
};

// The parser's own error is replaced by a fixed sentence, so its wording does not reach the
// caller. A valid JSON list or number is refused as well, because the field readers below look up
// keys.
Json parse_body(std::string_view body) {
    Json j;
    try {
        j = parse_json(body, "request body");
    } catch (const Error&) {
        throw BadRequest("The request body is not JSON.");
    }
    if (!j.is_object()) throw BadRequest("The request body must be a JSON object.");
    return j;
}

// A missing key and null mean the same: empty text, or an error when the field is required. An
// empty string that was sent does satisfy `required`.
std::string text_field(const Json& body, const char* key, bool required = false) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) {
        if (required) throw BadRequest(std::string("The request needs \"") + key + "\".");
        return {};
    }
    if (!it->is_string()) throw BadRequest(std::string("\"") + key + "\" must be text.");
    return it->get<std::string>();
}

// One element that is not text refuses the whole list instead of being skipped, so the caller
// learns of it.
std::vector<std::string> text_list(const Json& body, const char* key) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return {};
    if (!it->is_array()) throw BadRequest(std::string("\"") + key + "\" must be a list of texts.");
    std::vector<std::string> out;
    out.reserve(it->size());
    for (const auto& v : *it) {
        if (!v.is_string()) throw BadRequest(std::string("\"") + key + "\" must be a list of texts.");
        out.push_back(v.get<std::string>());
    }
    return out;
}

// All of it is optional. A missing source gives an empty SourceRef, and page_index and page_label
// are set only when sent, so page 0 stays distinct from no page.
SourceRef source_field(const Json& body) {
    SourceRef src;
    auto it = body.find("source");
    if (it == body.end() || it->is_null()) return src;
    if (!it->is_object()) throw BadRequest("\"source\" must be an object.");
    const Json& s = *it;
    src.app = text_field(s, "app");
    src.document = text_field(s, "document");
    src.url = text_field(s, "url");
    src.breadcrumb = text_field(s, "breadcrumb");
    if (auto p = s.find("page_index"); p != s.end() && !p->is_null()) {
        // 3 passes, while 3.5 and even 3.0 are refused, as JSON numbers with a fraction part are
        // read as floating point.
        if (!p->is_number_integer()) throw BadRequest("\"source\".\"page_index\" must be a whole number or null.");
        src.page_index = p->get<std::int64_t>();
    }
    if (auto p = s.find("page_label"); p != s.end() && !p->is_null()) {
        if (!p->is_string()) throw BadRequest("\"source\".\"page_label\" must be text or null.");
        src.page_label = p->get<std::string>();
    }
    return src;
}

// The media type the bytes are, among those the models take; empty when none.
std::string sniff_media_type(std::string_view bytes) {
    if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
    if (bytes.starts_with("\xff\xd8\xff")) return "image/jpeg";
    if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) return "image/gif";
    // RIFF is also the container of WAV and AVI, so the name at bytes 8 to 11 decides; the four
    // bytes between are a length. The size is tested first because substr throws when it starts
    // past the end.
    if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return "image/webp";
    return {};
}

// The image block of "image_b64" and "media_type" (both or neither); absent when neither is sent.
std::optional<Json> image_field(const Json& body, bool required) {
    // Null counts as not sent. If just one of the two is there, the required reads below name the
    // one that is missing.
    const bool has_data = body.contains("image_b64") && !body["image_b64"].is_null();
    const bool has_type = body.contains("media_type") && !body["media_type"].is_null();
    if (!has_data && !has_type) {
        if (required) throw BadRequest("The request needs an image (\"image_b64\" and \"media_type\").");
        return std::nullopt;
    }
    const std::string data = text_field(body, "image_b64", true);
    const std::string media_type = text_field(body, "media_type", true);
    // Decoded only to check it. What goes to the model is the base64 text as it was sent.
    std::string bytes;
    try {
        bytes = base64_decode(data);
    } catch (const Error&) {
        throw BadRequest("\"image_b64\" is not base64.");
    }
    const std::string actual = sniff_media_type(bytes);
    if (actual.empty()) throw BadRequest("The image is not a PNG, JPEG, GIF or WebP file.");
    // The names have to match exactly: "image/jpg" for a JPEG is refused, since the bytes are
    // reported as "image/jpeg".
    if (actual != media_type)
        throw BadRequest("The image is " + actual + ", but \"media_type\" says " + media_type + ".");
    // The shape of an image block in the Anthropic Messages API.
    Json source = Json::object();
    source["type"] = "base64";
    source["media_type"] = media_type;
    source["data"] = data;
    Json block = Json::object();
    block["type"] = "image";
    block["source"] = std::move(source);
    return block;
}

bool is_kind(const Error& e, std::initializer_list<std::string_view> kinds) {
    return std::find(kinds.begin(), kinds.end(), e.kind()) != kinds.end();
}

}  // namespace

std::string detail_json(std::string_view text) {
    Json j = Json::object();
    j["detail"] = std::string(text);
    return dump_small(j);
}

// The limiters read options_ and not the parameter, which has been moved from by then. Members are
// initialized in the order of their declaration, so options_ has to be declared before rate_ and
// in_flight_.
Service::Service(Store& store, ServiceOptions options, Metrics& metrics)
    : store_(store),
      options_(std::move(options)),
      metrics_(metrics),
      rate_(options_.rate_per_minute, options_.burst),
      in_flight_(options_.max_in_flight) {
    // One client is made here and used by all requests. For another provider anthropic_ stays
    // empty: generate() then passes a null pointer, and labels() answers before it would use it.
    if (options_.upstream.provider == "anthropic") {
        AnthropicClient::Options o;
        o.api_key = options_.upstream.api_key;
        // An empty address must not overwrite the client's default.
        if (!options_.upstream.base_url.empty()) o.base_url = options_.upstream.base_url;
        o.workspace_id = options_.upstream.workspace_id;
        o.timeout_s = options_.upstream.timeout_s;
        anthropic_.emplace(std::move(o));
    }
}

// The deadline given to each hold. A timeout of 120 gives 300 seconds. If it were shorter than a
// slow call, the unit could be given back while that call is still running.
std::int64_t Service::hold_seconds() const {
    // The OpenAI-compatible route may ask twice (its fallback); a minute more covers the rest.
    return static_cast<std::int64_t>(options_.upstream.timeout_s * 2) + 60;
}

// Only reads: it takes no rate token, no slot and no hold, so asking for the balance costs
// nothing. A code that is used up still gets a 200, with what remains.
Answer Service::me(std::string_view authorization) {
    const std::string code = bearer_code(authorization);
    if (code.empty()) return error_answer(401, NOT_RECOGNIZED);
    std::optional<CodeRecord> found = store_.find(invite_code_hash(code));
    if (!found) return error_answer(401, NOT_RECOGNIZED);
    if (found->revoked) return error_answer(403, REVOKED, found->id);
    Json reply = Json::object();
    reply["name"] = found->name;
    reply["allowance"] = found->allowance;
    reply["remaining"] = found->remaining();
    return json_answer(200, reply, found->id);
}

std::optional<Answer> Service::rate_limited(std::int64_t code_id) {
    std::optional<int> wait = rate_.take(code_id);
    if (!wait) return std::nullopt;
    Answer a = error_answer(429,
                            "Too many requests with this invite code. Wait " + std::to_string(*wait) +
                                (*wait == 1 ? " second" : " seconds") + " and try again.",
                            code_id);
    a.headers.emplace_back("Retry-After", std::to_string(*wait));
    return a;
}

std::optional<Answer> Service::admit(std::string_view authorization, Call& call) {
    const std::string code = bearer_code(authorization);
    if (code.empty()) return error_answer(401, NOT_RECOGNIZED);
    const std::string hash = invite_code_hash(code);
    std::optional<std::int64_t> known;
    {
        std::lock_guard lock(known_mutex_);
        if (auto it = known_codes_.find(hash); it != known_codes_.end()) known = it->second;
    }
    if (known)
        if (std::optional<Answer> refused = rate_limited(*known)) return refused;
    call.slot = in_flight_.try_take();
    if (!call.slot) {
        Answer a = error_answer(429, BUSY, known.value_or(0));
        a.headers.emplace_back("Retry-After", "5");
        return a;
    }
    call.hold = store_.reserve(hash, UNITS_PER_CALL, hold_seconds());
    if (call.hold.refusal != Refusal::unknown && !known) {
        std::lock_guard lock(known_mutex_);
        known_codes_.emplace(hash, call.hold.code.id);
    }
    switch (call.hold.refusal) {
        case Refusal::none:
            if (!known)
                if (std::optional<Answer> refused = rate_limited(call.hold.code_id)) {
                    store_.release(call.hold);
                    return refused;
                }
            return std::nullopt;
        case Refusal::unknown: return error_answer(401, NOT_RECOGNIZED);
        case Refusal::revoked: return error_answer(403, REVOKED, call.hold.code.id);
        case Refusal::used_up: break;
    }
    if (call.hold.code.used + UNITS_PER_CALL <= call.hold.code.allowance) {
        // What is left is held by calls under way; it comes back if one of them fails.
        Answer a = error_answer(429, LAST_IN_FLIGHT, call.hold.code.id);
        a.headers.emplace_back("Retry-After", "2");
        return a;
    }
    return error_answer(402, used_up_text(call.hold.code), call.hold.code.id);
}

Answer Service::deliver(Call& call, Json reply) {
    const Charge charged = store_.charge(call.hold);
    // Withdrawn while the cards were being made: they are not handed out, and cost nothing.
    if (charged.revoked) return error_answer(403, REVOKED, call.hold.code_id);
    const std::optional<std::int64_t> remaining = charged.remaining;
    if (!remaining) {
        // The hold had been given back (the call outlived its deadline) and the allowance has no
        // room left now: the cards are not handed out uncharged.
        return error_answer(402, used_up_text(call.hold.code), call.hold.code_id);
    }
    metrics_.units_served(call.hold.units);
    reply["units"] = call.hold.units;
    reply["remaining"] = *remaining;
    return json_answer(200, reply, call.hold.code_id);
}

// Turns an exception from the model call into an answer and counts it under one kind. The unit is
// given back before anything else, so this holds for all the branches below. Their order matters:
// particular kinds and messages are tried first, and what matches none of them ends in the general
// 502 at the end.
Answer Service::upstream_failed(Call& call, const std::exception& e) {
    store_.release(call.hold);
    const std::int64_t id = call.hold.code_id;
    // The cast tells the project's errors, which have a kind to sort by, from other exceptions,
    // such as those of the standard library.
    const auto* err = dynamic_cast<const Error*>(&e);
    if (!err) {
        metrics_.upstream_error("other");
        return error_answer(502, std::string("The AI model could not make cards this time. Try again.") +
                                     std::string(NOT_COUNTED), id);
    }
    // Used to sort some errors, and shown to the learner only in the 422 branches below.
    const std::string message = err->message();
    // The kind only: a model server's message may quote the request.
    std::fprintf(stderr, "tavrin-server: the model call failed: %s\n", err->kind().c_str());
    if (is_kind(*err, {http::TIMEOUT_ERROR, "APITimeoutError"})) {
        metrics_.upstream_error("timeout");
        return error_answer(504, std::string("The AI model did not answer in time. Try again.") +
                                     std::string(NOT_COUNTED), id);
    }
    if (is_kind(*err, {http::CONNECTION_ERROR, "APIConnectionError", http::INCOMPLETE_REPLY_ERROR})) {
        metrics_.upstream_error("connection");
        return error_answer(502, std::string("The card service could not reach its AI model. Try again later.") +
                                     std::string(NOT_COUNTED), id);
    }
    // Two kinds of error can report the same thing, the second with the status at the front of its
    // message. The space after 429 keeps a longer number from matching.
    if (err->kind() == "RateLimitError" || (err->kind() == "APIStatusError" && message.starts_with("429 "))) {
        metrics_.upstream_error("status");
        // Answered as 503 and not as 429: the limit that was hit is the one between this service
        // and its provider, while a 429 from here speaks of the invite code or of a busy service.
        Answer a = error_answer(503, std::string("The AI model is taking too many requests right now. Wait a "
                                                 "minute and try again.") + std::string(NOT_COUNTED), id);
        a.headers.emplace_back("Retry-After", "30");
        return a;
    }
    // These two messages are passed on because they tell the learner what to change. Trying the
    // same capture again would not help as it might with a 502.
    if (err->kind() == TEXT_ONLY_MODEL_KIND || err->kind() == REPLY_CUT_OFF_KIND) {
        metrics_.upstream_error(err->kind() == TEXT_ONLY_MODEL_KIND ? "refused" : "invalid_reply");
        return error_answer(422, message + std::string(NOT_COUNTED), id);
    }
    // A refusal is known by the start of its message and not by its kind, so a change to that
    // wording where it is made has to be repeated here.
    if (message.starts_with("model refused: ")) {
        metrics_.upstream_error("refused");
        return error_answer(422, message, id);
    }
    // The model did answer, but its text could not be turned into cards. That may go better next
    // time, hence a 502 that suggests another try.
    if (is_kind(*err, {"ValidationError", "JSONDecodeError", "KeyError", "TypeError", "APIResponseValidationError",
                       http::REPLY_TOO_LARGE})) {
        metrics_.upstream_error("invalid_reply");
        return error_answer(502, std::string("The AI model's answer could not be read as cards. Try again.") +
                                     std::string(NOT_COUNTED), id);
    }
    if (err->kind() == "ImageError") {
        metrics_.upstream_error("other");
        return error_answer(400, "The image could not be read.", id);
    }
    // Other errors with a kind are counted as "status", while exceptions without one went to
    // "other" above.
    metrics_.upstream_error("status");
    return error_answer(502, std::string("The AI model could not make cards this time. Try again.") +
                                 std::string(NOT_COUNTED), id);
}

// The body is read before the invite code is looked at, so a malformed request gets its 400
// without spending a rate token, a slot or a unit.
Answer Service::generate(std::string_view authorization, std::string_view body_text) {
    // Holds the picture, if there is one, followed by the text block, so its size is 1 or 2. The
    // check for text-only models further down relies on that.
    Json content = Json::array();
    GenConfig config;
    try {
        const Json body = parse_body(body_text);
        const std::string text = text_field(body, "text");
        std::optional<Json> image = image_field(body, false);
        // Text of nothing but white space counts as none.
        if (!image && uni::trim(text).empty()) return error_answer(400, NEED_IMAGE_OR_TEXT);
        // Missing and null take the default, here and for depth; an empty string that was sent is
        // kept as it is.
        const std::string mode = body.contains("mode") && !body["mode"].is_null() ? text_field(body, "mode") : "textbook";
        const std::string depth =
            body.contains("depth") && !body["depth"].is_null() ? text_field(body, "depth") : "standard";
        text_field(body, "kind");  // checked, not used: every kind costs the same
        config.tag_vocab = text_list(body, "tag_vocab");
        config.domain_notes = text_field(body, "domain_notes");
        if (image) content.push_back(std::move(*image));
        // Made even for a capture without text, since it also carries the hint, the source, the
        // mode and the depth.
        Json block = Json::object();
        block["type"] = "text";
        block["text"] = capture_text(text_field(body, "hint"), text, source_field(body), mode, depth,
                                     config.domain_notes);
        content.push_back(std::move(block));
    } catch (const BadRequest& e) {
        return error_answer(400, e.message());
    }

    // Two blocks mean that a picture is present. Refused before admit(), as the model would be
    // asked in vain and the unit held for nothing.
    if (content.size() == 2 && options_.upstream.reads_images == false)
        return error_answer(422, "This card service's model (" + options_.upstream.model +
                                     ") reads text only, so it cannot make cards from a picture. Make a text-only "
                                     "capture instead.");

    // Lives to the end of the function, so the slot stays taken through the model call and the
    // charge, and is freed on each way out.
    Call call;
    if (std::optional<Answer> refused = admit(authorization, call)) return *refused;

    // Model, address, key and limits come from the service's own settings; the request has no say
    // in them. Only tag_vocab and domain_notes were taken from the body.
    const Upstream& up = options_.upstream;
    config.provider = up.provider;
    config.model = up.model;
    config.max_tokens = up.max_tokens;
    config.base_url = up.base_url;
    config.api_key = up.api_key;
    config.timeout_s = up.timeout_s;
    GenResult result;
    try {
        // The shared client for anthropic; null for openai, which is reached with the address and
        // key in the config.
        result = generate_from_content(std::move(content), config, anthropic_ ? &*anthropic_ : nullptr);
    } catch (const std::exception& e) {
        // Together with deliver() below this settles the hold: one of the two is called for each
        // call that was admitted.
        return upstream_failed(call, e);
    }
    Json reply = Json::object();
    reply["generation"] = result.generation.to_object();
    Json usage = Json::object();
    usage["in"] = result.input_tokens;
    usage["out"] = result.output_tokens;
    usage["model"] = result.model;
    reply["usage"] = std::move(usage);
    return deliver(call, std::move(reply));
}

// The same path as generate(), but a picture is required and only the anthropic provider can serve
// it.
Answer Service::labels(std::string_view authorization, std::string_view body_text) {
    Json image;
    std::string hint;
    GenConfig config;
    try {
        const Json body = parse_body(body_text);
        // Reading the value without a test is sound here: with `required` set, image_field throws
        // rather than return nothing.
        image = *image_field(body, true);
        hint = text_field(body, "hint");
        config.tag_vocab = text_list(body, "tag_vocab");
    } catch (const BadRequest& e) {
        return error_answer(400, e.message());
    }
    // Comes before admit(), so the refusal costs no unit. It is also what makes the use of
    // anthropic_ below valid, since the constructor fills it for this provider alone.
    if (options_.upstream.provider != "anthropic")
        return error_answer(501, "This card service's AI model cannot list figure labels, so image occlusion is not "
                                 "available through it.");

    Call call;
    if (std::optional<Answer> refused = admit(authorization, call)) return *refused;

    config.provider = "anthropic";
    config.model = options_.upstream.model;
    config.timeout_s = options_.upstream.timeout_s;
    LabelsResult result;
    try {
        // The shared client already carries the key and the address, so the config leaves them
        // out.
        result = detect_labels_in_block(image, config, hint, &*anthropic_);
    } catch (const std::exception& e) {
        return upstream_failed(call, e);
    }
    Json reply = Json::object();
    reply["labels"] = result.labels.to_object();
    return deliver(call, std::move(reply));
}

}  // namespace vorn::server
