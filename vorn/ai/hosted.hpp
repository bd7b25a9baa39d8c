#pragma once
// Client of the hosted card service: who am I, generate cards, list figure labels. One request
// form (Bearer invite code, JSON bodies, 120-second time-out) and one error mapping (HostedError).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/base/error.hpp"
#include "vorn/base/http.hpp"
#include "vorn/base/json.hpp"
#include "vorn/cards/schema.hpp"
#include "vorn/settings/config.hpp"

namespace vorn {

// The hosted service's base URL; also the default of the configuration key "hosted_server".
inline constexpr std::string_view DEFAULT_SERVER = DEFAULT_HOSTED_SERVER;

inline constexpr std::string_view HOSTED_UNREACHABLE =
    "Could not reach the Tavrin server. Check your internet connection.";

// Every failure the hosted client recognises; its message reaches the learner. An error status of
// the service keeps the status and its Retry-After (status 0 when the service was not reached).
class HostedError : public http::StatusError {
public:
    explicit HostedError(const std::string& message, long status = 0,
                         std::optional<double> retry_after_s = std::nullopt)
        : http::StatusError("HostedError", message, status, retry_after_s) {}
};

// GET /v1/me: the reply object ("remaining", "allowance", "name").
Json me(std::string_view base_url, std::string_view code);

struct HostedGenerateArgs {
    std::string server{};
    std::string code{};
    std::optional<std::filesystem::path> image{};
    std::string hint{};
    std::string text{};
    SourceRef source{};
    std::string mode = "textbook";
    std::string depth = "standard";
    std::vector<std::string> tag_vocab{};
    std::string domain_notes{};
    int max_px = 1600;
    std::string kind = "capture";
    // The image block of `image` when the caller has already made it (generate does); otherwise
    // it is made here with `max_px`.
    std::optional<Json> image_block{};
    double timeout_s = 120;
};

struct HostedGeneration {
    Generation generation{};
    Json usage = Json::object();             // the reply's "usage" with "units" set (1 when absent)
    std::optional<std::int64_t> remaining{};   // absent when the reply has none
    double latency_s = 0;
};

// POST /v1/generate.
HostedGeneration generate_hosted(const HostedGenerateArgs& args);

// Figure labels with the two extra values of the hosted route; the Anthropic route of label
// detection leaves both absent.
struct LabelsResult {
    FigureLabels labels{};
    std::optional<std::int64_t> remaining{};
    std::optional<std::int64_t> units{};
};

struct HostedLabelsArgs {
    std::string server{};
    std::string code{};
    std::filesystem::path image{};
    std::string hint{};
    std::vector<std::string> tag_vocab{};
    int max_px = 1600;
};

// POST /v1/labels. `units` is always set (1 when the reply has none).
LabelsResult labels_hosted(const HostedLabelsArgs& args);

// One request: GET without a body, POST with one; returns the reply object or raises HostedError.
Json _call(std::string_view base_url, std::string_view path, std::string_view code,
           const std::optional<Json>& body = std::nullopt, double timeout_s = 120);

}  // namespace vorn
