#pragma once
// The service's counters in the Prometheus text format (version 0.0.4): requests by route and
// status, request latency by route, calls to the model in flight and their failures by kind, and
// allowance units served.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace vorn::server {

class Metrics {
public:
    // `route` is one of a fixed few ("/v1/me", "/v1/generate", ..., "other").
    void request(const std::string& route, int status, double seconds);
    // `kind`: "timeout", "connection", "status", "invalid_reply", "refused", "other".
    void upstream_error(const std::string& kind);
    void units_served(std::int64_t units) { units_.fetch_add(units); }

    // The whole exposition; `in_flight` is read when the text is made.
    std::string text(int in_flight) const;

private:
    static constexpr std::array<double, 14> BOUNDS{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                   0.25,  0.5,    1,     2.5,  10,    30,   120};
    struct Histogram {
        std::array<std::uint64_t, BOUNDS.size()> buckets{};
        std::uint64_t count = 0;
        double sum = 0;
    };
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, int>, std::uint64_t> requests_;
    std::map<std::string, Histogram> latency_;
    std::map<std::string, std::uint64_t> upstream_errors_;
    std::atomic<std::int64_t> units_{0};
};

}  // namespace vorn::server
