/*
 * Turns a session's cards into an Anki package. export_session checks the configuration and hands
 * over to build_package, which passes over cards that are not accepted, builds the notes, and
 * writes deck and media together at the end. Images and other media go through stage_if_present,
 * which refuses paths leading out of the session folder and copies usable files into media_staged
 * under their package names. A refused or missing file is left out and the export goes on, while a
 * malformed mask or a failed copy throws before the package is written.
 */
#include "vorn/export.hpp"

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

#include "vorn/anki_package.hpp"
#include "vorn/error.hpp"
#include "vorn/notetypes.hpp"

namespace fs = std::filesystem;

namespace vorn {

namespace {

// The error kind follows the portable error condition, so codes from errno and from
// std::filesystem sort alike; anything but a missing file or a denied permission becomes OSError.
[[noreturn]] void throw_fs(const std::string& what, const fs::path& path, const std::error_code& ec) {
    std::string kind = ec == std::errc::no_such_file_or_directory ? "FileNotFoundError"
                       : ec == std::errc::permission_denied        ? "PermissionError"
                                                                    : "OSError";
    throw Error(kind, what + " " + path.string() + ": " + ec.message());
}

// Goes to stderr and returns, so a refused file costs the card its media but does not stop the
// export.
void report(const Card& card, const std::string& path, const char* why) {
    std::cerr << "[export] card " << card.id << ": " << path << " " << why << ", not read\n";
}

// Compares whole path components, so /a/bc is not within /a/b although the text starts alike.
// Nothing is resolved here: both paths must already be canonical. A path counts as within itself.
bool is_within(const fs::path& inner, const fs::path& outer) {
    auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return o == outer.end();
}

// The file a session-relative path names, or nothing (reported) when the path would leave the session
// folder: an absolute path, a ".." part, or a link that resolves outside it.
std::optional<fs::path> session_file(const fs::path& session_dir, const std::string& rel, const Card& card) {
    fs::path p(rel);
    bool escapes = p.has_root_path();
    for (const auto& part : p)
        if (part == "..") escapes = true;
    if (escapes) {
        report(card, rel, "is outside the session folder");
        return std::nullopt;
    }
    fs::path full = session_dir / p;
    std::error_code ec;
    // A path that does not exist is returned unresolved; stage_if_present then drops it at its
    // regular-file check.
    if (fs::exists(full, ec)) {
        fs::path real = fs::canonical(full, ec);
        // The session folder is resolved too, because it may itself be reached through a link and
        // would then not be a prefix of the resolved file. A failure to resolve either side counts
        // as leading outside.
        fs::path base = ec ? fs::path() : fs::canonical(session_dir, ec);
        if (ec || !is_within(real, base)) {
            report(card, rel, "leads outside the session folder");
            return std::nullopt;
        }
    }
    return full;
}

// The name becomes the last part of a path in the staging folder, so a slash or ".." would place
// the copy elsewhere, and a NUL byte would cut the name short in the C calls.
bool is_plain_file_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// True when both files exist and hold the same bytes.
bool same_bytes(const fs::path& a, const fs::path& b) {
    std::error_code ec1, ec2;
    const auto size_a = fs::file_size(a, ec1), size_b = fs::file_size(b, ec2);
    // A missing staged file ends here through its error code, which is how a first export comes to
    // copy.
    if (ec1 || ec2 || size_a != size_b) return false;
    std::ifstream in_a(a, std::ios::binary), in_b(b, std::ios::binary);
    if (!in_a || !in_b) return false;
    std::vector<char> buf_a(1 << 16), buf_b(1 << 16);
    while (in_a && in_b) {
        in_a.read(buf_a.data(), static_cast<std::streamsize>(buf_a.size()));
        in_b.read(buf_b.data(), static_cast<std::streamsize>(buf_b.size()));
        // The last chunk is usually short and sets the stream's fail state, but gcount still tells
        // how much arrived, so it is compared before the loop ends.
        if (in_a.gcount() != in_b.gcount() ||
            !std::equal(buf_a.begin(), buf_a.begin() + in_a.gcount(), buf_b.begin()))
            return false;
    }
    // Reaching the end of both files is what proves equality; a read error also ends the loop and
    // must not pass as a match.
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
        // create_directory returns false without an error when the folder already exists, for
        // instance because another process has just made it, so only the error code decides.
        if (!fs::create_directory(dir, ec) && ec) throw_fs("cannot create", dir, ec);
    }
    fs::path staged = dir / name;
    if (same_bytes(src, staged)) return staged;
    // The temporary file lies in the staging folder itself, since rename can only replace a file
    // within one filesystem.
    std::string tmpl = (dir / ("." + name + ".tmp-XXXXXX")).string();
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) throw_fs("cannot write", staged, std::error_code(errno, std::generic_category()));
    ::close(fd);
    // mkstemp has already created the empty target, so the copy must be allowed to overwrite it.
    if (!fs::copy_file(src, tmpl, fs::copy_options::overwrite_existing, ec)) {
        fs::remove(tmpl);
        throw_fs("cannot copy", src, ec);
    }
    if (::rename(tmpl.c_str(), staged.c_str()) != 0) {
        // Kept before the cleanup, which may change errno.
        int err = errno;
        fs::remove(tmpl);
        throw_fs("cannot write", staged, std::error_code(err, std::generic_category()));
    }
    return staged;
}

