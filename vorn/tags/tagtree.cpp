// Topic vocabulary and tag suggestion over the imported tag hierarchy.
#include "vorn/tags/tagtree.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "vorn/base/error.hpp"
#include "vorn/base/unicode.hpp"

namespace vorn::tagtree {

namespace {

// Compiled on the first call and shared from then on; the static initialiser runs once even with
// several threads, and is tried again on the next call if it throws. Two or more digits, a UUID or
// a version such as "v11.2" match, in either case of letters. A single digit like "7" does not.
const icu::RegexPattern& id_leaf_pattern() {
    static const std::unique_ptr<icu::RegexPattern> pattern = [] {
        UErrorCode status = U_ZERO_ERROR;
        UParseError pe;
        std::unique_ptr<icu::RegexPattern> p(icu::RegexPattern::compile(
            icu::UnicodeString::fromUTF8(
                "^(\\d{2,}|[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}|v\\d+(\\.\\d+)*)$"),
            UREGEX_CASE_INSENSITIVE, pe, status));
        if (U_FAILURE(status)) throw Error("RegexError", "cannot compile the identifier-leaf pattern");
        return p;
    }();
    return *pattern;
}

std::string_view last_level(std::string_view tag) {
    size_t pos = tag.rfind("::");
    return pos == std::string_view::npos ? tag : tag.substr(pos + 2);
}

// Counts levels as split_levels does, so "A::B" gives 2. In a tag below that root, levels[2] is
// therefore the first level under it.
size_t depth_of(std::string_view root) {
    size_t n = 1;
    for (size_t pos = root.find("::"); pos != std::string_view::npos; pos = root.find("::", pos + 2)) ++n;
    return n;
}

// Joins the first `count` levels; count must not exceed levels.size().
std::string join_levels(const std::vector<std::string>& levels, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        if (i) out += "::";
        out += levels[i];
    }
    return out;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool is_topical(std::string_view tag) { return !is_id_leaf(last_level(tag)); }

// The tokens of every level of every topical tag of one list, as small integers, so that a
// suggestion compares numbers instead of tokenising thousands of tags again.
struct TagIndex {
    struct Entry {
        uint32_t tag;          // position in the input list
        uint32_t first_level;  // levels[first_level .. first_level + level_count)
        uint32_t level_count;
    };
    std::vector<std::string> tags;        // the list this index was built from
    std::vector<Entry> entries;           // topical tags only, in input order
    std::vector<uint32_t> levels;         // per level: offset of its first token in `tokens`
    std::vector<uint32_t> tokens;         // distinct token ids of each level, level after level
    std::unordered_map<std::string, uint32_t> ids;

    explicit TagIndex(const std::vector<std::string>& list) : tags(list) {
        for (size_t t = 0; t < tags.size(); ++t) {
            if (!is_topical(tags[t])) continue;
            auto split = split_levels(tags[t]);
            entries.push_back({static_cast<uint32_t>(t), static_cast<uint32_t>(levels.size()),
                               static_cast<uint32_t>(split.size())});
            for (const auto& level : split) {
                levels.push_back(static_cast<uint32_t>(tokens.size()));
                for (const auto& s : _tokens(level)) {
                    // A new token gets the map's size before insertion as its id, so ids run 0, 1,
                    // 2 without gaps and suggest() can use them as indexes into a plain array. A
                    // known token keeps its id.
                    auto [it, inserted] = ids.try_emplace(s, static_cast<uint32_t>(ids.size()));
                    tokens.push_back(it->second);
                }
            }
        }
        // A closing offset, so that level_tokens can read levels[l + 1] for the last level too. A
        // level without tokens has two equal offsets and yields an empty range.
        levels.push_back(static_cast<uint32_t>(tokens.size()));
    }

