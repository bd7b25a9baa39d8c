#pragma once
// Writing Anki packages (.apkg): note types, notes, one deck and the media they show, stored as a
// ZIP holding a schema-11 collection ("collection.anki2"), the media map and the media files.
//
// The package carries every card row Anki needs (Anki does not make cards when it imports): one per
// template of a standard note, one per distinct cloze number of a cloze note. Notes are matched by
// Anki through their GUID and note types through their id, so both must be stable across exports;
// the note modification time moves forward with every package written to the same path, so that a
// re-import updates the notes Anki already has.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vorn::anki {

// Anki's note type kinds.
enum class NoteTypeKind { standard = 0, cloze = 1 };

// The "originalStockKind" Anki gives its stock image occlusion note type; a cloze note type carrying
// it is treated by Anki as image occlusion (mask editor and rendering).
inline constexpr int STOCK_KIND_IMAGE_OCCLUSION = 6;

struct CardTemplate {
    std::string name;
    std::string qfmt;  // front format
    std::string afmt;  // back format

    bool operator==(const CardTemplate&) const = default;
};

struct NoteType {
    std::int64_t id = 0;
    std::string name;
    std::vector<std::string> fields;  // field names, in order
    std::vector<CardTemplate> templates;
    std::string css;
    NoteTypeKind kind = NoteTypeKind::standard;
    int original_stock_kind = 0;  // 0: none

    bool operator==(const NoteType&) const = default;
};

using NoteTypePtr = std::shared_ptr<const NoteType>;

struct Note {
    NoteTypePtr note_type;
    std::vector<std::string> fields;  // values, in the note type's field order
    std::vector<std::string> tags;    // Anki tags; blanks separate tags in Anki, so callers replace them
    std::string guid;
};

struct Deck {
    std::int64_t id = 0;
    std::string name;  // "::" between levels
    std::vector<Note> notes;

    void add_note(Note note) { notes.push_back(std::move(note)); }
};

// Makes a note type. Throws ValueError when there is no field or no template, a field name is
// empty or repeated, or the id is not positive.
NoteTypePtr make_note_type(std::int64_t id, std::string name, std::vector<std::string> fields,
                           std::vector<CardTemplate> templates, std::string css, NoteTypeKind kind,
                           int original_stock_kind = 0);

// Makes a note. Throws ValueError when the number of values differs from the note type's fields or
// the GUID is empty.
Note make_note(NoteTypePtr note_type, std::vector<std::string> fields, std::vector<std::string> tags,
               std::string guid);

// Makes an empty deck. Throws ValueError for an empty name or an id that is not positive.
Deck make_deck(std::int64_t id, std::string name);

// A GUID in the characters of Anki's own GUIDs (letters, digits and "!#$%&()*+,-./:;<=>?@[]^_`{|}~"),
// derived only from the given texts: the same list always gives the same GUID, different lists
// practically never do (the parts are length-prefixed, so ["ab","c"] and ["a","bc"] differ).
std::string guid_for(const std::vector<std::string>& parts);

// The cloze numbers (N > 0, ascending) a note of a cloze note type asks, counting only the fields its
// templates show through the cloze filter, as Anki does. Empty for a standard note type.
std::vector<int> cloze_numbers(const Note& note);

// Writes the package of one deck to `out_path`, replacing any file there only once the new package
// is complete. Each media file is stored under its own file name; a path listed twice is stored once;
// two different files with one name, or a missing file, fail the write (kind "ValueError" or
// "FileNotFoundError"). The parent folder of `out_path` must exist.
void write_package(const Deck& deck, const std::vector<std::filesystem::path>& media_files,
                   const std::filesystem::path& out_path);

}  // namespace vorn::anki
