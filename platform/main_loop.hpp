#pragma once
// The desktop's main loop: the one thread that owns every window, menu and shortcut. Workers
// never touch windows; they post functions here, which run in the order posted.

#include <functional>

namespace vorn::platform {

// Runs `fn` on the main loop as soon as possible. Safe from any thread; calls run in the order
// they were posted (together with call_later calls that became due).
void call_after(std::function<void()> fn);

// Runs `fn` on the main loop once `seconds` have passed. Safe from any thread.
void call_later(double seconds, std::function<void()> fn);

// Runs the main loop until `done` answers true or `timeout_seconds` have passed; answers whether
// `done` became true. Main loop thread only; for self-checks and tests that wait on a condition.
bool run_until(const std::function<bool()>& done, double timeout_seconds);

// A function posted here that throws has its failure written to standard error as
// "{kind}: {message}"; the loop goes on.

}  // namespace vorn::platform
