#pragma once
// The two limits in front of the model: calls per invite code over time, and calls to the model in
// flight at once. Both are per process; with several processes each keeps its own.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace vorn::server {

// A token bucket per code: `per_minute` calls a minute on average, up to `burst` at once. A rate
// of 0 lets every call through.
class RateLimiter {
public:
    using Clock = std::chrono::steady_clock;
    RateLimiter(double per_minute, double burst) : per_second_(per_minute / 60.0), burst_(burst < 1 ? 1 : burst) {}

    // Empty when the call may go ahead (and counts it); else the whole seconds to wait.
    std::optional<int> take(std::int64_t key, Clock::time_point now = Clock::now());

private:
    struct Bucket {
        double tokens;
        Clock::time_point at;
    };
    double per_second_;
    double burst_;
    std::mutex mutex_;
    std::unordered_map<std::int64_t, Bucket> buckets_;
};

// At most `limit` holders at once; 0 means no limit.
class InFlight {
public:
    explicit InFlight(int limit) : limit_(limit) {}

    class Slot {
    public:
        Slot() = default;
        explicit Slot(InFlight* owner) : owner_(owner) {}
        Slot(Slot&& o) noexcept : owner_(o.owner_) { o.owner_ = nullptr; }
        Slot& operator=(Slot&& o) noexcept {
            if (this != &o) {
                release();
                owner_ = o.owner_;
                o.owner_ = nullptr;
            }
            return *this;
        }
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        ~Slot() { release(); }
        explicit operator bool() const { return owner_ != nullptr; }

    private:
        void release() {
            if (owner_) owner_->count_.fetch_sub(1);
            owner_ = nullptr;
        }
        InFlight* owner_ = nullptr;
    };

    // A held slot, or an empty one when all are taken.
    Slot try_take();
    int count() const { return count_.load(); }

private:
    int limit_;
    std::atomic<int> count_{0};
};

}  // namespace vorn::server
