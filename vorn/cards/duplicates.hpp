#pragma once
// Duplicate warnings before a card is accepted: does a new card repeat one filed in the last days,
// or a note of the learner's Anki collection?
//
// Two texts match when they say the same thing the way Anki compares first fields (HTML stripped,
// letter case and white space aside), and also when they nearly do: cloze markers and their
// numbers, list numbering, punctuation and HTML entities are ignored, and a small rewording
// (another word order, an active sentence made passive, a word added or dropped) still matches.
// Texts whose numbers or negations differ never match: "two cusps" is not "three cusps". The
// similarity is the Dice coefficient of the texts' content words (stop words dropped, endings
// trimmed, words with a long common beginning taken as one), less a little when each side has a
// word the other lacks (another word, not an added one). NEAR_DUPLICATE_THRESHOLD was chosen on a
// labelled set of card pairs kept with the tests, which also measure its precision and recall.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vorn {

inline constexpr double NEAR_DUPLICATE_THRESHOLD = 0.75;

// The text as words: HTML tags removed (an image counts by nothing), entities decoded, cloze
// markers reduced to their answers, a leading list number dropped, lower-cased, split at anything
// that is not a letter or a digit.
std::vector<std::string> duplicate_words(std::string_view html);

// The form two texts share when they are the same to Anki's eye and ours: duplicate_words joined
// by single spaces.
std::string duplicate_key(std::string_view html);

// The similarity of two texts, 0 to 1: 1 for equal keys, 0 when their numbers or negations
// differ, else the Dice coefficient of their matched content words, less 0.1 when each side has
// words the other lacks.
double duplicate_similarity(std::string_view a, std::string_view b);

// Where an earlier text came from: a card filed on a day, or a note of the Anki collection.
struct DuplicateOrigin {
    enum class Kind { session, collection };
    Kind kind = Kind::session;
    std::string day;     // "YYYY-MM-DD" for a session card
    std::string text;    // the matching text as filed or as the note's first field
};

struct DuplicateMatch {
    DuplicateOrigin origin;
    double similarity = 0;
    bool exact = false;  // the same key
};

// The texts new cards are checked against. Lookups use an index of the words, so a card is
// compared only with texts that share enough of its rarer words.
class DuplicateIndex {
public:
    void add(std::string_view text, DuplicateOrigin origin);
    std::size_t size() const { return entries_.size(); }

    // The best match of at least `threshold` (an exact one first; ties to the earliest added), or
    // nothing.
    std::optional<DuplicateMatch> find(std::string_view text, double threshold = NEAR_DUPLICATE_THRESHOLD) const;

private:
    struct Entry {
        DuplicateOrigin origin;
        std::vector<std::uint32_t> keys;    // posting key ids of its words, sorted, distinct
        std::vector<std::string> words;     // content words, sorted, distinct
        std::vector<std::string> critical;  // numbers, and whether it negates
    };
    std::uint32_t word_id(const std::string& w);
    std::vector<Entry> entries_;
    std::unordered_map<std::string, std::uint32_t> ids_;
    std::vector<std::vector<std::uint32_t>> postings_;  // posting key id -> entries holding it
    std::unordered_map<std::string, std::vector<std::uint32_t>> by_key_;
};

// "Already in your collection" or "Already filed on {day}".
std::string duplicate_label(const DuplicateMatch& match);

// APP_DIR / "collection_notes.json": the first fields of the notes of the learner's Anki
// collection as plain text (markup removed, at most 300 characters each), refreshed with every tag
// import from the collection.
std::filesystem::path COLLECTION_NOTES_PATH();
void save_collection_notes(const std::vector<std::string>& first_fields);
// The stored first fields; none when the file is missing, or (told on standard error) damaged.
std::vector<std::string> load_collection_notes();

// The texts new cards are checked against: the accepted cards of the last days (read afresh for
// each capture; a cloze card's text, a basic card's question) and the collection's notes (an index
// built once and kept while collection_notes.json stays the same: a large collection takes a
// second or two to index).
struct DuplicateSources {
    DuplicateIndex recent;
    std::shared_ptr<const DuplicateIndex> collection;

    // The best match of either (an exact one first, then the higher similarity; the recent cards
    // win ties), or nothing.
    std::optional<DuplicateMatch> find(std::string_view text, double threshold = NEAR_DUPLICATE_THRESHOLD) const;
};

// The accepted cards of the `days` days up to and including `today` ("YYYY-MM-DD").
DuplicateIndex recent_cards_index(const std::string& today, int days = 30);
// The stored collection notes as an index, shared between callers (any thread) until the file
// changes.
std::shared_ptr<const DuplicateIndex> collection_notes_index();
DuplicateSources duplicate_sources(const std::string& today, int days = 30);

}  // namespace vorn
