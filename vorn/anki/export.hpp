#pragma once
// The package builder: a session's accepted cards as one Anki package, with the cloze and basic note
// types, image occlusion notes and every image the notes show. Notes and media files are named after
// the card ids, so exporting the same cards again updates the same notes in Anki.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vorn/anki/occlusion_note.hpp"
#include "vorn/base/json.hpp"
#include "vorn/cards/schema.hpp"
#include "vorn/cards/session.hpp"

namespace vorn {

// Media file name of a card's capture image: "vorn-" + card id + the extension of the source image's
// file name (last one, dot included), or ".png" when it has none.
std::string _media_name(const Card& card);

// The capture image as HTML: "<img src=\"{media name}\"><div class=\"source\">{citation, escaped}</div>",
// or empty text when the card has no image.
std::string _crop_html(const Card& card);

// The field values of a cloze or basic note, by field name: Text, Extra, Personal Notes, Missed
// Questions, Front, Back, every resource field, Additional Resources and Section Title, with the
// capture image HTML in the image field (Missed Questions for a missed-question capture, else the
// source's resource field when configured, else the first resource field, else Additional Resources).
std::map<std::string, std::string> note_fields(const Card& card, const std::vector<std::string>& resource_fields);

// The field values of a cloze or basic note of `type`, in its field order (note_fields by name;
// names the note type lacks are dropped).
std::vector<std::string> note_values(const Card& card, const anki::NoteType& type,
                                     const std::vector<std::string>& resource_fields);

// Anki tags of the card's tags: every blank becomes "_" (blanks separate tags in Anki).
std::vector<std::string> export_tags(const std::vector<std::string>& tags);

// One media file a card's note shows: its path relative to the session folder and its name in
// Anki's media folder.
struct CardMedia {
    std::string path;
    std::string name;
};

// The media of a card's note: the card's figure crops under their own file names (not for an
// image-occlusion card), then its capture image under _media_name.
std::vector<CardMedia> card_media(const Card& card);

// The file of one of those media inside the session folder, or nothing when it is missing or not a
// plain file; a path or name that would lead outside the session folder is reported on standard
// error and not read.
std::optional<std::filesystem::path> session_media_file(const std::filesystem::path& session_dir,
                                                        const CardMedia& media, const Card& card);

// Writes the accepted cards as a package at `out_path` (its folder is created when missing; an existing
// package is replaced) and returns `out_path`. Leftovers of an
// export stopped half way (a cut-off package beside `out_path`, cut-off copies in media_staged) are
// removed first, unless another export holds those folders. Images and extra media are copied into
// `session_dir`/media_staged under their package names and read from there; a staged copy is kept
// while it holds the same bytes as its source and replaced when the source has changed. A media
// path that would
// leave the session folder is not read: the card goes without that file, reported on standard error.
std::filesystem::path build_package(const std::vector<Card>& cards, const std::string& deck_name,
                                    const std::vector<std::string>& resource_fields,
                                    const std::filesystem::path& session_dir, const std::filesystem::path& out_path);

// The configuration's "deck_name" (a non-empty text) and "resource_fields" (a list of texts), as
// the export and the sending to Anki read them. Anything else throws ConfigError.
std::string config_deck_name(const Json& cfg);
std::vector<std::string> config_resource_fields(const Json& cfg);

// The export the application and the command line run: `cards` (the session's loaded cards) with the
// configuration's "deck_name" and "resource_fields", the session's folder, into `out_path` (empty: the
// session's export_path). Returns the package path. A "deck_name" that is not text or
// "resource_fields" that is not a list of texts throws ConfigError.
std::filesystem::path export_session(const Session& session, const std::vector<Card>& cards, const Json& cfg,
                                     const std::filesystem::path& out_path = {});

}  // namespace vorn
