#include "vorn/cards/formulas.hpp"

#include <array>
#include <vector>

namespace vorn {

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_nocase(std::string_view text, size_t at, std::string_view word) {
    if (text.size() - at < word.size()) return false;
    for (size_t k = 0; k < word.size(); ++k)
        if (lower(text[at + k]) != word[k]) return false;
    return true;
}

// Elements whose content is code or not text: dollars there are never formulas.
constexpr std::array<std::string_view, 6> VERBATIM{"code", "pre", "kbd", "samp", "script", "style"};

// Marks what no formula may touch: tags, the content of verbatim elements, backtick spans.
std::vector<bool> protected_spans(std::string_view t) {
    std::vector<bool> prot(t.size(), false);
    auto mark = [&](size_t from, size_t to) {
        for (size_t k = from; k < to && k < t.size(); ++k) prot[k] = true;
    };
    for (size_t i = 0; i < t.size(); ++i) {
        if (t[i] == '<' && i + 1 < t.size() && (letter(t[i + 1]) || t[i + 1] == '/' || t[i + 1] == '!')) {
            const size_t close = t.find('>', i);
            if (close == std::string_view::npos) continue;
            // A verbatim element: protected up to the end of its closing tag.
            for (std::string_view name : VERBATIM) {
                const size_t after = i + 1 + name.size();
                if (!starts_with_nocase(t, i + 1, name) || after >= t.size() || letter(t[after])) continue;
                size_t end = i;
                while ((end = t.find("</", end + 1)) != std::string_view::npos)
                    if (starts_with_nocase(t, end + 2, name)) break;
                const size_t end_close = end == std::string_view::npos ? t.size() : t.find('>', end);
                mark(i, end_close == std::string_view::npos ? t.size() : end_close + 1);
                break;
            }
            mark(i, close + 1);
        } else if (t[i] == '`' && !prot[i]) {
            const size_t close = t.find('`', i + 1);
            if (close != std::string_view::npos) {
                mark(i, close + 1);
                i = close;
            }
        }
    }
    return prot;
}

bool escaped(std::string_view t, size_t at) { return at > 0 && t[at - 1] == '\\'; }

}  // namespace

std::string anki_math(std::string_view t) {
    if (t.find('$') == std::string_view::npos) return std::string(t);
    const std::vector<bool> prot = protected_spans(t);
    // The next "$" after `from` that may close a formula, or npos when a protected character or
    // the end comes first.
    auto next_dollar = [&](size_t from) -> size_t {
        for (size_t k = from; k < t.size(); ++k) {
            if (prot[k]) return std::string_view::npos;
            if (t[k] == '$' && !escaped(t, k)) return k;
        }
        return std::string_view::npos;
    };

    std::string out;
    out.reserve(t.size() + 8);
    size_t i = 0;
    while (i < t.size()) {
        const char c = t[i];
        if (prot[i] || c != '$' || escaped(t, i)) {
            out += c;
            ++i;
            continue;
        }
        if (i + 1 < t.size() && t[i + 1] == '$' && !prot[i + 1]) {
            // Displayed: up to the next "$$", holding more than blanks.
            size_t j = next_dollar(i + 2);
            if (j != std::string_view::npos && j + 1 < t.size() && t[j + 1] == '$' && !prot[j + 1]) {
                const std::string_view content = t.substr(i + 2, j - i - 2);
                bool only_blanks = true;
                for (char ch : content) only_blanks = only_blanks && blank(ch);
                if (!only_blanks) {
                    out += "\\[";
                    out += content;
                    out += "\\]";
                    i = j + 2;
                    continue;
                }
            }
            out += "$$";
            i += 2;
            continue;
        }
        // Inline: the next "$" closes it, or it is no formula (a price, say).
        if (i + 1 < t.size() && !blank(t[i + 1])) {
            const size_t j = next_dollar(i + 1);
            if (j != std::string_view::npos && !blank(t[j - 1]) && !(j + 1 < t.size() && digit(t[j + 1]))) {
                out += "\\(";
                out += t.substr(i + 1, j - i - 1);
                out += "\\)";
                i = j + 1;
                continue;
            }
        }
        out += '$';
        ++i;
    }
    return out;
}

}  // namespace vorn
