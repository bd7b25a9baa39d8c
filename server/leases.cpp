#include "server/leases.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace vorn::server {

namespace {

using Clock = std::chrono::steady_clock;

// A lease is a sixty-fourth of the code's room at most. Within that, it is the units the code's
// calls took in an idle period at the pace of its last lease, but at least those of LEASE_CALLS
// calls and at most those of MAX_LEASE_CALLS.
constexpr std::int64_t LEASE_CALLS = 32;
constexpr std::int64_t MAX_LEASE_CALLS = 1024;
constexpr std::int64_t ROOM_SHARE = 64;

class LeasingStore final : public Store {
public:
    LeasingStore(std::unique_ptr<Store> store, std::chrono::milliseconds idle)
        : store_(std::move(store)), idle_(idle), leaser_([this] { look_after_leases(); }) {}

    ~LeasingStore() override {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        wake_.notify_all();
        leaser_.join();
        std::vector<Reservation> back;
        {
            std::lock_guard lock(mutex_);
            for (auto& [hash, code] : codes_)
                for (Lease& l : code.leases) take_free(hash, l, back);
        }
        give_back_or_leave(back);
    }

    std::optional<CodeRecord> find(const std::string& code_hash) override { return store_->find(code_hash); }

    Reservation reserve(const std::string& code_hash, std::int64_t units, std::int64_t hold_s) override {
        std::int64_t size = units;
        std::vector<Reservation> back;
        {
            std::lock_guard lock(mutex_);
            if (auto it = codes_.find(code_hash); it != codes_.end()) {
                Code& code = it->second;
                const Clock::time_point now = Clock::now();
                // A code whose calls come further apart than a lease may stay unused would only
                // give each lease back: its calls hold their own units.
                const bool busy = now - code.last_call < idle_;
                code.last_call = now;
                for (Lease& l : code.leases)
                    if (l.free >= units && now < l.until) {
                        l.free -= units;
                        l.taken = true;
                        refill_soon(code_hash, code, l, units, hold_s);
                        return reservation(code_hash, l, units);
                    }
                // None can serve this call: the units the leases did not hand out go back.
                for (Lease& l : code.leases) take_free(code_hash, l, back);
                code.leases.clear();
                // One new lease at a time: calls that come meanwhile hold their own units.
                if (busy && !code.leasing) {
                    size = lease_size(code, units);
                    code.leasing = size > units;
                }
            }
        }
        const bool leasing = size > units;
        Reservation r;
        try {
            give_back(back);
            // A lease's deadline leaves a whole hold's time to the last call it hands units to.
            r = store_->reserve(code_hash, size, leasing ? 2 * hold_s : hold_s);
            if (leasing && r.refusal == Refusal::used_up) {
                size = units;
                r = store_->reserve(code_hash, units, hold_s);
            }
        } catch (...) {
            std::lock_guard lock(mutex_);
            if (leasing) codes_.at(code_hash).leasing = false;
            throw;
        }

        std::lock_guard lock(mutex_);
        if (leasing) codes_.at(code_hash).leasing = false;
        // Only codes the store knows are kept here: calls with unknown codes leave nothing behind.
        if (r.refusal != Refusal::none) return r;
        const auto [at, first_call] = codes_.try_emplace(code_hash);
        if (first_call) at->second.last_call = Clock::now();
        took_lease(at->second, r, size - units, hold_s);
        r.units = units;
        return r;
    }

    Charge charge(const Reservation& r) override {
        Charge c = store_->charge(r);
        if (!c.hold_gone && !c.revoked) return c;
        std::vector<Reservation> back;
        {
            std::lock_guard lock(mutex_);
            if (auto it = codes_.find(r.code_hash); it != codes_.end()) {
                auto& leases = it->second.leases;
                for (Lease& l : leases) {
                    if (c.hold_gone && l.hold_id == r.id)
                        l.free = 0;  // its units went with the hold
                    else if (c.revoked)
                        take_free(r.code_hash, l, back);  // a withdrawn code's calls take no more
                }
                std::erase_if(leases, [](const Lease& l) { return l.free == 0; });
            }
        }
        give_back_or_leave(back);  // the reply is delivered all the same
        return c;
    }

    void release(const Reservation& r) override { store_->release(r); }

    std::int64_t return_stale_holds(bool own_instance) override { return store_->return_stale_holds(own_instance); }

    CodeRecord add(const std::string& code_hash, const std::string& name, std::int64_t allowance) override {
        return store_->add(code_hash, name, allowance);
    }
    std::vector<CodeRecord> list() override { return store_->list(); }
    std::optional<CodeRecord> top_up(std::int64_t id, std::int64_t units) override {
        return store_->top_up(id, units);
    }
    std::optional<CodeRecord> revoke(std::int64_t id) override { return store_->revoke(id); }

private:
    struct Lease {
        std::int64_t hold_id;
        CodeRecord code;          // as found when the lease was taken
        std::int64_t free;        // units of the hold not handed to a call yet
        std::int64_t leased;      // what `free` was when the lease was taken
        Clock::time_point since;  // when it was taken
        Clock::time_point until;  // no call takes units after this
        bool taken;               // units handed out since the last look for idle leases
    };

    struct Code {
        CodeRecord seen;  // as found by the last hold taken in the store
        std::vector<Lease> leases;
        bool leasing = false;        // a new lease is being taken
        Clock::time_point last_call;  // when a call last asked for units
        std::int64_t pace = 0;        // units its calls take in an idle period, as last measured
    };

