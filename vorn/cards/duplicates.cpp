#include "vorn/cards/duplicates.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <iostream>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "vorn/base/app_dir.hpp"
#include "vorn/base/error.hpp"
#include "vorn/base/fsutil.hpp"
#include "vorn/base/json.hpp"
#include "vorn/base/unicode.hpp"
#include "vorn/cards/session.hpp"

namespace vorn {

namespace fs = std::filesystem;

namespace {

// Cloze markers become their answers: "{{c2::aorta::vessel}}" reads "aorta".
std::string without_clozes(std::string_view t) {
    std::string out;
    out.reserve(t.size());
    size_t i = 0;
    while (i < t.size()) {
        if (t.compare(i, 3, "{{c") == 0) {
            size_t j = i + 3;
            while (j < t.size() && t[j] >= '0' && t[j] <= '9') ++j;
            const size_t end = t.find("}}", j);
            if (j > i + 3 && t.compare(j, 2, "::") == 0 && end != std::string_view::npos) {
                std::string_view inner = t.substr(j + 2, end - j - 2);
                out += inner.substr(0, inner.find("::"));
                i = end + 2;
                continue;
            }
        }
        out += t[i++];
    }
    return out;
}

void append_code_point(std::string& out, unsigned long cp) {
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return;
    out += uni::to_utf8(static_cast<char32_t>(cp));
}

// Tags become spaces; the entities cards hold become their characters.
std::string plain_text(std::string_view t) {
    std::string out;
    out.reserve(t.size());
    for (size_t i = 0; i < t.size();) {
        const char c = t[i];
        if (c == '<') {
            const size_t close = t.find('>', i);
            if (close != std::string_view::npos) {
                out += ' ';
                i = close + 1;
                continue;
            }
        } else if (c == '&') {
            const size_t semi = t.find(';', i);
            if (semi != std::string_view::npos && semi - i <= 10) {
                const std::string_view name = t.substr(i + 1, semi - i - 1);
                static const std::array<std::pair<std::string_view, std::string_view>, 7> NAMED{
                    {{"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", " "}, {"ndash", "-"}}};
                bool done = false;
                for (const auto& [n, v] : NAMED)
                    if (name == n) {
                        out += v;
                        done = true;
                    }
                if (!done && name.size() > 1 && name[0] == '#') {
                    const bool hex = name[1] == 'x' || name[1] == 'X';
                    const std::string digits(name.substr(hex ? 2 : 1));
                    char* end = nullptr;
                    const unsigned long cp = std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
                    if (!digits.empty() && end && *end == '\0') {
                        append_code_point(out, cp);
                        done = true;
                    }
                }
                if (done) {
                    i = semi + 1;
                    continue;
                }
            }
        }
        out += c;
        ++i;
    }
    return out;
}

// The text as a learner reads it: markup gone, white space runs made one blank.
std::string readable(std::string_view html) {
    std::string out;
    for (char c : plain_text(html)) {
        const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r';
        if (space && (out.empty() || out.back() == ' ')) continue;
        out += space ? ' ' : c;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// "1. ", "(a) ", "iv) " and the like at the start of a card.
std::string_view without_list_number(std::string_view t) {
    size_t i = 0;
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
    size_t j = i;
    if (j < t.size() && t[j] == '(') ++j;
    const size_t start = j;
    while (j < t.size() && j - start < 4 &&
           ((t[j] >= '0' && t[j] <= '9') || (t[j] >= 'a' && t[j] <= 'z') || (t[j] >= 'A' && t[j] <= 'Z')))
        ++j;
    const std::string_view mark = t.substr(start, j - start);
    const bool numeric = !mark.empty() && std::all_of(mark.begin(), mark.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
    const bool letter = mark.size() == 1 || (mark.size() <= 4 && mark.find_first_not_of("ivxlIVXL") == std::string_view::npos);
    if ((numeric || letter) && j < t.size() && (t[j] == '.' || t[j] == ')') && j + 1 < t.size() && t[j + 1] == ' ')
        return t.substr(j + 2);
    return t;
}

const std::unordered_set<std::string>& stop_words() {
    static const std::unordered_set<std::string> words{
        "a", "an", "the", "of", "in", "on", "at", "to", "for", "by", "with", "from", "into", "onto", "and", "or",
        "is", "are", "was", "were", "be", "been", "being", "am", "it", "its", "this", "that", "these", "those",
        "which", "what", "who", "whom", "whose", "how", "when", "where", "why", "does", "do", "did", "has", "have",
        "had", "as", "than", "then", "there", "their", "they", "them", "he", "she", "his", "her", "we", "you",
        "your", "our", "s", "can", "may", "will", "would", "should", "could", "most", "very", "also", "usually",
        "called", "known", "typically", "generally", "about"};
    return words;
}

const std::unordered_set<std::string>& negations() {
    static const std::unordered_set<std::string> words{
        "not", "no", "never", "none", "neither", "nor", "without", "cannot", "isn", "aren", "wasn", "weren",
        "doesn", "don", "didn", "won", "shouldn", "couldn", "wouldn", "hasn", "haven", "hadn", "absent"};
    return words;
}

// Number words as the numbers they name, so "two" and "2" are the same number.
std::string number_of(const std::string& w) {
    static const std::unordered_map<std::string, std::string> NAMES = [] {
        std::unordered_map<std::string, std::string> m;
        const char* small[] = {"zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten",
                               "eleven", "twelve", "thirteen", "fourteen", "fifteen", "sixteen", "seventeen",
                               "eighteen", "nineteen", "twenty"};
        for (int i = 0; i <= 20; ++i) m[small[i]] = std::to_string(i);
        for (auto [name, value] : {std::pair{"thirty", "30"}, {"forty", "40"}, {"fifty", "50"}, {"hundred", "100"},
                                   {"thousand", "1000"}, {"million", "1000000"}, {"first", "1st"}, {"second", "2nd"},
                                   {"third", "3rd"}, {"twice", "2x"}, {"half", "0.5"}})
            m[name] = value;
        return m;
    }();
    if (!w.empty() && std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; })) return w;
    if (auto it = NAMES.find(w); it != NAMES.end()) return it->second;
    return {};
}

bool ends_with(const std::string& w, std::string_view s) { return w.size() >= s.size() && w.compare(w.size() - s.size(), s.size(), s) == 0; }

// A light English stemmer: plurals, -ed, -ing, a final e.
std::string stem(std::string w) {
    if (w.size() <= 3) return w;
    if (ends_with(w, "ies") || ends_with(w, "ied")) w.replace(w.size() - 3, 3, "y");
    else if (ends_with(w, "sses")) w.erase(w.size() - 2);
    else if (ends_with(w, "xes") || ends_with(w, "ches") || ends_with(w, "shes") || ends_with(w, "zes")) w.erase(w.size() - 2);
    else if (ends_with(w, "s") && !ends_with(w, "ss") && !ends_with(w, "us") && !ends_with(w, "is")) w.erase(w.size() - 1);
    else if (ends_with(w, "ing") && w.size() > 5) w.erase(w.size() - 3);
    else if (ends_with(w, "ed") && w.size() > 4) w.erase(w.size() - 2);
    if (w.size() > 3 && w.back() == 'e') w.pop_back();
    return w;
}

// Content words (stems, distinct, sorted) and critical words (numbers and whether it negates).
struct Words {
    std::vector<std::string> content;
    std::vector<std::string> critical;
};

Words analyse(const std::vector<std::string>& words) {
    Words out;
    bool negated = false;
    for (const auto& w : words) {
        if (negations().count(w)) {
            negated = true;
            continue;
        }
        if (std::string n = number_of(w); !n.empty()) {
            out.critical.push_back(n);
            continue;
        }
        if (stop_words().count(w)) continue;
        out.content.push_back(stem(w));
    }
    if (negated) out.critical.push_back("\u00ac");
    for (auto* v : {&out.content, &out.critical}) {
        std::sort(v->begin(), v->end());
        v->erase(std::unique(v->begin(), v->end()), v->end());
    }
    return out;
}

// Two words match when equal, or when one is the other with another ending: a common beginning
// of at least FUZZY_PREFIX letters covering most of the shorter ("commonest", "common";
// "mitochondria", "mitochondrion"; "pancrea", "pancreatic").
constexpr std::size_t FUZZY_PREFIX = 5;

bool words_match(const std::string& a, const std::string& b) {
    if (a == b) return true;
    const std::size_t shorter = std::min(a.size(), b.size());
    if (shorter < FUZZY_PREFIX) return false;
    std::size_t common = 0;
    while (common < shorter && a[common] == b[common]) ++common;
    return common >= FUZZY_PREFIX && common * 10 >= shorter * 7;
}

// The key under which a word is indexed: every pair of matching words shares it.
std::string posting_key(const std::string& w) { return w.size() < FUZZY_PREFIX ? w : w.substr(0, FUZZY_PREFIX); }

// A word changed for another on both sides costs this much similarity: "penicillin" for
// "vancomycin" in an otherwise equal sentence is another fact, a word added is not.
constexpr double SUBSTITUTION_COST = 0.1;

// The similarity of two sets of content words: the Dice coefficient of the words matched one to
// one, less SUBSTITUTION_COST when both sides keep words the other lacks.
double similarity_of(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    if (a.empty() || b.empty()) return 0.0;
    std::vector<bool> used(b.size(), false);
    std::size_t matched = 0;
    for (const auto& w : a) {
        for (std::size_t j = 0; j < b.size(); ++j) {
            if (!used[j] && words_match(w, b[j])) {
                used[j] = true;
                ++matched;
                break;
            }
        }
    }
    double d = 2.0 * static_cast<double>(matched) / static_cast<double>(a.size() + b.size());
    if (matched < a.size() && matched < b.size()) d -= SUBSTITUTION_COST;
    return std::max(0.0, d);
}

std::string join(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) {
        if (!out.empty()) out += ' ';
        out += w;
    }
    return out;
}

}  // namespace

std::vector<std::string> duplicate_words(std::string_view html) {
    const std::string text = plain_text(without_clozes(html));
    const std::string_view body = without_list_number(text);
    std::vector<std::string> words;
    if (std::all_of(body.begin(), body.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        // Plain ASCII (most cards): the same words without the Unicode machinery.
        std::string word;
        for (char c : body) {
            if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
                word += c;
            } else if (c >= 'A' && c <= 'Z') {
                word += static_cast<char>(c - 'A' + 'a');
            } else if (!word.empty()) {
                words.push_back(std::move(word));
                word.clear();
            }
        }
        if (!word.empty()) words.push_back(std::move(word));
        return words;
    }
    const std::string lowered = uni::lower(body);
    std::u32string word;
    for (char32_t cp : uni::to_u32(lowered)) {
        if (uni::is_alnum(cp)) {
            word += cp;
        } else if (!word.empty()) {
            words.push_back(uni::to_utf8(word));
            word.clear();
        }
    }
    if (!word.empty()) words.push_back(uni::to_utf8(word));
    return words;
}

std::string duplicate_key(std::string_view html) { return join(duplicate_words(html)); }

double duplicate_similarity(std::string_view a, std::string_view b) {
    const auto wa = duplicate_words(a), wb = duplicate_words(b);
    if (!wa.empty() && wa == wb) return 1.0;
    const Words x = analyse(wa), y = analyse(wb);
    if (x.critical != y.critical) return 0.0;
    return similarity_of(x.content, y.content);
}

std::uint32_t DuplicateIndex::word_id(const std::string& w) {
    auto [it, fresh] = ids_.emplace(w, static_cast<std::uint32_t>(postings_.size()));
    if (fresh) postings_.emplace_back();
    return it->second;
}

void DuplicateIndex::add(std::string_view text, DuplicateOrigin origin) {
    const auto words = duplicate_words(text);
    Words w = analyse(words);
    Entry e;
    e.origin = std::move(origin);
    const std::string key = join(words);
    const auto id = static_cast<std::uint32_t>(entries_.size());
    std::vector<std::uint32_t> keys;
    for (const auto& c : w.content) keys.push_back(word_id(posting_key(c)));
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    for (std::uint32_t k : keys) postings_[k].push_back(id);
    e.keys = std::move(keys);
    e.words = std::move(w.content);
    e.critical = std::move(w.critical);
    if (!key.empty()) by_key_[key].push_back(id);
    entries_.push_back(std::move(e));
}

std::optional<DuplicateMatch> DuplicateIndex::find(std::string_view text, double threshold) const {
    const auto words = duplicate_words(text);
    const std::string key = join(words);
    if (key.empty()) return std::nullopt;
    if (auto it = by_key_.find(key); it != by_key_.end())
        return DuplicateMatch{entries_[it->second.front()].origin, 1.0, true};

    const Words w = analyse(words);
    const std::size_t n = w.content.size();
    if (n == 0) return std::nullopt;
    // Posting keys of the query, rarest first (a key the index never saw is rarest: it holds no
    // entry), and how many of its words share one key at most.
    std::map<std::string, std::size_t> per_key;
    for (const auto& c : w.content) ++per_key[posting_key(c)];
    std::size_t most_per_key = 1;
    std::vector<std::pair<std::size_t, std::uint32_t>> keys;  // (postings, id); unknown keys: (0, none)
    std::size_t unknown = 0;
    for (const auto& [k, count] : per_key) {
        most_per_key = std::max(most_per_key, count);
        if (auto it = ids_.find(k); it != ids_.end()) keys.emplace_back(postings_[it->second].size(), it->second);
        else ++unknown;
    }
    std::sort(keys.begin(), keys.end());
    // A score of t needs at least t|A|/(2-t) matched words, which share at least that many over
    // `most_per_key` keys: a match holds one of the rarest |keys| - shared + 1 keys of the query
    // (prefix filtering).
    const double matched_min = threshold * static_cast<double>(n) / (2.0 - threshold);
    const auto shared = static_cast<std::size_t>(
        std::max(1.0, std::ceil(matched_min / static_cast<double>(most_per_key) - 1e-9)));
    const std::size_t all_keys = per_key.size();
    const std::size_t prefix = all_keys >= shared ? all_keys - shared + 1 : 0;
    std::vector<std::uint32_t> candidates;
    for (std::size_t k = 0; k + unknown < prefix && k < keys.size(); ++k) {
        const auto& list = postings_[keys[k].second];
        candidates.insert(candidates.end(), list.begin(), list.end());
    }
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());