    // Token ids of level `l` (an index into `levels`).
    std::pair<const uint32_t*, const uint32_t*> level_tokens(uint32_t l) const {
        return {tokens.data() + levels[l], tokens.data() + levels[l + 1]};
    }
};

std::shared_ptr<const TagIndex> index_for(const std::vector<std::string>& tags) {
    static std::mutex mu;
    static std::shared_ptr<const TagIndex> cached;
    std::lock_guard lock(mu);
    // The lists are compared by content, so a changed list is noticed even at the same address.
    // Only the latest list is cached, and callers hold a shared_ptr, so an index in use survives
    // its replacement by another thread.
    if (!cached || cached->tags != tags) cached = std::make_shared<TagIndex>(tags);
    return cached;
}

}  // namespace

std::vector<std::string> split_levels(std::string_view tag) {
    std::vector<std::string> levels;
    size_t start = 0;
    for (;;) {
        size_t pos = tag.find("::", start);
        if (pos == std::string_view::npos) {
            // The rest after the last separator is added even when empty, so the result has at
            // least one level: "" gives one empty level and "A::" gives "A" and "".
            levels.emplace_back(tag.substr(start));
            return levels;
        }
        levels.emplace_back(tag.substr(start, pos - start));
        start = pos + 2;
    }
}

bool is_id_leaf(std::string_view leaf) {
    icu::UnicodeString input = icu::UnicodeString::fromUTF8(icu::StringPiece(leaf.data(), static_cast<int32_t>(leaf.size())));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> m(id_leaf_pattern().matcher(input, status));
    if (U_FAILURE(status)) return false;
    // matches() requires the whole leaf to fit the pattern, so "2024 exam" is not an identifier.
    // If ICU reports an error the answer is false and the tag stays topical.
    bool found = m->matches(status);
    return U_SUCCESS(status) && found;
}

std::vector<std::string> topical(const std::vector<std::string>& tags) {
    std::vector<std::string> out;
    for (const auto& t : tags)
        if (is_topical(t)) out.push_back(t);
    return out;
}

std::vector<std::pair<std::string, int>> roots(const std::vector<std::string>& tags, int min_children) {
    std::vector<std::pair<std::string, int>> counts;  // in first-met order
    std::unordered_map<std::string, size_t> where;
    for (const auto& tag : tags) {
        if (!is_topical(tag)) continue;
        auto levels = split_levels(tag);
        // Counts a tag for its ancestors, not for itself, down to three levels. "A::B::C::D"
        // counts for "A", "A::B" and "A::B::C", while "A::B" counts only for "A". The numbers are
        // thus topical tags at any depth below a node, not direct children.
        for (size_t d = 1; d <= 3 && levels.size() > d; ++d) {
            std::string node = join_levels(levels, d);
            auto [it, inserted] = where.try_emplace(node, counts.size());
            if (inserted) counts.emplace_back(node, 0);
            ++counts[it->second].second;
        }
    }
    std::vector<std::pair<std::string, int>> kept;
    for (auto& c : counts)
        if (c.second >= min_children) kept.push_back(std::move(c));
    std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    return kept;
}

std::vector<std::string> preview(const std::vector<std::string>& tags, const std::string& root, size_t n) {
    const size_t depth = depth_of(root);
    const std::string prefix = root + "::";
    std::vector<std::string> names;
    // The limit is tested after a name is added, so zero has to be handled beforehand.
    if (n == 0) return names;
    for (const auto& tag : tags) {
        if (!starts_with(tag, prefix) || !is_topical(tag)) continue;
        auto levels = split_levels(tag);
        if (levels.size() <= depth) continue;
        if (std::find(names.begin(), names.end(), levels[depth]) == names.end()) {
            names.push_back(levels[depth]);
            if (names.size() >= n) break;
        }
    }
    return names;
}

std::vector<std::string> vocab_under(const std::vector<std::string>& tags, const std::string& root, int extra_depth,
                                     size_t limit) {
    const size_t depth = depth_of(root);
    const std::string prefix = root + "::";
    std::vector<std::string> nodes;
    std::unordered_set<std::string> seen;
    for (const auto& tag : tags) {
        if (tag == root || !starts_with(tag, prefix) || !is_topical(tag)) continue;
        auto levels = split_levels(tag);
        // A negative extra_depth counts as 0 and yields nothing. With root "A" and extra_depth 2,
        // the tag "A::B::C::D" gives last = min(4, 3) = 3, so "A::B" and "A::B::C" are listed,
        // parents first.
        size_t last = std::min(levels.size(), depth + static_cast<size_t>(std::max(extra_depth, 0)));
        for (size_t d = depth + 1; d <= last; ++d) {
            std::string node = join_levels(levels, d);
            if (seen.insert(node).second) nodes.push_back(std::move(node));
        }
    }
    if (nodes.size() > limit) nodes.resize(limit);
    return nodes;
}

std::set<std::string> _tokens(std::string_view s) {
    std::string spaced;
    spaced.reserve(s.size() + 8);
    for (size_t i = 0; i < s.size(); ++i) {
        spaced += s[i];
        // Splits camel case before lowering removes the evidence: "heartFailure" becomes "heart
        // failure" and gives two tokens. A run of capitals stays together.
        if (s[i] >= 'a' && s[i] <= 'z' && i + 1 < s.size() && s[i + 1] >= 'A' && s[i + 1] <= 'Z') spaced += ' ';
    }
    std::string low = uni::lower(spaced);
    std::set<std::string> out;
    std::string cur;
    auto flush = [&] {
        // Tokens of one or two characters are dropped, and a final "s" goes only from those longer
        // than four: "cells" becomes "cell", "lens" stays. Tags and queries both pass through
        // here, so even a crude cut like "class" to "clas" still matches itself.
        if (cur.size() > 2) {
            if (cur.size() > 4 && cur.back() == 's') cur.pop_back();
            out.insert(cur);
        }
        cur.clear();
    };
    for (char c : low) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            cur += c;
        else
            flush();
    }
    flush();
    return out;
}

