#pragma once
// Global keyboard shortcuts in the stored notation ("<ctrl>+<alt>+s"): parsing into key codes
// and modifier masks that mean the same on every platform (the values of the macOS virtual key
// codes and Carbon modifier masks), the display forms, and system-wide registration.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace vorn::platform {

// Modifier masks.
inline constexpr std::uint32_t cmdKey = 1u << 8;
inline constexpr std::uint32_t shiftKey = 1u << 9;
inline constexpr std::uint32_t optionKey = 1u << 11;
inline constexpr std::uint32_t controlKey = 1u << 12;

// (virtual key code, modifier mask); throws vorn::Error of kind "ValueError" with exactly one of
// "two keys in {combo}", "unknown key {piece}", "no key", "needs a modifier".
std::pair<std::uint32_t, std::uint32_t> parse(std::string_view combo);

// The short form: "<ctrl>+<alt>+s" -> "⌃⌥S".
std::string _pretty(std::string_view combo);

// The form Linux desktops show: "<ctrl>+<alt>+s" -> "Ctrl+Alt+S", "<cmd>+<shift>+x" ->
// "Super+Shift+X", "<ctrl>+<f5>" -> "Ctrl+F5". A text that does not parse is returned unchanged.
std::string display_shortcut(std::string_view combo);

// Whether global shortcuts can be grabbed in this session (false on Wayland or without X).
bool global_shortcuts_available();

class HotKeys {
public:
    HotKeys();
    ~HotKeys();
    // Parses and grabs the combination; `callback` runs on the main loop when it is pressed.
    // Throws vorn::Error (a parse failure, or a grab refused because another program holds the
    // combination) and registers nothing then.
    void bind(std::string_view combo, std::function<void()> callback);
    // Removes every registration; errors are ignored.
    void clear();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vorn::platform