    std::vector<std::uint32_t> query_keys;
    for (const auto& [k, id] : keys) query_keys.push_back(id);
    std::sort(query_keys.begin(), query_keys.end());
    std::optional<DuplicateMatch> best;
    for (std::uint32_t id : candidates) {
        const Entry& e = entries_[id];
        if (e.critical != w.critical) continue;
        // Too few keys in common for the score: not worth comparing the words.
        std::size_t common = 0;
        for (auto i = query_keys.cbegin(), j = e.keys.cbegin(); i != query_keys.cend() && j != e.keys.cend();) {
            if (*i < *j) ++i;
            else if (*j < *i) ++j;
            else {
                ++common;
                ++i;
                ++j;
            }
        }
        if (common < shared) continue;
        // The most words the two can have matched, and the score that allows.
        const std::size_t most = std::min({common * most_per_key, n, e.words.size()});
        if (2.0 * static_cast<double>(most) / static_cast<double>(n + e.words.size()) + 1e-12 < threshold) continue;
        const double s = similarity_of(w.content, e.words);
        if (s + 1e-12 >= threshold && (!best || s > best->similarity)) best = DuplicateMatch{e.origin, s, false};
    }
    return best;
}

std::string duplicate_label(const DuplicateMatch& match) {
    if (match.origin.kind == DuplicateOrigin::Kind::collection) return "Already in your collection";
    return "Already filed on " + match.origin.day;
}