    // With mutex_ held, after a call took units from the code's lease `used`: when the leases are
    // running out (a quarter of this one left), the next lease is taken on the leases' own thread,
    // so that the calls to come find it there instead of each waiting to hold its own units. Its
    // size follows the pace at which `used` was handed out.
    void refill_soon(const std::string& hash, Code& code, const Lease& used, std::int64_t units, std::int64_t hold_s) {
        if (code.leasing) return;
        std::int64_t free = 0;
        for (const Lease& l : code.leases) free += l.free;
        if (free > std::max(units, used.leased / 4)) return;
        const std::chrono::duration<double> lent_for = Clock::now() - used.since, idle = idle_;
        if (lent_for.count() > 0)
            code.pace = static_cast<std::int64_t>(
                std::min(static_cast<double>(used.leased - used.free) * (idle / lent_for), 1e15));
        if (lease_size(code, units) <= units) return;
        code.leasing = true;
        refills_.push_back({hash, units, hold_s});
        wake_.notify_one();
    }

    struct Refill {
        std::string hash;
        std::int64_t units;
        std::int64_t hold_s;
    };

    void refill(const Refill& want) {
        std::int64_t size = 0;
        {
            std::lock_guard lock(mutex_);
            size = lease_size(codes_[want.hash], want.units);
        }
        Reservation r;
        try {
            r = store_->reserve(want.hash, size, 2 * want.hold_s);
        } catch (...) {
            r.refusal = Refusal::unknown;  // the calls hold their own units meanwhile
        }
        std::lock_guard lock(mutex_);
        Code& code = codes_[want.hash];
        code.leasing = false;
        if (r.refusal == Refusal::none) took_lease(code, r, size, want.hold_s);
    }

    // With mutex_ held: the store held `r` for the code; `free` of its units (none when it is a
    // call's own hold) are a lease for the calls to come, until `hold_s` from now.
    static void took_lease(Code& code, const Reservation& r, std::int64_t free, std::int64_t hold_s) {
        code.seen = r.code;
        const Clock::time_point now = Clock::now();
        if (free > 0) code.leases.push_back({r.id, r.code, free, free, now, now + std::chrono::seconds(hold_s), true});
    }

    // The leases' own thread: takes the leases asked for by refill_soon, and gives back what
    // leases that handed out nothing since the last look, or are past their time, did not hand
    // out.
    void look_after_leases() {
        std::unique_lock lock(mutex_);
        Clock::time_point next_look = Clock::now() + idle_;
        for (;;) {
            wake_.wait_until(lock, next_look, [this] { return closing_ || !refills_.empty(); });
            if (closing_) return;
            if (!refills_.empty()) {
                std::vector<Refill> wanted;
                wanted.swap(refills_);
                lock.unlock();
                for (const Refill& w : wanted) refill(w);
                lock.lock();
                continue;
            }
            if (Clock::now() < next_look) continue;
            next_look = Clock::now() + idle_;
            std::vector<Reservation> back;
            const Clock::time_point now = Clock::now();
            for (auto& [hash, code] : codes_) {
                for (Lease& l : code.leases) {
                    if (!l.taken || now >= l.until) take_free(hash, l, back);
                    l.taken = false;
                }
                std::erase_if(code.leases, [](const Lease& l) { return l.free == 0; });
            }
            if (back.empty()) continue;
            lock.unlock();
            give_back_or_leave(back);
            lock.lock();
        }
    }

    static Reservation reservation(const std::string& hash, const Lease& l, std::int64_t units) {
        Reservation r;
        r.id = l.hold_id;
        r.code_id = l.code.id;
        r.units = units;
        r.code = l.code;
        r.code_hash = hash;
        return r;
    }

    // The lease's units not handed out, to give back to the store; the lease keeps none.
    static void take_free(const std::string& hash, Lease& l, std::vector<Reservation>& back) {
        if (l.free > 0) back.push_back(reservation(hash, l, l.free));
        l.free = 0;
    }

    static std::int64_t lease_size(const Code& code, std::int64_t units) {
        const std::int64_t room = code.seen.allowance - code.seen.used - code.seen.held;
        const std::int64_t calls = std::clamp(code.pace / units, LEASE_CALLS, MAX_LEASE_CALLS);
        return std::clamp(room / ROOM_SHARE / units * units, units, calls * units);
    }

    void give_back(const std::vector<Reservation>& back) {
        for (const Reservation& r : back) store_->release(r);
    }

    // Where no caller waits for the answer: units that cannot go back now do at the leases'
    // deadlines.
    void give_back_or_leave(const std::vector<Reservation>& back) noexcept {
        try {
            give_back(back);
        } catch (...) {
        }
    }

    std::unique_ptr<Store> store_;
    const std::chrono::milliseconds idle_;
    std::mutex mutex_;
    std::unordered_map<std::string, Code> codes_;  // by the code's digest
    std::vector<Refill> refills_;  // leases to take on the leases' own thread
    bool closing_ = false;
    std::condition_variable wake_;
    std::thread leaser_;  // last: it starts once the rest is there
};

}  // namespace

std::unique_ptr<Store> with_leases(std::unique_ptr<Store> store, std::chrono::milliseconds idle) {
    return std::make_unique<LeasingStore>(std::move(store), idle);
}

}  // namespace vorn::server