// Stages a session file for the package when it exists and may be read; missing files are skipped.
void stage_if_present(const fs::path& session_dir, const std::string& rel, const std::string& name,
                      const Card& card, std::vector<fs::path>& media) {
    // A card without a source image arrives here with an empty path, which is no cause for a
    // report.
    if (rel.empty()) return;
    if (!is_plain_file_name(name)) {
        report(card, rel, "has no usable package file name");
        return;
    }
    auto file = session_file(session_dir, rel, card);
    if (!file) return;
    std::error_code ec;
    if (!fs::is_regular_file(*file, ec)) return;
    // The pushed path ends in `name`, the name the card's HTML or occlusion note refers to.
    media.push_back(stage(session_dir, *file, name));
}

// Anki separates tags by spaces, so a tag holding one would fall apart: "heart failure" becomes
// "heart_failure".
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

// Integers and fractions both pass; a number written as text does not. `pos` counts from 1 and
// serves the messages only.
double mask_number(const Json& m, const char* key, size_t pos, const Card& card) {
    auto it = m.find(key);
    if (it == m.end())
        throw Error("KeyError", "mask " + std::to_string(pos) + " of card " + card.id + " has no \"" + key + "\"");
    if (!it->is_number())
        throw Error("ValueError",
                    "mask " + std::to_string(pos) + " of card " + card.id + ": \"" + key + "\" is not a number");
    return it->get<double>();
}

// Without a "group" key the mask takes its own position as its group. Whole numbers, fractions and
// digit strings are accepted; anything else, null included, throws.
std::int64_t mask_group(const Json& m, size_t pos, const Card& card) {
    auto it = m.find("group");
    if (it == m.end()) return static_cast<std::int64_t>(pos);
    auto bad = [&]() -> Error {
        return Error("ValueError", "mask " + std::to_string(pos) + " of card " + card.id +
                                       ": \"group\" must be a whole number, got " + dump_line(*it));
    };
    if (it->is_number_integer()) {
        // Above INT64_MAX the conversion to a signed value would turn the number negative.
        if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) throw bad();
        return it->get<std::int64_t>();
    }
    if (it->is_number_float()) {
        // Fractions are cut toward zero: 2.7 gives 2 and -2.7 gives -2.
        double d = std::trunc(it->get<double>());
        // Converting a double outside the 64-bit range is undefined, so the limits sit just inside
        // it. The negated form also refuses NaN, for which both comparisons are false.
        if (!(d > -9.2e18 && d < 9.2e18)) throw bad();
        return static_cast<std::int64_t>(d);
    }
    if (it->is_string()) {
        const std::string& s = it->get_ref<const std::string&>();
        // Eighteen digits always fit in 64 bits, so stoll cannot overflow. Signs and spaces are
        // refused, while leading zeros pass: "007" gives 7.
        if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string::npos) throw bad();
        return std::stoll(s);
    }
    throw bad();
}

}  // namespace

// Used both for the img tag and for the staged file, which must agree or the note shows no
// picture. Card id "a1" with "shot.jpg" gives "vorn-a1.jpg"; without an extension it gives
// "vorn-a1.png".
std::string _media_name(const Card& card) {
    std::string ext = fs::path(card.source.image).filename().extension().string();
    return "vorn-" + card.id + (ext.empty() ? ".png" : ext);
}

// An empty result means the card has no image, and note_fields then fills no image field. The
// citation is escaped because it is placed inside HTML.
std::string _crop_html(const Card& card) {
    if (card.source.image.empty()) return {};
    return "<img src=\"" + _media_name(card) + "\"><div class=\"source\">" + html_escape(card.source.citation()) +
           "</div>";
}

