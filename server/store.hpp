#pragma once
// Where the card service keeps its invite codes and their allowances: an SQLite file (one machine,
// one or more server processes) or a PostgreSQL database (several machines behind a load balancer).
//
// A code is known only by the SHA-256 digest of its text; the text itself is never stored.
// Allowance units move in two steps so that an allowance is never oversold and a failed call costs
// nothing: `reserve` holds units before the model is asked (refused when the held and charged units
// would pass the allowance), then `charge` turns the call's units of the hold into charged units
// once the cards are ready, or `release` gives them back. A hold may cover several calls (see
// leases.hpp): charging or releasing a call takes its units out of the hold, and the hold goes
// when none are left. Every hold is also a row of its own, tagged with the server instance that
// made it and a deadline, so that holds of a process that died are given back: by that instance
// when it starts again, and by any instance once the deadline has passed.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::server {

struct CodeRecord {
    std::int64_t id = 0;
    std::string name;
    std::int64_t allowance = 0;
    std::int64_t used = 0;      // charged units
    std::int64_t held = 0;      // units reserved by calls in flight
    bool revoked = false;
    std::string created;        // "YYYY-MM-DD HH:MM:SS", UTC

    std::int64_t remaining() const { return allowance > used ? allowance - used : 0; }
};

enum class Refusal { none, unknown, revoked, used_up };

struct Reservation {
    Refusal refusal = Refusal::none;
    std::int64_t id = 0;          // the hold's row
    std::int64_t code_id = 0;
    std::int64_t units = 0;
    CodeRecord code;              // the code as found (its name and allowance for the reply)
    std::string code_hash;        // the code's digest, as asked for
};

// What charging a call did.
struct Charge {
    std::optional<std::int64_t> remaining;  // the code's remaining allowance; absent when not charged
    bool hold_gone = false;                 // the hold had been given back before the charge
    bool revoked = false;                   // the code was withdrawn meanwhile: nothing was charged
};

class Store {
public:
    virtual ~Store() = default;

    // The code with this digest, revoked or not; absent when there is none.
    virtual std::optional<CodeRecord> find(const std::string& code_hash) = 0;

    // Holds `units` of the code's allowance until `hold_s` seconds from now, on behalf of this
    // store's instance; refused (with the reason) when the code is unknown, revoked, or the held
    // and charged units would pass its allowance.
    virtual Reservation reserve(const std::string& code_hash, std::int64_t units, std::int64_t hold_s) = 0;

    // Turns the call's units (`r.units`) of the hold `r.id` into charged units and returns the
    // code's remaining allowance after it. When the hold was already given back (its deadline
    // passed), the units are charged afresh if the allowance still has room; `remaining` is absent
    // when it has not, and when the code was revoked since the hold was taken (its units are then
    // given back): the reply must then be withheld.
    virtual Charge charge(const Reservation& r) = 0;

    // Gives the call's units of the hold back (nothing happens when the hold is already gone).
    virtual void release(const Reservation& r) = 0;

    // Gives back every hold past its deadline and, with `own_instance`, every hold of this
    // store's instance (a process that starts again holds nothing yet). Returns the units given
    // back.
    virtual std::int64_t return_stale_holds(bool own_instance) = 0;

    // Administration.
    virtual CodeRecord add(const std::string& code_hash, const std::string& name, std::int64_t allowance) = 0;
    virtual std::vector<CodeRecord> list() = 0;
    // Raise (or, with a negative number, lower, never below the charged units) a code's allowance.
    virtual std::optional<CodeRecord> top_up(std::int64_t id, std::int64_t units) = 0;
    virtual std::optional<CodeRecord> revoke(std::int64_t id) = 0;
};

// Opens (creating and migrating the schema as needed) the store at `location`: a
// "postgresql://" or "postgres://" URI, or otherwise the path of an SQLite file. `instance` names
// this process among those sharing the store. Raises vorn::Error kind "StorageError".
std::unique_ptr<Store> open_store(const std::string& location, const std::string& instance);

// The location without a password, for messages and logs.
std::string describe_location(const std::string& location);

}  // namespace vorn::server
