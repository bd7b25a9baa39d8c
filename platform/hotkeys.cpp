// The shortcut notation: parsing, the two display forms, and the table that ties each key of the
// notation to its macOS virtual key code and its X key symbol.

#include "platform/hotkeys.hpp"

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <array>
#include <cstdio>
#include <vector>

#include "platform/shortcut_keys.hpp"
#include "vorn/base/error.hpp"
#include "vorn/base/unicode.hpp"

namespace vorn::platform {

namespace {

// Virtual key codes of the macOS keyboard (the values of Carbon's Events.h), so that a stored
// shortcut means the same key on every platform.
constexpr std::array<ShortcutKey, 83> KEYS{{
    // special keys
    {"<space>", 0x31, "space", "Space"},
    {"<enter>", 0x24, "Return", "Enter"},
    {"<tab>", 0x30, "Tab", "Tab"},
    {"<esc>", 0x35, "Escape", "Esc"},
    {"<backspace>", 0x33, "BackSpace", "Backspace"},
    {"<delete>", 0x75, "Delete", "Delete"},
    {"<up>", 0x7E, "Up", "Up"},
    {"<down>", 0x7D, "Down", "Down"},
    {"<left>", 0x7B, "Left", "Left"},
    {"<right>", 0x7C, "Right", "Right"},
    {"<home>", 0x73, "Home", "Home"},
    {"<end>", 0x77, "End", "End"},
    {"<page_up>", 0x74, "Prior", "Page Up"},
    {"<page_down>", 0x79, "Next", "Page Down"},
    // letters
    {"a", 0x00, "a", "A"}, {"b", 0x0B, "b", "B"}, {"c", 0x08, "c", "C"}, {"d", 0x02, "d", "D"},
    {"e", 0x0E, "e", "E"}, {"f", 0x03, "f", "F"}, {"g", 0x05, "g", "G"}, {"h", 0x04, "h", "H"},
    {"i", 0x22, "i", "I"}, {"j", 0x26, "j", "J"}, {"k", 0x28, "k", "K"}, {"l", 0x25, "l", "L"},
    {"m", 0x2E, "m", "M"}, {"n", 0x2D, "n", "N"}, {"o", 0x1F, "o", "O"}, {"p", 0x23, "p", "P"},
    {"q", 0x0C, "q", "Q"}, {"r", 0x0F, "r", "R"}, {"s", 0x01, "s", "S"}, {"t", 0x11, "t", "T"},
    {"u", 0x20, "u", "U"}, {"v", 0x09, "v", "V"}, {"w", 0x0D, "w", "W"}, {"x", 0x07, "x", "X"},
    {"y", 0x10, "y", "Y"}, {"z", 0x06, "z", "Z"},
    // digits
    {"0", 0x1D, "0", "0"}, {"1", 0x12, "1", "1"}, {"2", 0x13, "2", "2"}, {"3", 0x14, "3", "3"},
    {"4", 0x15, "4", "4"}, {"5", 0x17, "5", "5"}, {"6", 0x16, "6", "6"}, {"7", 0x1A, "7", "7"},
    {"8", 0x1C, "8", "8"}, {"9", 0x19, "9", "9"},
    // punctuation
    {"-", 0x1B, "minus", "-"},
    {"=", 0x18, "equal", "="},
    {"[", 0x21, "bracketleft", "["},
    {"]", 0x1E, "bracketright", "]"},
    {";", 0x29, "semicolon", ";"},
    {"'", 0x27, "apostrophe", "'"},
    {",", 0x2B, "comma", ","},
    {".", 0x2F, "period", "."},
    {"/", 0x2C, "slash", "/"},
    {"`", 0x32, "grave", "`"},
    {"\\", 0x2A, "backslash", "\\"},
    // function keys
    {"<f1>", 0x7A, "F1", "F1"}, {"<f2>", 0x78, "F2", "F2"}, {"<f3>", 0x63, "F3", "F3"},
    {"<f4>", 0x76, "F4", "F4"}, {"<f5>", 0x60, "F5", "F5"}, {"<f6>", 0x61, "F6", "F6"},
    {"<f7>", 0x62, "F7", "F7"}, {"<f8>", 0x64, "F8", "F8"}, {"<f9>", 0x65, "F9", "F9"},
    {"<f10>", 0x6D, "F10", "F10"}, {"<f11>", 0x67, "F11", "F11"}, {"<f12>", 0x6F, "F12", "F12"},
    {"<f13>", 0x69, "F13", "F13"}, {"<f14>", 0x6B, "F14", "F14"}, {"<f15>", 0x71, "F15", "F15"},
    {"<f16>", 0x6A, "F16", "F16"}, {"<f17>", 0x40, "F17", "F17"}, {"<f18>", 0x4F, "F18", "F18"},
    {"<f19>", 0x50, "F19", "F19"}, {"<f20>", 0x5A, "F20", "F20"},
}};

// The part is matched against text that parse_parts has already lower-cased, so it must be
// lower-case here. Each mask is a single bit, which lets masks be combined with OR and tested one
// at a time.
struct Modifier {
    const char* part;
    std::uint32_t mask;
    const char* display;
};
constexpr std::array<Modifier, 4> MODS{{
    {"<ctrl>", controlKey, "Ctrl"},
    {"<alt>", optionKey, "Alt"},
    {"<cmd>", cmdKey, "Super"},
    {"<shift>", shiftKey, "Shift"},
}};

// Exact, case-sensitive match, so callers pass the lower-case notation. The pointer leads into the
// constant table and stays valid for the whole run; null means the table has no such key.
const ShortcutKey* key_named(std::string_view part) {
    for (const ShortcutKey& k : KEYS)
        if (part == k.part) return &k;
    return nullptr;
}

// White space as the notation's trimming sees it: Unicode white space and the ASCII separators.
bool trims(char32_t cp) { return uni::is_space(cp) || (cp >= 0x1C && cp <= 0x1F); }

// Works on code points rather than bytes, so a multi-byte space is removed whole. Text of nothing
// but white space comes back empty, which parse_parts then skips.
std::string trim(std::string_view text) {
    std::u32string s = uni::to_u32(text);
    size_t b = 0, e = s.size();
    while (b < e && trims(s[b])) ++b;
    while (e > b && trims(s[e - 1])) --e;
    return uni::to_utf8(std::u32string_view(s).substr(b, e - b));
}

// The root locale keeps the result independent of the user's language: under Turkish rules "i"
// would become a dotted capital and no longer match I. The result can be longer than the input, as
// "ß" becomes "SS".
std::string upper(std::string_view text) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    u.toUpper(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

// A single letter whose upper-case form is one of A to Z ("ı" and "ſ" count, as their upper-case
// forms are I and S).
const ShortcutKey* letter_key(std::string_view piece) {
    std::u32string cps = uni::to_u32(piece);
    if (cps.size() != 1 || !uni::is_alpha(cps[0])) return nullptr;
    std::string up = upper(piece);
    // The size is in bytes, so this turns away both "é", whose capital takes two bytes in UTF-8,
    // and "ß", which becomes two letters.
    if (up.size() != 1 || up[0] < 'A' || up[0] > 'Z') return nullptr;
    // Back to the table's lower-case spelling, S to "s"; the closing zero makes the buffer a C
    // string for key_named.
    char part[2] = {static_cast<char>(up[0] - 'A' + 'a'), 0};
    return key_named(part);
}

// "<f" + decimal digits (leading zeros allowed) + ">" with a value from 1 to 20.
const ShortcutKey* function_key(std::string_view piece) {
    if (piece.size() < 3 || piece.substr(0, 2) != "<f" || piece.back() != '>') return nullptr;
    // Drops "<f" and ">", three characters in all: "<f12>" leaves "12", and "<f>" leaves nothing
    // and is refused below.
    std::u32string digits = uni::to_u32(piece.substr(2, piece.size() - 3));
    if (digits.empty()) return nullptr;
    long value = 0;
    for (char32_t cp : digits) {
        if (!uni::is_decimal(cp)) return nullptr;
        value = value * 10 + u_charDigitValue(static_cast<UChar32>(cp));
        if (value > 20) value = 21;  // stays out of range however long the text is
    }
    if (value < 1 || value > 20) return nullptr;
    // The name is rebuilt from the number, so "<f05>" finds the entry "<f5>", as do digits of
    // other scripts.
    return key_named("<f" + std::to_string(value) + ">");
}

// The special keys: the first entries of KEYS, up to the letters.
const ShortcutKey* special_key(std::string_view piece) {
    for (const ShortcutKey& k : KEYS) {
        // Relies on the table's order: the scan ends at the first letter, so function keys further
        // down, which also begin with "<", are left to function_key. A special key added after the
        // letters would not be found.
        if (k.part[0] != '<') break;
        if (piece == k.part) return &k;
    }
    return nullptr;
}

// Digits and punctuation: single characters that are not letters.
const ShortcutKey* symbol_key(std::string_view piece) {
    if (piece.size() != 1 || (piece[0] >= 'a' && piece[0] <= 'z')) return nullptr;
    return key_named(piece);
}

const ShortcutKey* lookup(std::string_view piece) {
    if (const ShortcutKey* k = special_key(piece)) return k;
    if (const ShortcutKey* k = letter_key(piece)) return k;
    if (const ShortcutKey* k = symbol_key(piece)) return k;
    return function_key(piece);
}

// Key and modifiers point into the constant tables, so copies stay valid. The mask is the OR of
// the listed modifiers' masks.
struct Parsed {
    const ShortcutKey* key = nullptr;
    std::uint32_t mask = 0;
    std::vector<const Modifier*> mods;  // in the order written, each once
};

Parsed parse_parts(std::string_view combo) {
    // Lower-casing first lets "<Ctrl>+S" match the tables. The "two keys" error still quotes the
    // text as given, while "unknown key" quotes the lower-cased, trimmed piece.
    std::string text = uni::lower(combo);
    Parsed p;
    size_t start = 0;
    // With "<=", empty text or a closing plus gives one last empty piece, which is skipped; start
    // then passes the end and the loop stops.
    while (start <= text.size()) {
        size_t plus = text.find('+', start);
        if (plus == std::string::npos) plus = text.size();
        std::string piece = trim(std::string_view(text).substr(start, plus - start));
        start = plus + 1;
        // Stray pluses are ignored, so "<ctrl>++s" equals "<ctrl>+s", and the plus sign itself can
        // never be the key.
        if (piece.empty()) continue;
        const Modifier* mod = nullptr;
        for (const Modifier& m : MODS)
            if (piece == m.part) mod = &m;
        if (mod) {
            if (!(p.mask & mod->mask)) p.mods.push_back(mod);
            p.mask |= mod->mask;
            continue;
        }
        // Checked before the lookup, so any second non-modifier piece gives this error, even an
        // unknown one or the same key again.
        if (p.key) throw Error("ValueError", "two keys in " + quoted(combo));
        p.key = lookup(piece);
        if (!p.key) throw Error("ValueError", "unknown key " + quoted(piece));
    }
    // A missing key is reported before a missing modifier: "<ctrl>" alone gives "no key", "s"
    // alone "needs a modifier".
    if (!p.key) throw Error("ValueError", "no key");
    if (p.mask == 0) throw Error("ValueError", "needs a modifier");
    return p;
}

}  // namespace

// Double quotes are used only when the text holds a single quote and no double one, so it's
// becomes "it's" without an escape. With both kinds present, single quotes enclose the text and
// those inside get a backslash.
std::string quoted(std::string_view text) {
    bool has_single = text.find('\'') != std::string_view::npos;
    bool has_double = text.find('"') != std::string_view::npos;
    char q = (has_single && !has_double) ? '"' : '\'';
    std::string out(1, q);
    for (char32_t cp : uni::to_u32(text)) {
        char buf[12];
        if (cp == '\\') out += "\\\\";
        else if (cp == static_cast<char32_t>(q)) out += std::string("\\") + q;
        else if (cp == '\n') out += "\\n";
        else if (cp == '\r') out += "\\r";
        else if (cp == '\t') out += "\\t";
        else if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
            // Only control characters below 0xA0 arrive here, so two hex digits are enough: 0x7F
            // becomes \x7f.
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
            out += buf;
        } else out += uni::to_utf8(cp);
    }
    out += q;
    return out;
}

// For "<ctrl>+<alt>+s" the result is code 0x01 and mask 0x1000 | 0x0800 = 0x1800. Code 0 is a real
// key, the letter a, so it must not be read as "no key".
std::pair<std::uint32_t, std::uint32_t> parse(std::string_view combo) {
    Parsed p = parse_parts(combo);
    return {p.key->code, p.mask};
}

// The reverse of parse's key lookup. Codes are unique in the table, so the first match is the only
// one; an unlisted code gives null.
const ShortcutKey* shortcut_key(std::uint32_t code) {
    for (const ShortcutKey& k : KEYS)
        if (k.code == code) return &k;
    return nullptr;
}

// Replaces text without parsing, so an invalid combination causes no parse error. Named keys keep
// their brackets: "<ctrl>+<f5>" becomes "⌃<F5>".
std::string _pretty(std::string_view combo) {
    std::string s(combo);
    auto replace_all = [&s](std::string_view from, std::string_view to) {
        // The search resumes after the inserted text, so a replacement is not scanned again. When
        // the replacement is empty the text shrinks each time, so the loop still ends.
        for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
            s.replace(at, from.size(), to);
    };
    replace_all("<ctrl>", "\u2303");
    replace_all("<alt>", "\u2325");
    replace_all("<cmd>", "\u2318");
    replace_all("<shift>", "\u21e7");
    replace_all("+", "");
    // Upper-casing comes last because the modifier names above are matched in lower case.
    return upper(s);
}

// Modifiers appear in the order written, each once: "<shift>+<cmd>+<shift>+x" gives
// "Shift+Super+X".
std::string display_shortcut(std::string_view combo) {
    Parsed p;
    try {
        p = parse_parts(combo);
    } catch (const Error&) {
        return std::string(combo);
    }
    std::string out;
    for (const Modifier* m : p.mods) out += std::string(m->display) + "+";
    return out + p.key->display;
}

}  // namespace vorn::platform
