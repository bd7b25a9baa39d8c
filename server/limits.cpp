#include "server/limits.hpp"

#include <cmath>

namespace vorn::server {

std::optional<int> RateLimiter::take(std::int64_t key, Clock::time_point now) {
    if (per_second_ <= 0) return std::nullopt;
    std::lock_guard lock(mutex_);
    // Buckets that have filled up again say nothing a new one would not: drop them now and then,
    // so that the table stays as small as the set of codes in recent use.
    if (buckets_.size() > 4096) {
        for (auto it = buckets_.begin(); it != buckets_.end();) {
            const double age = std::chrono::duration<double>(now - it->second.at).count();
            it = it->second.tokens + age * per_second_ >= burst_ ? buckets_.erase(it) : std::next(it);
        }
    }
    auto [it, fresh] = buckets_.try_emplace(key, Bucket{burst_, now});
    Bucket& b = it->second;
    if (!fresh) {
        const double age = std::chrono::duration<double>(now - b.at).count();
        b.tokens = std::min(burst_, b.tokens + age * per_second_);
        b.at = now;
    }
    if (b.tokens >= 1) {
        b.tokens -= 1;
        return std::nullopt;
    }
    return static_cast<int>(std::ceil((1 - b.tokens) / per_second_));
}

InFlight::Slot InFlight::try_take() {
    if (limit_ <= 0) {
        count_.fetch_add(1);
        return Slot(this);
    }
    int now = count_.load();
    while (now < limit_) {
        if (count_.compare_exchange_weak(now, now + 1)) return Slot(this);
    }
    return Slot();
}

}  // namespace vorn::server
