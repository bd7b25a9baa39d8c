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

}  // namespace vorn::platform
