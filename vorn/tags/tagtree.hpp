#pragma once
// The learner's tag hierarchy: import from Anki collections and packages, the stored tags.json,
// and its local uses (topic vocabulary under a framework root, tag suggestions for a card).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn/base/json.hpp"

namespace vorn::tagtree {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- import

// APP_DIR / "tags.json".
fs::path TAGS_PATH();

// The folders Anki keeps its profiles in on this system: $ANKI_BASE alone when it is set (Anki's
// own override); else $XDG_DATA_HOME/Anki2 (default ~/.local/share/Anki2) and the Flatpak
// install's ~/.var/app/net.ankiweb.Anki/data/Anki2. Existing or not.
std::vector<fs::path> anki_dirs();

// Anki's data folder on this system: the first of `anki_dirs` that exists, else the first.
fs::path anki_dir();

// The newest "*/collection.anki2" of the Anki folders, or nothing.
std::optional<fs::path> default_collection();
// Every profile's collection file in the Anki folders, newest first; empty when none exists.
std::vector<fs::path> anki_profiles();

// A private copy (in a fresh 0700 temporary folder) of a collection as "col.sqlite", with its
// write-ahead log when one lies beside it. Anki's own files are only ever read by this copy. The
// caller removes the folder; a copy that fails leaves none.
fs::path copy_collection(const fs::path& col);

// The imports below read private copies and remove them again, whether they succeed or fail.
std::vector<std::string> import_from_collection(const fs::path& col);
std::vector<std::string> decks_from_collection(const fs::path& col);
// The most a package's collection may take once decompressed; anything larger is not a real
// collection (nor is a member that does not start like an SQLite database).
inline constexpr std::uint64_t MAX_COLLECTION_BYTES = std::uint64_t{2} << 30;

// Tags of an .apkg or .colpkg package (collection.anki21b, else .anki21, else .anki2). The member
// is decompressed straight into a private copy; one larger than `max_collection_bytes`, or one
// that is no SQLite database, stops with an error naming the member and the package as soon as
// that shows.
std::vector<std::string> import_from_apkg(const fs::path& apkg,
                                          std::uint64_t max_collection_bytes = MAX_COLLECTION_BYTES);

// The first field of every note of a collection (read from a private copy), for duplicate warnings;
// none when it has no notes table.
std::vector<std::string> first_fields_from_collection(const fs::path& col);

// Readers of a database file that is already a private copy.
std::vector<std::string> decks_from_sqlite(const fs::path& db);
std::vector<std::string> _tags_from_sqlite(const fs::path& db);
std::vector<std::string> _first_fields_from_sqlite(const fs::path& db);

// Writes tags.json (tags distinct and sorted by code point; decks kept from the stored file when
// not given) and returns the object written. A damaged stored file is first moved aside to
// tags.json.bad (told on standard error), and its decks count as none.
Json save(const std::vector<std::string>& tags, const std::string& source,
          const std::optional<std::vector<std::string>>& decks = std::nullopt);
// The stored object, or the empty default when tags.json does not exist or is damaged (not JSON,
// empty, or not an object; a warning naming the file goes to standard error). A file that cannot be
// read at all fails with an error naming it.
Json load();
// The "tags" array of a stored object as text.
std::vector<std::string> tags_of(const Json& stored);

// ---------------------------------------------------------------- vocabulary and suggestions

// True when a last level is an identifier: two or more digits, a UUID, or a version like v2.1.
bool is_id_leaf(std::string_view leaf);

std::vector<std::string> topical(const std::vector<std::string>& tags);
std::vector<std::pair<std::string, int>> roots(const std::vector<std::string>& tags, int min_children = 5);
std::vector<std::string> preview(const std::vector<std::string>& tags, const std::string& root, size_t n = 6);
std::vector<std::string> vocab_under(const std::vector<std::string>& tags, const std::string& root,
                                     int extra_depth = 2, size_t limit = 250);
std::set<std::string> _tokens(std::string_view s);
// Up to `k` tag paths ranked by how many query words their levels share. The tokens of a tag list
// are kept between calls with the same list.
std::vector<std::string> suggest(const std::vector<std::string>& tags, std::string_view query,
                                 const std::optional<std::string>& root = std::nullopt, size_t k = 5);

// Levels of a tag path ("::" between levels).
std::vector<std::string> split_levels(std::string_view tag);

}  // namespace vorn::tagtree
