#pragma once
// The session store: one folder per day under APP_DIR/sessions with an append-only card file,
// the media the cards refer to and the day's pinned tags; a preferences file shared by all days;
// and moving a whole day aside into an archive and back.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/base/json.hpp"
#include "vorn/cards/card.hpp"

namespace vorn {

// The longest line of a card file that is read as a card (a card is a few kilobytes; its images
// are files of their own). A card whose line would be longer is not filed.
inline constexpr std::size_t MAX_CARD_LINE_BYTES = 4u << 20;

// Today's local date as "YYYY-MM-DD".
std::string today();

// One day's session. Holds nothing but the day; every operation works on the files, so a fresh
// Session is cheap and a run past midnight simply makes one for the new day. Not a cache: each
// load() re-reads the file.
class Session {
public:
    // The day as "YYYY-MM-DD"; default today's local date. Anything else throws vorn::Error of
    // kind "ValueError" (the day becomes a folder name, so nothing else may reach the path).
    explicit Session(std::string day = today());

    std::string day;

    // APP_DIR/sessions/{day}; computing it creates the folder and its "media" subfolder.
    std::filesystem::path dir() const;
    std::filesystem::path cards_path() const;  // {dir}/cards.jsonl
    std::filesystem::path pins_path() const;   // {dir}/pinned_tags.json
    std::filesystem::path prefs_path() const;  // APP_DIR/prefs.json (creates nothing)
    std::filesystem::path export_path() const; // {dir}/vorn-{day}.apkg

    // Appends the card's line as one whole-line write; a torn last line never swallows it. A card
    // whose line is longer than MAX_CARD_LINE_BYTES throws ValueError and nothing is written.
    void add(const Card& card) const;
    // The same as add: the new version wins at the next load.
    void update(const Card& card) const;
    // One card per id, in order of each id's first line, with the content of its last line.
    // Blank lines are skipped; a line that is not a valid card, or longer than MAX_CARD_LINE_BYTES,
    // is skipped and reported on standard error with the file and line number (once per process).
    std::vector<Card> load() const;

    // Copies `src` to media/{card_id}{extension of src, or ".png"}, replacing a file of that
    // name, and returns "media/{name}". An unreadable source throws and copies nothing.
    std::string store_image(const std::filesystem::path& src, std::string_view card_id) const;
    // Copies `src` to media/{name}; returns "media/{name}". `name` must be a plain file name.
    std::string store_media(const std::filesystem::path& src, std::string_view name) const;

    // prefs.json as an object; empty when missing, or (with a warning naming the file) invalid.
    Json prefs() const;
    // Merges the members of the object `pairs` into the preferences and rewrites the file.
    void set_prefs(const Json& pairs) const;

    // The day's pinned tags; empty when missing, or (with a warning naming the file) invalid.
    std::vector<std::string> pinned_tags() const;
    void set_pinned_tags(const std::vector<std::string>& tags) const;

    // Moves the whole day folder to APP_DIR/sessions/archive/{YYYY-MM-DD_HHMMSS} (a second
    // archive in the same second gets "-2", "-3", ...) and returns its path; nullopt and nothing
    // moved when the day has no cards.jsonl.
    std::optional<std::filesystem::path> archive() const;
    // Appends the archive's non-blank card lines to this day, copies its media files that this
    // day lacks (keeping their times), deletes the archive and returns the number of distinct
    // card ids among those lines. An archive without cards.jsonl gives 0 and is left alone.
    int restore(const std::filesystem::path& archive_dir) const;

private:
    std::filesystem::path day_dir() const;  // the day folder's path, without creating it
};

}  // namespace vorn
