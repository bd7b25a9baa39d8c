#pragma once
// What a window's message handlers do to their page and window. The real window forwards these to
// its web panel; tests record them. Keeping the handlers behind this seam lets every decision of
// the settings, setup-guide and today's-cards windows run without a display.

#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "vorn/base/json.hpp"

namespace tavrin {

struct PageCalls {
    // Calls window.app.<fn>(args...) in the page.
    std::function<void(const std::string& fn, std::vector<vorn::Json> args)> call;
    // Takes the window off the screen; the page keeps its state.
    std::function<void()> hide;
};

// "{kind}: {message}" for a caught failure, the form windows show: the kind of a vorn::Error, or
// a kind named after the standard failure (KeyError for a missing member, TypeError for a value
// of the wrong type, OSError for a file system failure, RuntimeError otherwise).
std::string failure_text(std::exception_ptr failure);

// Hands a page message to `handle` with its action ("" when it names none). A failure is written
// to standard error as "[{window}] {action}: {kind}: {message}" and shown in the page as an error
// status line; it never reaches the caller.
void dispatch(const char* window, PageCalls& page, const vorn::Json& msg,
              const std::function<void(const std::string& action, const vorn::Json& msg)>& handle);

// The truth of a page value as the handlers read it: false for absent, null, false, 0, "" and
// empty lists or objects; true otherwise.
bool truthy(const vorn::Json* value);

}  // namespace tavrin