// Maps field names to values without regard to the note type; build_package picks out the ones its
// type has. Occlusion cards are handled before this is called, so the non-cloze branch serves
// front and back cards.
std::map<std::string, std::string> note_fields(const Card& card, const std::vector<std::string>& resource_fields) {
    std::map<std::string, std::string> f;
    // Indexing creates each entry with an empty value, so unfilled fields are present in the
    // result.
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
        // A missed question outranks the card's own choice of field. Otherwise that choice counts
        // only if it is configured: with fields A and B, a card asking for B gets B, and one
        // asking for C gets A, the first.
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

// Keeps the card's mask order and throws at the first bad mask, naming its position from 1.
std::vector<Mask> card_masks(const Card& card) {
    std::vector<Mask> masks;
    for (size_t i = 0; i < card.masks.size(); ++i) {
        const Json& m = card.masks[i];
        const size_t pos = i + 1;
        if (!m.is_object())
            throw Error("ValueError", "mask " + std::to_string(pos) + " of card " + card.id + " is not an object");
        Mask mask;
        // A missing or null label leaves the default, and a label that is not text is kept as its
        // JSON text.
        if (auto it = m.find("label"); it != m.end() && !it->is_null())
            mask.label = it->is_string() ? it->get<std::string>() : dump_line(*it);
        mask.left = mask_number(m, "left", pos, card);
        mask.top = mask_number(m, "top", pos, card);
        mask.width = mask_number(m, "width", pos, card);
        mask.height = mask_number(m, "height", pos, card);
        mask.group = mask_group(m, pos, card);
        masks.push_back(std::move(mask));
    }
    return masks;
}

fs::path build_package(const std::vector<Card>& cards, const std::string& deck_name,
                       const std::vector<std::string>& resource_fields, const fs::path& session_dir,
                       const fs::path& out_path) {
    anki::NoteTypePtr cloze = cloze_model(resource_fields);
    anki::NoteTypePtr basic = basic_model(resource_fields);
    anki::Deck deck = anki::make_deck(_stable_id({"vorn-deck", deck_name}), deck_name);
    std::vector<fs::path> media;

    for (const Card& card : cards) {
        if (!card.accepted) continue;

        if (card.kind == CardKind::image_occlusion) {
            if (card.source.image.empty()) continue;
            const std::string name = _media_name(card);
            // A list of its own shows whether this image was staged; masks are examined only once
            // it was.
            std::vector<fs::path> staged;
            stage_if_present(session_dir, card.source.image, name, card, staged);
            if (staged.empty()) continue;  // without its image there is no occlusion note
            anki::Note note = io_note(name, card_masks(card), card.section_title, card.extra, card.id);
            note.tags = export_tags(card.tags);
            deck.add_note(std::move(note));
            media.push_back(staged.front());
            continue;
        }

        const anki::NoteTypePtr& type = card.kind == CardKind::cloze ? cloze : basic;
        auto by_name = note_fields(card, resource_fields);
        std::vector<std::string> values;
        values.reserve(type->fields.size());
        // Values must stand in the order of the type's fields, since they carry no names from here
        // on.
        for (const auto& field : type->fields) values.push_back(by_name[field]);
        // The guid is made from the card id and not from its text, so an edited card keeps its
        // identity when Anki imports it again.
        deck.add_note(anki::make_note(type, std::move(values), export_tags(card.tags),
                                      anki::guid_for({"vorn", card.id})));
        // Only the last path component becomes the package name: "img/a.png" is packed as "a.png".
        for (const auto& rel : card.media)
            stage_if_present(session_dir, rel, fs::path(rel).filename().string(), card, media);
        stage_if_present(session_dir, card.source.image, _media_name(card), card, media);
    }

    // A bare file name has no parent, and there is no folder to create for it.
    if (out_path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(out_path.parent_path(), ec);
        if (ec) throw_fs("cannot create", out_path.parent_path(), ec);
    }
    anki::write_package(deck, media, out_path);
    return out_path;
}

// Checks both settings before any file is staged. An empty list of resource fields is allowed; an
// empty `out_path` selects the session's own export path.
fs::path export_session(const Session& session, const std::vector<Card>& cards, const Json& cfg,
                        const fs::path& out_path) {
    auto deck = cfg.find("deck_name");
    if (deck == cfg.end() || !deck->is_string() || deck->get_ref<const std::string&>().empty())
        throw Error("ConfigError", "the configuration's deck_name must be a non-empty text");
    auto fields = cfg.find("resource_fields");
    std::vector<std::string> resource_fields;
    if (fields == cfg.end() || !fields->is_array())
        throw Error("ConfigError", "the configuration's resource_fields must be a list of texts");
    for (const auto& f : *fields) {
        if (!f.is_string()) throw Error("ConfigError", "the configuration's resource_fields must be a list of texts");
        resource_fields.push_back(f.get<std::string>());
    }
    return build_package(cards, deck->get<std::string>(), resource_fields, session.dir(),
                         out_path.empty() ? session.export_path() : out_path);
}

}  // namespace vorn
