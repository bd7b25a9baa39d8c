#pragma once
// Local wall-clock time without a zone, to the microsecond.

#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace vorn {

struct LocalDateTime {
    int year = 1970, month = 1, day = 1;
    int hour = 0, minute = 0, second = 0;
    int microsecond = 0;

    static LocalDateTime now();

    // ISO 8601 extended form, "2025-03-14T09:26:53", with ".589793" only when microseconds are not zero.
    std::string iso() const;
    // Reads the writer's form; also a space for "T", 1 to 6 fraction digits, a date alone, and a
    // trailing zone designator (Z or +hh:mm), which is dropped: the value stays wall-clock time.
    static std::optional<LocalDateTime> parse(std::string_view text);

    std::string date() const;          // "2025-03-14"
    std::string minute_text() const;   // "2025-03-14 09:26"
    // strftime on this time's fields (no zone); `fmt` without microseconds.
    std::string format(const char* fmt) const;

    auto operator<=>(const LocalDateTime&) const = default;
};

// True when `text` is a valid "YYYY-MM-DD" calendar date.
bool is_valid_date(std::string_view text);

}  // namespace vorn
