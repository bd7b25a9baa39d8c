/*
 * Builds an Anki package from the accepted cards of a session. For each card, card_media() names
 * the files it brings, session_media_file() drops those outside the session, and stage() copies
 * the rest into a staging folder; note_fields() and note_values() then lay out the text for the
 * note. build_package() holds the folders and clears leftovers first, collects notes and staged
 * paths, and writes the package last. Media names and the inputs of the note and deck identifiers
 * come from card ids and the deck name, so they stay the same from one export to the next.
 */
#include "vorn/anki/export.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <unistd.h>

#include "vorn/anki/notetypes.hpp"
#include "vorn/anki/package.hpp"
#include "vorn/base/error.hpp"
#include "vorn/base/fsutil.hpp"
#include "vorn/base/leftovers.hpp"

namespace fs = std::filesystem;

namespace vorn {

namespace {

// Sorts the error into a kind callers can test: a missing file, a refused permission, or "OSError"
// for the rest, such as a full disk.
[[noreturn]] void throw_fs(const std::string& what, const fs::path& path, const std::error_code& ec) {
    std::string kind = ec == std::errc::no_such_file_or_directory ? "FileNotFoundError"
                       : ec == std::errc::permission_denied        ? "PermissionError"
                                                                    : "OSError";
    // Only these two categories hold system error numbers; a code of another category would be
    // misread by os_error_text(), so it supplies its own message.
    const bool os = ec.category() == std::generic_category() || ec.category() == std::system_category();
    throw Error(kind, what + " " + path.string() + ": " + (os ? os_error_text(ec.value()) : ec.message()));
}

// Prints and does not throw: a bad path costs the card one image, not the user the export.
void report(const Card& card, const std::string& path, const char* why) {
    std::cerr << "[export] card " << card.id << ": " << path << " " << why << ", not read\n";
}

// Compares whole path parts, so "/a/session2" is not within "/a/session", though its text begins
// the same way. Equal paths count as within. Both paths must be canonical, since ".." and links
// are not resolved here.
bool is_within(const fs::path& inner, const fs::path& outer) {
    auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return o == outer.end();
}

// The file a session-relative path names, or nothing (reported) when the path would leave the session
// folder: an absolute path, a ".." part, or a link that resolves outside it.
std::optional<fs::path> session_file(const fs::path& session_dir, const std::string& rel, const Card& card) {
    fs::path p(rel);
    // Joining an absolute path to session_dir would discard session_dir, so such a path is refused
    // before the join. Any ".." is refused too, even in "a/../b.png", which would stay inside.
    bool escapes = p.has_root_path();
    for (const auto& part : p)
        if (part == "..") escapes = true;
    if (escapes) {
        report(card, rel, "is outside the session folder");
        return std::nullopt;
    }
    fs::path full = session_dir / p;
    std::error_code ec;
    // Links can be resolved only for a path that exists. A missing one is returned as it is, and
    // session_media_file() then drops it.
    if (fs::exists(full, ec)) {
        fs::path real = fs::canonical(full, ec);
        // The session folder is resolved as well, or one reached through a link would never match.
        // ec is read before this second call overwrites it, so neither failure is lost.
        fs::path base = ec ? fs::path() : fs::canonical(session_dir, ec);
        if (ec || !is_within(real, base)) {
            report(card, rel, "leads outside the session folder");
            return std::nullopt;
        }
    }
    return full;
}

// stage() joins the name to the staging folder, so a slash or ".." could lead out of it, and a
// null character would cut the name short in the C calls.
bool is_plain_file_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// True when both files exist and hold the same bytes.
bool same_bytes(const fs::path& a, const fs::path& b) {
    std::error_code ec1, ec2;
    // Different sizes settle it without reading. A staged file that does not exist yet sets ec2
    // and counts as different, so stage() makes the copy.
    const auto size_a = fs::file_size(a, ec1), size_b = fs::file_size(b, ec2);
    if (ec1 || ec2 || size_a != size_b) return false;
    std::ifstream in_a(a, std::ios::binary), in_b(b, std::ios::binary);
    if (!in_a || !in_b) return false;
    std::vector<char> buf_a(1 << 16), buf_b(1 << 16);
    // The last block comes up short and ends the loop after it has been compared: 70000 bytes are
    // read as 65536 and then 4464.
    while (in_a && in_b) {
        in_a.read(buf_a.data(), static_cast<std::streamsize>(buf_a.size()));
        in_b.read(buf_b.data(), static_cast<std::streamsize>(buf_b.size()));
        if (in_a.gcount() != in_b.gcount() ||
            !std::equal(buf_a.begin(), buf_a.begin() + in_a.gcount(), buf_b.begin()))
            return false;
    }
    // A read error stops the loop without reaching the end of the file; it counts as different,
    // which costs a new copy at most.
    return in_a.eof() && in_b.eof();
}

// Copies `src` into the staging folder as `name` unless the staged file of that name already holds
// the same bytes (an image replaced since the last export is staged again, so the package never
// carries an old copy). The copy is written under a temporary name and renamed, so a staged file is
// never seen half written. Returns the staged path.
fs::path stage(const fs::path& session_dir, const fs::path& src, const std::string& name) {
    fs::path dir = session_dir / "media_staged";
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        // False without an error means the folder is already there, for example made by another
        // process since the test above.
        if (!fs::create_directory(dir, ec) && ec) throw_fs("cannot create", dir, ec);
    }
    fs::path staged = dir / name;
    if (same_bytes(src, staged)) return staged;
    // The temporary file sits in the same folder because a rename cannot cross file systems.
    // is_staging_leftover() looks for this form of name, so the two must change together.
    std::string tmpl = (dir / ("." + name + ".tmp-XXXXXX")).string();
    // mkstemp creates the file and fills in the X's. Only the reserved name is needed, so the
    // descriptor is closed at once.
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) throw_fs("cannot write", staged, std::error_code(errno, std::generic_category()));
    ::close(fd);
    try {
        copy_file_bytes(src, tmpl);  // reports a full disk as such, where copy_file says only "I/O error"
    } catch (...) {
        fs::remove(tmpl, ec);
        throw;
    }
    if (::rename(tmpl.c_str(), staged.c_str()) != 0) {
        // Saved first, because removing the temporary file may change errno.
        int err = errno;
        fs::remove(tmpl);
        throw_fs("cannot write", staged, std::error_code(err, std::generic_category()));
    }
    return staged;
}

