/*
 * Reads the local clock, parses ISO-style date and time text, and prints it in several forms.
 * Parsing goes left to right through two bounded helpers, one for digit runs and one for the date,
 * and gives up at the first mismatch. The date check is shared with the plain validity test.
 */
#include "vorn/base/datetime.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace vorn {

namespace {

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

// Reads exactly n decimal digits at pos; out is written only on success, and text that is too
// short fails before any character is read.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

// Checks only the first ten characters, so callers must deal with whatever follows. The month is
// tested before days_in_month uses it as a table index; 2023-02-29 fails because that month has 28
// days.
bool parse_date(std::string_view s, LocalDateTime& t) {
    return s.size() >= 10 && digits(s, 0, 4, t.year) && s[4] == '-' && digits(s, 5, 2, t.month) && s[7] == '-' &&
           digits(s, 8, 2, t.day) && t.month >= 1 && t.month <= 12 && t.day >= 1 &&
           t.day <= days_in_month(t.year, t.month);
}

std::tm to_tm(const LocalDateTime& t) {
    std::tm tm{};
    tm.tm_year = t.year - 1900;
    tm.tm_mon = t.month - 1;
    tm.tm_mday = t.day;
    tm.tm_hour = t.hour;
    tm.tm_min = t.minute;
    tm.tm_sec = t.second;
    // Day of week and of year, for formats that ask for them.
    std::tm copy = tm;
    copy.tm_isdst = -1;
    // timegm reads the fields as UTC, so no daylight-saving shift can move the day; only the
    // weekday and day of the year are taken from the result.
    std::time_t tt = timegm(&copy);
    std::tm norm{};
    gmtime_r(&tt, &norm);
    tm.tm_wday = norm.tm_wday;
    tm.tm_yday = norm.tm_yday;
    return tm;
}

}  // namespace

LocalDateTime LocalDateTime::now() {
    using namespace std::chrono;
    auto tp = system_clock::now();
    auto us = duration_cast<microseconds>(tp.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(us / 1000000);
    long frac = static_cast<long>(us % 1000000);
    // Division truncates toward zero, so a time before 1970 leaves a negative remainder: -1 µs
    // becomes second -1 with 999999 µs.
    if (frac < 0) {
        frac += 1000000;
        --secs;
    }
    std::tm tm{};
    localtime_r(&secs, &tm);
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(frac)};
}

std::string LocalDateTime::iso() const {
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", year, month, day, hour, minute, second);
    if (microsecond != 0) std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n), ".%06d", microsecond);
    return buf;
}

std::optional<LocalDateTime> LocalDateTime::parse(std::string_view s) {
    LocalDateTime t;
    if (!parse_date(s, t)) return std::nullopt;
    if (s.size() == 10) return t;
    if (s[10] != 'T' && s[10] != ' ') return std::nullopt;
    // The length test comes before s[13] is read, and seconds may be missing altogether.
    if (!digits(s, 11, 2, t.hour) || s.size() < 16 || s[13] != ':' || !digits(s, 14, 2, t.minute)) return std::nullopt;
    size_t pos = 16;
    if (pos < s.size() && s[pos] == ':') {
        if (!digits(s, pos + 1, 2, t.second)) return std::nullopt;
        pos += 3;
        if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
            size_t start = ++pos;
            int us = 0;
            while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
                // Digits after the sixth are skipped without rounding, and shorter fractions are
                // scaled up below: ".5" gives 5, then five multiplications by ten make 500000.
                if (pos - start < 6) us = us * 10 + (s[pos] - '0');
                ++pos;
            }
            size_t n = pos - start;
            if (n == 0) return std::nullopt;
            for (size_t k = n; k < 6; ++k) us *= 10;
            t.microsecond = us;
        }
    }
    if (t.hour > 23 || t.minute > 59 || t.second > 59) return std::nullopt;
    // A zone is checked for its form and then dropped, with no conversion: "10:00+02:00" stays
    // 10:00. Any other trailing text fails the parse.
    if (pos < s.size()) {
        std::string_view zone = s.substr(pos);
        int zh = 0, zm = 0;
        bool ok = zone == "Z" || (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && digits(zone, 1, 2, zh) &&
                                  zone[3] == ':' && digits(zone, 4, 2, zm));
        if (!ok) return std::nullopt;
    }
    return t;
}

std::string LocalDateTime::date() const {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", year, month, day);
    return buf;
}

std::string LocalDateTime::minute_text() const {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d", year, month, day, hour, minute);
    return buf;
}

std::string LocalDateTime::format(const char* fmt) const {
    std::tm tm = to_tm(*this);
    char buf[256];
    // strftime returns 0 when the result does not fit the buffer, which gives an empty string.
    size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
    return std::string(buf, n);
}

bool is_valid_date(std::string_view text) {
    LocalDateTime t;
    // The exact length is required here because parse_date accepts longer text.
    return text.size() == 10 && parse_date(text, t);
}

}  // namespace vorn