std::vector<std::string> suggest(const std::vector<std::string>& tags, std::string_view query,
                                 const std::optional<std::string>& root, size_t k) {
    std::set<std::string> q = _tokens(query);
    if (q.empty()) return {};
    auto index = index_for(tags);

    // Query tokens that occur anywhere in the list; others can never score.
    std::vector<char> in_query(index->ids.size(), 0);
    for (const auto& t : q) {
        auto it = index->ids.find(t);
        if (it != index->ids.end()) in_query[it->second] = 1;
    }

    const bool by_root = root && !root->empty();
    std::vector<std::pair<double, size_t>> scored;
    for (const auto& e : index->entries) {
        const std::string& tag = index->tags[e.tag];
        if (by_root && !starts_with(tag, *root)) continue;
        const double L = static_cast<double>(e.level_count);
        double score = 0.0;
        for (uint32_t i = 0; i < e.level_count; ++i) {
            auto [b, end] = index->level_tokens(e.first_level + i);
            int h = 0;
            for (auto p = b; p != end; ++p) h += in_query[*p];
            // Deeper levels weigh more. For the query "cell membranes" and the tag
            // "Biology::Cell::Membrane", L is 3; "cell" at i = 1 adds about 1.17 and "membrane" at
            // i = 2 about 1.33, which makes 2.5.
            if (h > 0) score += h * (1.0 + 0.5 * static_cast<double>(i) / L);
        }
        if (score > 0) {
            // Each token of the last level that the query lacks costs 0.6, so closer leaves win,
            // and 0.01 per level favours shorter tags. The example above ends at 2.47; with the
            // leaf "Membrane Transport" it would be 1.87. A tag stays a candidate even if this
            // takes it to zero or below.
            auto [b, end] = index->level_tokens(e.first_level + e.level_count - 1);
            for (auto p = b; p != end; ++p)
                if (!in_query[*p]) score -= 0.6;
            scored.emplace_back(score - 0.01 * L, e.tag);
        }
    }
    // Best first; equal values keep input order (the position breaks ties, as a stable sort would).
    const size_t n = std::min(k, scored.size());
    // Only the first n places are put in order, which is enough because nothing after them is
    // read.
    std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(n), scored.end(),
                      [](const auto& a, const auto& b) { return a.first > b.first || (a.first == b.first && a.second < b.second); });
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i) out.push_back(index->tags[scored[i].second]);
    return out;
}

}  // namespace vorn::tagtree