// A staged copy cut off half way: "." + name + ".tmp-" + six letters or digits (see stage).
bool is_staging_leftover(const std::string& name) {
    // The shortest leftover has 13 characters, such as ".a.tmp-Ab12Cd": the dot, one character of
    // name, ".tmp-" and six more.
    if (name.size() < 1 + 1 + 5 + 6 || name.front() != '.') return false;
    const std::string_view prefix(name.data(), name.size() - 6);
    return prefix.ends_with(".tmp-") && is_temp_name(name, prefix);
}

}  // namespace

// Anki separates tags by spaces, so "heart failure" would become two tags; it is exported as
// "heart_failure". The loop works on copies, and the card keeps its own spelling.
std::vector<std::string> export_tags(const std::vector<std::string>& tags) {
    std::vector<std::string> out;
    out.reserve(tags.size());
    for (std::string t : tags) {
        for (char& c : t)
            if (c == ' ') c = '_';
        out.push_back(std::move(t));
    }
    return out;
}

// An image occlusion card brings its source image alone, even when card.media has entries.
// build_package() relies on this when it takes an empty staged list to mean that the image is
// missing.
std::vector<CardMedia> card_media(const Card& card) {
    std::vector<CardMedia> out;
    if (card.kind != CardKind::image_occlusion)
        for (const auto& rel : card.media) out.push_back({rel, fs::path(rel).filename().string()});
    if (!card.source.image.empty()) out.push_back({card.source.image, _media_name(card)});
    return out;
}