fs::path COLLECTION_NOTES_PATH() { return APP_DIR() / "collection_notes.json"; }

void save_collection_notes(const std::vector<std::string>& first_fields) {
    Json notes = Json::array();
    for (const auto& f : first_fields) {
        std::string plain = readable(f);
        if (plain.empty()) continue;
        if (uni::length(plain) > 300) plain = uni::prefix(plain, 300);
        notes.push_back(std::move(plain));
    }
    std::error_code ec;
    fs::create_directories(APP_DIR(), ec);
    write_file_atomic(COLLECTION_NOTES_PATH(), notes.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::vector<std::string> load_collection_notes() {
    const fs::path path = COLLECTION_NOTES_PATH();
    std::error_code ec;
    if (!fs::exists(path, ec)) return {};
    std::vector<std::string> out;
    try {
        const Json notes = read_json_file(path);
        if (!notes.is_array()) throw Error("ValueError", "not a list");
        for (const auto& n : notes)
            if (n.is_string()) out.push_back(n.get<std::string>());
    } catch (const Error& e) {
        std::cerr << "[duplicates] " << path.string() << " is damaged and is not read (" << e.message()
                  << "); import the tags from Anki again to renew it\n";
        return {};
    }
    return out;
}

DuplicateIndex recent_cards_index(const std::string& today, int days) {
    using namespace std::chrono;
    DuplicateIndex index;
    int y = 0;
    unsigned m = 0, d = 0;
    if (std::sscanf(today.c_str(), "%d-%u-%u", &y, &m, &d) != 3) return index;
    const sys_days last{year{y} / month{m} / day{d}};
    for (int back = 0; back < days; ++back) {
        const year_month_day ymd{last - ::std::chrono::days{back}};
        char name[16];
        std::snprintf(name, sizeof name, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                      static_cast<unsigned>(ymd.day()));
        std::error_code ec;
        if (!fs::is_regular_file(APP_DIR() / "sessions" / name / "cards.jsonl", ec)) continue;
        for (const Card& c : Session(name).load())
            if (c.accepted && c.kind != CardKind::image_occlusion)
                index.add(c.text, {DuplicateOrigin::Kind::session, name, readable(without_clozes(c.text))});
    }
    return index;
}

std::shared_ptr<const DuplicateIndex> collection_notes_index() {
    static std::mutex mutex;
    static std::shared_ptr<const DuplicateIndex> cached;
    static std::string cached_for;
    const fs::path path = COLLECTION_NOTES_PATH();
    std::error_code ec1, ec2;
    const auto size = fs::file_size(path, ec1);
    const auto time = fs::last_write_time(path, ec2);
    const std::string stamp = path.string() + "|" + (ec1 ? "-" : std::to_string(size)) + "|" +
                              (ec2 ? "-" : std::to_string(time.time_since_epoch().count()));
    std::lock_guard lock(mutex);
    if (cached && cached_for == stamp) return cached;
    auto index = std::make_shared<DuplicateIndex>();
    for (auto& note : load_collection_notes()) index->add(note, {DuplicateOrigin::Kind::collection, "", note});
    cached = std::move(index);
    cached_for = stamp;
    return cached;
}

DuplicateSources duplicate_sources(const std::string& today, int days) {
    return DuplicateSources{recent_cards_index(today, days), collection_notes_index()};
}

std::optional<DuplicateMatch> DuplicateSources::find(std::string_view text, double threshold) const {
    std::optional<DuplicateMatch> a = recent.find(text, threshold);
    std::optional<DuplicateMatch> b = collection ? collection->find(text, threshold) : std::nullopt;
    if (!a) return b;
    if (!b) return a;
    if (a->exact != b->exact) return a->exact ? a : b;
    return b->similarity > a->similarity ? b : a;
}

}  // namespace vorn
