#pragma once
// The card service's three calls, apart from HTTP: who am I, generate cards, list figure labels.
// Each takes the Authorization header and the body and gives the status, the JSON reply and the
// headers to add. The invite code is checked, the per-code rate limit and the cap on model calls
// in flight applied, the allowance held before the model is asked and charged only when the reply
// is ready (given back when the model fails), and the prompt composed and the model called through
// the core's own generation code, as the desktop does.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/limits.hpp"
#include "server/metrics.hpp"
#include "server/store.hpp"
#include "vorn/ai/anthropic.hpp"
#include "vorn/base/json.hpp"

namespace vorn::server {

// The AI model the service asks.
struct Upstream {
    std::string provider = "anthropic";  // or "openai" (any OpenAI-compatible endpoint)
    std::string model{};
    std::string base_url{};              // empty: the provider's public API
    std::string api_key{};
    std::string workspace_id{};          // Anthropic only; sent when not empty
    int max_tokens = 4000;
    double timeout_s = 120;              // each request to the model
    // Whether the model reads images, when its server says so (asked once at start for a model
    // server of the operator's own); a model that does not is never sent one.
    std::optional<bool> reads_images{};
};

struct ServiceOptions {
    Upstream upstream{};
    double rate_per_minute = 30;          // per invite code; 0: no limit
    double burst = 10;
    int max_in_flight = 16;               // calls to the model at once; 0: no limit
};

struct Answer {
    int status = 200;
    std::string body;                     // JSON
    std::vector<std::pair<std::string, std::string>> headers{};
    std::int64_t code_id = 0;             // the code's number, for the access log (0: none)
};

class Service {
public:
    Service(Store& store, ServiceOptions options, Metrics& metrics);

    Answer me(std::string_view authorization);
    Answer generate(std::string_view authorization, std::string_view body);
    Answer labels(std::string_view authorization, std::string_view body);

    // How long a hold may stand before it counts as left behind: longer than any call can take.
    std::int64_t hold_seconds() const;
    int in_flight() const { return in_flight_.count(); }

private:
    // A call let through to the model: its slot among the calls in flight and its hold.
    struct Call {
        InFlight::Slot slot{};
        Reservation hold{};
    };
    // Checks the code, the rate limit and the cap, and holds the call's units; the refusal when
    // the call may not go ahead. The hold itself checks the code, so a call needs no lookup
    // before it: the rate limit is applied before the hold for a code seen before, after it (the
    // hold given back when the limit refuses) for a code's first call in this process.
    std::optional<Answer> admit(std::string_view authorization, Call& call);
    std::optional<Answer> rate_limited(std::int64_t code_id);
    // Charges the hold and answers with `reply` plus "units" and "remaining".
    Answer deliver(Call& call, Json reply);
    // Gives the hold back and answers with what went wrong, in words for the learner.
    Answer upstream_failed(Call& call, const std::exception& e);

    Store& store_;
    ServiceOptions options_;
    Metrics& metrics_;
    RateLimiter rate_;
    InFlight in_flight_;
    std::optional<AnthropicClient> anthropic_;
    // The number of each code a hold has found, by digest: only codes that exist come in.
    std::mutex known_mutex_;
    std::unordered_map<std::string, std::int64_t> known_codes_;
};

// The JSON error reply {"detail": text}.
std::string detail_json(std::string_view text);

}  // namespace vorn::server
