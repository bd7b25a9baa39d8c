/*
 * Talks to the hosted card service, turning captures into JSON requests and replies into typed
 * records. All requests pass through _call, which adds the bearer code, sends, and maps an
 * unreachable server or an error status to HostedError. generate_hosted and labels_hosted build a
 * body, call it, and then read the reply in two ways: the main record must be present, while
 * counts such as "remaining" and "units" may be missing. No state is kept between calls.
 */
#include "vorn/ai/hosted.hpp"

#include <chrono>
#include <cmath>

#include "vorn/base/http.hpp"
#include "vorn/base/unicode.hpp"
#include "vorn/media/image_block.hpp"

namespace vorn {

namespace {

// An optional whole number of a reply: absent when missing, null or not a whole number.
std::optional<std::int64_t> reply_int(const Json& reply, const char* key) {
    if (!reply.is_object()) return std::nullopt;
    auto it = reply.find(key);
    if (it == reply.end()) return std::nullopt;
    if (it->is_number_integer()) return it->get<std::int64_t>();
    // A whole number written as a float is accepted: 3.0 gives 3, while 2.5 counts as absent. The
    // finite test comes first because infinity would pass the floor comparison.
    if (it->is_number_float()) {
        double d = it->get<double>();
        if (std::isfinite(d) && std::floor(d) == d) return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

// Returns a reference into reply, so reply must outlive its use. Only a missing key raises here; a
// null value is handed on to the record's own parser.
const Json& required_member(const Json& reply, const char* key) {
    if (!reply.is_object()) throw ValidationError("validation error in the Tavrin server's reply: input must be a JSON object");
    auto it = reply.find(key);
    if (it == reply.end())
        throw ValidationError(std::string("validation error in the Tavrin server's reply: field '") + key + "': field required");
    return *it;
}

// The most of the service's error detail shown to the learner.
constexpr size_t MAX_DETAIL = 2000;

// True for null, "", [], {}, false and 0. Such a detail would tell the learner nothing, so _call
// reports "server error" with the status number instead.
bool is_empty_detail(const Json& d) {
    return d.is_null() || (d.is_string() && d.get_ref<const std::string&>().empty()) ||
           (d.is_array() && d.empty()) || (d.is_object() && d.empty()) || (d.is_boolean() && !d.get<bool>()) ||
           (d.is_number() && d.get<double>() == 0);
}

}  // namespace

Json _call(std::string_view base_url, std::string_view path, std::string_view code, const std::optional<Json>& body,
           double timeout_s) {
    http::Request request;
    request.method = body ? "POST" : "GET";
    request.url = http::join_url(base_url, path);
    request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + std::string(code)}};
    if (body) request.body = dump_small(*body);
    request.timeout_s = timeout_s;

    http::Response response;
    try {
        response = http::send(request);
    } catch (const Error& e) {
        // Only a failed connection is reworded for the learner; other errors keep their kind and
        // message.
        if (e.kind() == http::CONNECTION_ERROR) throw HostedError(std::string(HOSTED_UNREACHABLE));
        throw;
    }
    if (response.status < 200 || response.status >= 300) {
        // Stays null when parsing fails, so the object test below is false and the plain status
        // message is used.
        Json error;
        try {
            error = parse_json(response.body, "hosted service error");
        } catch (const Error&) {
            // Not JSON the client reads (a proxy's page, or nesting too deep): the status says it.
        }
        if (error.is_object() && error.contains("detail") && !is_empty_detail(error["detail"])) {
            const Json& detail = error["detail"];
            // A detail that is not a string, such as a list of field errors, is shown as one line
            // of JSON.
            const std::string text = detail.is_string() ? detail.get<std::string>() : dump_line(detail);
            throw HostedError(text.size() > MAX_DETAIL ? uni::prefix(text, MAX_DETAIL) + "..." : text, response.status,
                              http::retry_after_s(response));
        }
        throw HostedError("server error " + std::to_string(response.status), response.status,
                          http::retry_after_s(response));
    }
    return parse_json(response.body, "hosted service reply");
}

Json me(std::string_view base_url, std::string_view code) { return _call(base_url, "/v1/me", code); }

HostedGeneration generate_hosted(const HostedGenerateArgs& args) {
    Json source = Json::object();
    source["app"] = args.source.app;
    source["document"] = args.source.document;
    // Absent page values are sent as null, so the keys are present in every request.
    source["page_index"] = args.source.page_index ? Json(*args.source.page_index) : Json(nullptr);
    source["page_label"] = args.source.page_label ? Json(*args.source.page_label) : Json(nullptr);
    source["url"] = args.source.url;
    source["breadcrumb"] = args.source.breadcrumb;

    Json body = Json::object();
    body["text"] = args.text;
    body["hint"] = args.hint;
    body["mode"] = args.mode;
    body["depth"] = args.depth;
    body["tag_vocab"] = args.tag_vocab;
    body["domain_notes"] = args.domain_notes;
    body["kind"] = args.kind;
    body["source"] = std::move(source);
    // args.image decides whether a picture is sent: an image_block without it is ignored. Both
    // fields come from the same block, which keeps the media type true to the data.
    if (args.image) {
        const Json image = args.image_block ? *args.image_block : _image_block(*args.image, args.max_px);
        body["image_b64"] = image["source"]["data"];
        body["media_type"] = image["source"]["media_type"];
    }

    // Started after the image has been encoded, so the latency covers the request and the reading
    // of its reply.
    const auto start = std::chrono::steady_clock::now();
    Json reply = _call(args.server, "/v1/generate", args.code, body, args.timeout_s);

    HostedGeneration out;
    // Comes first because it raises unless the reply is an object, which the lookups below can
    // then take for granted.
    out.generation = Generation::from_object(required_member(reply, "generation"));
    auto usage = reply.find("usage");
    if (usage != reply.end() && usage->is_object()) out.usage = *usage;
    // Set from the top level of the reply and replaces a "units" inside its usage object. usage
    // starts as an empty object, so this also works when the reply had none.
    out.usage["units"] = reply_int(reply, "units").value_or(1);
    out.remaining = reply_int(reply, "remaining");
    out.latency_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return out;
}

LabelsResult labels_hosted(const HostedLabelsArgs& args) {
    const Json image = _image_block(args.image, args.max_px);
    Json body = Json::object();
    body["image_b64"] = image["source"]["data"];
    body["media_type"] = image["source"]["media_type"];
    body["hint"] = args.hint;
    body["tag_vocab"] = args.tag_vocab;

    // No time-out is passed, so the 120-second default of _call applies.
    Json reply = _call(args.server, "/v1/labels", args.code, body);
    LabelsResult out;
    out.labels = FigureLabels::from_object(required_member(reply, "labels"));
    out.remaining = reply_int(reply, "remaining");
    out.units = reply_int(reply, "units").value_or(1);
    return out;
}

}  // namespace vorn