// A missing file, or a path that names a folder, gives nothing without a message; an unusable name
// or a path outside the session is reported.
std::optional<fs::path> session_media_file(const fs::path& session_dir, const CardMedia& media, const Card& card) {
    if (media.path.empty()) return std::nullopt;
    if (!is_plain_file_name(media.name)) {
        report(card, media.path, "has no usable package file name");
        return std::nullopt;
    }
    auto file = session_file(session_dir, media.path, card);
    if (!file) return std::nullopt;
    std::error_code ec;
    if (!fs::is_regular_file(*file, ec)) return std::nullopt;
    return file;
}

std::vector<std::string> note_values(const Card& card, const anki::NoteType& type,
                                     const std::vector<std::string>& resource_fields) {
    auto by_name = note_fields(card, resource_fields);
    std::vector<std::string> values;
    values.reserve(type.fields.size());
    // The note takes its values by position, so they follow the order of the type's fields. A
    // field that note_fields() did not set becomes an empty value, which keeps the two lists
    // equally long.
    for (const auto& field : type.fields) values.push_back(by_name[field]);
    return values;
}

// Card 12 with "crops/a.jpg" gives "vorn-12.jpg"; without an extension it ends in ".png". The
// packaged file, the image tag and the occlusion note all take their name from here, so they
// agree.
std::string _media_name(const Card& card) {
    std::string ext = fs::path(card.source.image).filename().extension().string();
    return "vorn-" + card.id + (ext.empty() ? ".png" : ext);
}

std::string _crop_html(const Card& card) {
    if (card.source.image.empty()) return {};
    // The citation is plain text placed in HTML, so a "<" or "&" in it must be escaped.
    return "<img src=\"" + _media_name(card) + "\"><div class=\"source\">" + html_escape(card.source.citation()) +
           "</div>";
}

std::map<std::string, std::string> note_fields(const Card& card, const std::vector<std::string>& resource_fields) {
    std::map<std::string, std::string> f;
    // Indexing alone creates each entry as empty text, so the map holds these names whatever the
    // card's kind.
    for (const char* name : {"Text", "Extra", "Personal Notes", "Missed Questions", "Front", "Back",
                             "Additional Resources", "Section Title"})
        f[name];
    for (const auto& r : resource_fields) f[r];
    if (card.kind == CardKind::cloze) {
        f["Text"] = card.text;
    } else {
        f["Front"] = card.text;
        f["Back"] = card.answer;
    }
    f["Extra"] = card.extra;
    f["Personal Notes"] = card.personal_notes;
    f["Section Title"] = card.section_title;

    std::string image = _crop_html(card);
    if (!image.empty()) {
        std::string target;
        // The image goes into exactly one field, and the first match wins. With the resource
        // fields "A" and "B", a card that names "C" gets its image in "A": note_values() reads
        // only the type's fields, so an image under an unknown name would be lost.
        if (card.mode == CaptureMode::missed_question) {
            target = "Missed Questions";
        } else if (!card.source.resource_field.empty() &&
                   std::find(resource_fields.begin(), resource_fields.end(), card.source.resource_field) !=
                       resource_fields.end()) {
            target = card.source.resource_field;
        } else if (!resource_fields.empty()) {
            target = resource_fields.front();
        } else {
            target = "Additional Resources";
        }
        f[target] = image;
    }
    return f;
}

