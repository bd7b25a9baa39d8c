#pragma once
// Units held in blocks, so that most calls take their hold without a change to the store.
//
// A call needs its units held before the model is asked and charged once its cards are ready:
// two changes of the store for every call, each waiting for a commit. A code in steady use takes
// instead one hold of several units at a time (a lease) and hands them out to its calls from
// memory; only the charge of each call is still written, so that the store counts exactly the
// replies delivered, also when the process is killed. The store sees the lease as one hold of
// this instance with a deadline like any other: held units still never pass the allowance, and a
// killed process's lease comes back when it starts again (or at the deadline).
//
// Leases stay small next to what a code has left (a sixty-fourth of its room at most): units
// leased by one process are units another process cannot hold meanwhile, and near the end of an
// allowance each call holds its own units again, as without leases. Within that, a lease is what
// the code's calls take in an idle period at the pace of its last lease (32 calls at first, and
// never fewer; 1024 at most), so that a lease lasts about that long however busy the code is.
// When a code's leases run low (a quarter of one left), the next one is taken on a thread of the
// leases' own, so that the calls to come find it there.
//
// A code's first call in a process, the calls of a code whose calls come further apart than a
// lease may stay unused, every call of a code with little room and the calls that find no lease
// while the next one is being taken hold exactly their own units. Units a lease did not hand out
// go back when it is spent or past its time, when it handed out nothing for a while (`idle`:
// another process may be refusing calls for want of them), when a charge finds the code revoked,
// and when the store closes.

#include <chrono>
#include <memory>

#include "server/store.hpp"

namespace vorn::server {

// `store` with its calls' units held in leases that go back after `idle` unused.
std::unique_ptr<Store> with_leases(std::unique_ptr<Store> store,
                                   std::chrono::milliseconds idle = std::chrono::milliseconds(250));

}  // namespace vorn::server
