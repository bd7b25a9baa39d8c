/*
 * Asks a model server which models it has and whether one of them reads pictures. The two calls
 * treat failure differently: list_models raises, since the learner is waiting for the list, while
 * model_reads_images answers "unknown", so that a server without that endpoint does not block a
 * capture.
 */
#include "vorn/ai/local_models.hpp"

#include "vorn/base/error.hpp"
#include "vorn/base/http.hpp"
#include "vorn/base/json.hpp"
#include "vorn/base/unicode.hpp"

namespace vorn {

std::vector<std::string> list_models(std::string_view base_url, std::string_view api_key, double timeout_s) {
    http::Request request;
    request.url = http::join_url(base_url, "/models");
    if (!api_key.empty()) request.headers.emplace_back("Authorization", "Bearer " + std::string(api_key));
    request.timeout_s = timeout_s;
    http::Response response;
    try {
        response = http::send(request);
    } catch (const Error& e) {
        if (e.kind() != http::CONNECTION_ERROR) throw;
        throw Error(http::CONNECTION_ERROR, "No model server answers at " + std::string(base_url) + ".");
    }
    if (!response.ok())
        throw Error("APIStatusError", std::to_string(response.status) + " " + uni::prefix(response.body, 300));
    const Json reply = parse_json(response.body, "model list");
    std::vector<std::string> ids;
    // A reply of another shape gives an empty list, not an error, and entries without a string id
    // are skipped.
    if (reply.is_object() && reply.contains("data") && reply["data"].is_array())
        for (const auto& m : reply["data"])
            if (m.is_object() && m.contains("id") && m["id"].is_string()) ids.push_back(m["id"].get<std::string>());
    return ids;
}

std::optional<bool> model_reads_images(std::string_view base_url, std::string_view model, double timeout_s) {
    std::string_view root = base_url;
    while (!root.empty() && root.back() == '/') root.remove_suffix(1);
    if (root.ends_with("/v1")) root.remove_suffix(3);
    http::Request request;
    request.method = "POST";
    request.url = http::join_url(root, "/api/show");
    request.headers = {{"Content-Type", "application/json"}};
    Json body = Json::object();
    body["model"] = std::string(model);
    request.body = dump_line(body);
    request.timeout_s = timeout_s;
    try {
        http::Response response = http::send(request);
        if (!response.ok()) return std::nullopt;
        const Json reply = parse_json(response.body, "model details");
        if (!reply.is_object() || !reply.contains("capabilities") || !reply["capabilities"].is_array())
            return std::nullopt;
        for (const auto& c : reply["capabilities"])
            if (c == "vision") return true;
        // A definite no: the server sent its capabilities and "vision" was not among them.
        return false;
    } catch (const Error&) {
        return std::nullopt;
    }
}

}  // namespace vorn