fs::path build_package(const std::vector<Card>& cards, const std::string& deck_name,
                       const std::vector<std::string>& resource_fields, const fs::path& session_dir,
                       const fs::path& out_path) {
    if (out_path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(out_path.parent_path(), ec);
        if (ec) throw_fs("cannot create", out_path.parent_path(), ec);
    }
    // Exports stopped half way (killed, or out of disk) leave copies cut off in the staging folder
    // and a package cut off beside the package (the archive writer names it "{package}." and six
    // letters or digits). They go before this export writes anything, unless another export holds
    // the folder.
    const fs::path out_dir = out_path.has_parent_path() ? out_path.parent_path() : fs::path(".");
    const std::string partial_prefix = out_path.filename().string() + ".";
    auto sweep_packages = [&] {
        // The name alone is not enough: "deck.apkg.backup" also ends in six letters, and it stays
        // unless its content is a partial archive too.
        remove_leftovers(out_dir, [&](const fs::path& p) {
            return is_temp_name(p.filename().string(), partial_prefix) && is_partial_zip(p);
        });
    };
    std::error_code same_ec;
    // Compares the folders themselves, not their spelling. One folder gets one hold, whose sweep
    // covers both kinds of leftovers; if the comparison fails, they are treated as two.
    const bool same_folder = fs::equivalent(out_dir, session_dir, same_ec);
    FolderHold session_hold(session_dir, [&] {
        remove_leftovers(session_dir / "media_staged",
                         [](const fs::path& p) { return is_staging_leftover(p.filename().string()); });
        if (same_folder) sweep_packages();
    });
    // Filled only when the package goes to another folder. Both holds last until the function
    // returns, and so past the writing of the package.
    std::optional<FolderHold> out_hold;
    if (!same_folder) out_hold.emplace(out_dir, sweep_packages);

    anki::NoteTypePtr cloze = cloze_model(resource_fields);
    anki::NoteTypePtr basic = basic_model(resource_fields);
    anki::Deck deck = anki::make_deck(_stable_id({"vorn-deck", deck_name}), deck_name);
    std::vector<fs::path> media;

    for (const Card& card : cards) {
        if (!card.accepted) continue;

        // Media: the card's figures under their own names, then its capture image under its media
        // name; a file that is missing, or that would lead outside the session folder, is left out.
        std::vector<fs::path> staged;
        for (const CardMedia& m : card_media(card))
            if (auto file = session_media_file(session_dir, m, card)) staged.push_back(stage(session_dir, *file, m.name));

        if (card.kind == CardKind::image_occlusion) {
            // Other kinds still make a note when no file could be staged.
            if (staged.empty()) continue;  // without its image there is no occlusion note
            anki::Note note = io_note(_media_name(card), card.masks, card.section_title, card.extra, card.id);
            note.tags = export_tags(card.tags);
            deck.add_note(std::move(note));
        } else {
            const anki::NoteTypePtr& type = card.kind == CardKind::cloze ? cloze : basic;
            // The guid is made from the card id and not from the text. Anki matches imported notes
            // by guid, so an edited card stays the same note.
            deck.add_note(anki::make_note(type, note_values(card, *type, resource_fields), export_tags(card.tags),
                                          anki::guid_for({"vorn", card.id})));
        }
        media.insert(media.end(), staged.begin(), staged.end());
    }

    // Comes after every card is done: an error while staging leaves an earlier package at out_path
    // as it was.
    anki::write_package(deck, media, out_path);
    return out_path;
}

std::string config_deck_name(const Json& cfg) {
    auto deck = cfg.find("deck_name");
    if (deck == cfg.end() || !deck->is_string() || deck->get_ref<const std::string&>().empty())
        throw Error("ConfigError", "the configuration's deck_name must be a non-empty text");
    return deck->get<std::string>();
}

// An empty list is valid, and note_fields() then puts images in "Additional Resources". A single
// entry that is not text refuses the whole list.
std::vector<std::string> config_resource_fields(const Json& cfg) {
    auto fields = cfg.find("resource_fields");
    std::vector<std::string> resource_fields;
    if (fields == cfg.end() || !fields->is_array())
        throw Error("ConfigError", "the configuration's resource_fields must be a list of texts");
    for (const auto& f : *fields) {
        if (!f.is_string()) throw Error("ConfigError", "the configuration's resource_fields must be a list of texts");
        resource_fields.push_back(f.get<std::string>());
    }
    return resource_fields;
}

fs::path export_session(const Session& session, const std::vector<Card>& cards, const Json& cfg,
                        const fs::path& out_path) {
    // Both settings are read before build_package() starts, so a bad configuration raises before
    // any folder is created or swept.
    const std::string deck = config_deck_name(cfg);
    return build_package(cards, deck, config_resource_fields(cfg), session.dir(),
                         out_path.empty() ? session.export_path() : out_path);
}

}  // namespace vorn
