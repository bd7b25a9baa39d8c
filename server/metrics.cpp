/*
 * Counts what the service does and writes the totals out as Prometheus text. Request threads add
 * to the maps through short calls that take one mutex, and text() takes the same mutex for the
 * whole page, so its requests and latencies belong to the same moment. Units served are a separate
 * atomic counter and may run slightly ahead of the rest. The totals live in memory and start from
 * zero with the process.
 */
#include "server/metrics.hpp"

#include <cstdio>

namespace vorn::server {

namespace {

// 17 significant digits are enough to read back the same double, though 0.1 shows as
// 0.10000000000000001. The longest result is 24 characters, so the buffer holds it.
std::string number(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

}  // namespace

void Metrics::request(const std::string& route, int status, double seconds) {
    std::lock_guard lock(mutex_);
    ++requests_[{route, status}];
    Histogram& h = latency_[route];
    // Buckets are cumulative, as Prometheus expects: 0.03 s adds to the 0.05 bucket and to all
    // larger ones. Beyond 120 s only the count grows.
    for (size_t i = 0; i < BOUNDS.size(); ++i)
        if (seconds <= BOUNDS[i]) ++h.buckets[i];
    ++h.count;
    h.sum += seconds;
}

void Metrics::upstream_error(const std::string& kind) {
    std::lock_guard lock(mutex_);
    ++upstream_errors_[kind];
}

std::string Metrics::text(int in_flight) const {
    std::lock_guard lock(mutex_);
    std::string out;
    out += "# HELP tavrin_requests_total Requests answered, by route and HTTP status.\n";
    out += "# TYPE tavrin_requests_total counter\n";
    for (const auto& [key, n] : requests_)
        out += "tavrin_requests_total{route=\"" + key.first + "\",status=\"" + std::to_string(key.second) + "\"} " +
               std::to_string(n) + "\n";
    out += "# HELP tavrin_request_duration_seconds Time from a request's arrival to its answer.\n";
    out += "# TYPE tavrin_request_duration_seconds histogram\n";
    for (const auto& [route, h] : latency_) {
        const std::string label = "route=\"" + route + "\"";
        for (size_t i = 0; i < BOUNDS.size(); ++i)
            out += "tavrin_request_duration_seconds_bucket{" + label + ",le=\"" + number(BOUNDS[i]) + "\"} " +
                   std::to_string(h.buckets[i]) + "\n";
        // The +Inf bucket is the count itself.
        out += "tavrin_request_duration_seconds_bucket{" + label + ",le=\"+Inf\"} " + std::to_string(h.count) + "\n";
        out += "tavrin_request_duration_seconds_sum{" + label + "} " + number(h.sum) + "\n";
        out += "tavrin_request_duration_seconds_count{" + label + "} " + std::to_string(h.count) + "\n";
    }
    out += "# HELP tavrin_upstream_errors_total Failed calls to the AI model, by kind.\n";
    out += "# TYPE tavrin_upstream_errors_total counter\n";
    for (const auto& [kind, n] : upstream_errors_)
        out += "tavrin_upstream_errors_total{kind=\"" + kind + "\"} " + std::to_string(n) + "\n";
    out += "# HELP tavrin_upstream_in_flight Calls to the AI model under way.\n";
    out += "# TYPE tavrin_upstream_in_flight gauge\n";
    out += "tavrin_upstream_in_flight " + std::to_string(in_flight) + "\n";
    out += "# HELP tavrin_units_served_total Allowance units charged for delivered replies.\n";
    out += "# TYPE tavrin_units_served_total counter\n";
    out += "tavrin_units_served_total " + std::to_string(units_.load()) + "\n";
    return out;
}

}  // namespace vorn::server
