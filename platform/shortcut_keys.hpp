#pragma once
// The keys of the shortcut notation, for the platform code that grabs them: each key's macOS
// virtual key code, its X key symbol name and the name Linux desktops show.

#include <cstdint>
#include <string>
#include <string_view>

namespace vorn::platform {

struct ShortcutKey {
    const char* part;     // as written in the notation: "s", "<page_up>", "<f5>"
    std::uint32_t code;   // macOS virtual key code
    const char* keysym;   // X key symbol name: "s", "Prior", "F5"
    const char* display;  // "S", "Page Up", "F5"
};

// The key with this virtual key code; null for a code the notation cannot produce.
const ShortcutKey* shortcut_key(std::uint32_t code);

// A text as the shortcut errors quote it: in single quotes with backslashes doubled, or in double
// quotes when it holds a single quote and no double quote; control characters escaped.
std::string quoted(std::string_view text);

}  // namespace vorn::platform
