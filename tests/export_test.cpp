// The package builder: a session's cards exported and the package opened the way Anki opens it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "support/apkg_reader.hpp"
#include "vorn/anki/export.hpp"
#include "vorn/anki/notetypes.hpp"
#include "vorn/base/error.hpp"
#include "vorn/base/fsutil.hpp"
#include "vorn/cards/session.hpp"
#include "vorn/media/vips.hpp"
#include "vorn/settings/config.hpp"

namespace fs = std::filesystem;
using namespace vorn;
using vorn::test::open_package;

namespace {

// The order counts: "Source" comes first, so an image whose card names no configured resource
// field lands there. In a cloze note these two names sit at field indexes 4 and 5, after Text,
// Extra, Personal Notes and Missed Questions; in a basic note they sit one place later, at 5 and
// 6.
const std::vector<std::string> RESOURCES{"Source", "Core Radiology"};
const std::string DECK = "Tavrin Inbox";

// A small real PNG whose bytes differ with `shade`.
void make_png(const fs::path& path, int shade) {
    // libvips has to be started before the first image operation in the process, and a test may
    // call this helper before anything else has touched the library.
    media::ensure_vips();
    fs::create_directories(path.parent_path());
    vips::VImage img = vips::VImage::black(8, 6, vips::VImage::option()->set("bands", 3)) + shade;
    // Adding a number gives a float image, so it is cast back to 8 bits before saving. The data is
    // PNG whatever the extension says: media/shared.jpg holds PNG bytes, which is enough because
    // the tests compare bytes and names.
    img.cast(VIPS_FORMAT_UCHAR).pngsave(path.c_str());
}

// Builds a card whose texts carry its id, so that a value in the package can be traced to its
// card. The cloze text has two deletions and so yields two Anki cards; the answer stays empty for
// kinds other than basic. Tests override the remaining fields as they need.
Card make_card(const std::string& id, CardKind kind, const std::string& image = {}) {
    Card c;
    c.id = id;
    c.kind = kind;
    c.text = kind == CardKind::cloze ? "The {{c1::LAD}} supplies the {{c2::anterior wall}}." : "Question " + id;
    c.answer = kind == CardKind::basic ? "Answer " + id : "";
    c.section_title = "Section " + id;
    c.extra = "Extra " + id;
    // A fixed time keeps the source line predictable: it is shown as "2025-03-14 09:26", without
    // the seconds.
    c.source.captured_at = *LocalDateTime::parse("2025-03-14T09:26:53");
    c.source.image = image;
    return c;
}

// Gives each test its own directory tree. The session lies two levels below root, so "../../x"
// seen from the session names a file in root, which the path tests rely on.
class Export : public ::testing::Test {
protected:
    void SetUp() override {
        root = make_private_temp_dir("vorn-export-test-");
        session = root / "sessions" / "2025-03-14";
        fs::create_directories(session / "media");
    }
    // Runs even when an ASSERT ends the test body early, so the environment variable set by one
    // test cannot redirect the session directory of a later one in the same process.
    void TearDown() override {
        ::unsetenv("ANKIVORN_HOME");
        fs::remove_all(root);
    }

    fs::path out() const { return session / "vorn-2025-03-14.apkg"; }
    // Reads the stored file as it is now, so the result has to be kept in a variable when a test
    // is going to overwrite that file.
    std::string bytes(const std::string& rel) const { return read_file(session / rel); }

    fs::path root, session;
};

// A missing directory gives an empty list instead of an exception. Directory iteration has no
// defined order, so the names are sorted to be comparable with a literal list.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// Each card takes a different way through the export: c1 to c3 differ in the field that receives
// the image, c4 is not accepted, c5 has masks, c6 is an occlusion card without its image and c7
// has no image at all. Five of the seven become notes.
TEST_F(Export, SessionBecomesAPackageAnkiCanRead) {
    make_png(session / "media/c1.png", 10);
    make_png(session / "media/c1-fig.png", 20);
    make_png(session / "media/shared.jpg", 30);
    make_png(session / "media/c4.png", 40);
    make_png(session / "media/c4-fig.png", 45);
    make_png(session / "media/io-figure", 50);  // stored without an extension

    std::vector<Card> cards;
    Card c1 = make_card("c100000000000001", CardKind::cloze, "media/c1.png");
    c1.source.resource_field = "Core Radiology";
    c1.source.document = "Crack the Core Radiology Notes.pdf";
    c1.source.page_label = "xii";
    c1.tags = {"Heart Failure::Acute decompensation", "Cardio"};
    c1.personal_notes = "mine";
    c1.media = {"media/c1-fig.png", "media/gone.png"};  // the second is missing: left out silently
    cards.push_back(c1);
    Card c2 = make_card("c200000000000002", CardKind::basic, "media/shared.jpg");
    // The card also names a configured resource field; the mode has to win over it, which the
    // checks on fields 4 and 6 of its note show.
    c2.mode = CaptureMode::missed_question;
    c2.source.resource_field = "Core Radiology";
    cards.push_back(c2);
    Card c3 = make_card("c300000000000003", CardKind::cloze, "media/shared.jpg");
    c3.source.resource_field = "Not Configured";
    cards.push_back(c3);
    Card c4 = make_card("c400000000000004", CardKind::cloze, "media/c4.png");
    c4.media = {"media/c4-fig.png"};
    // The card has a readable image and an extra media file, so their absence from the package can
    // only come from this flag.
    c4.accepted = false;
    cards.push_back(c4);
    Card c5 = make_card("c500000000000005", CardKind::image_occlusion, "media/io-figure");
    // The second argument is the mask's 1-based position, which becomes its group when the JSON
    // gives none. The second mask thus gets group 2 by position, and the third, at position 3,
    // asks for group 2 itself; both end up in c2.
    c5.masks = {Mask::from_json(Json{{"label", "LAD"}, {"left", 0.1}, {"top", 0.2}, {"width", 0.3}, {"height", 0.05}}, 1),
                Mask::from_json(Json{{"left", 0.5}, {"top", 0.5}, {"width", 0.1}, {"height", 0.1}}, 2),
                Mask::from_json(Json{{"label", "RCA"}, {"left", 0.7}, {"top", 0.1}, {"width", 0.1}, {"height", 0.1}, {"group", 2}}, 3)};
    c5.tags = {"Anatomy::Coronary arteries"};
    cards.push_back(c5);
    // For an occlusion card a missing image drops the whole note, whereas a cloze or basic card is
    // still exported without its picture.
    Card c6 = make_card("c600000000000006", CardKind::image_occlusion, "media/not-there.png");
    c6.masks = {Mask::from_json(Json{{"left", 0.1}, {"top", 0.1}, {"width", 0.1}, {"height", 0.1}}, 1)};
    cards.push_back(c6);
    cards.push_back(make_card("c700000000000007", CardKind::basic));

    // Neither "exports" nor "deep" exists yet, so the builder has to create the parent directories
    // of the output.
    fs::path nested = root / "exports" / "deep" / "out.apkg";
    EXPECT_EQ(build_package(cards, DECK, RESOURCES, session, nested), nested);
    auto p = open_package(nested);
    vorn::test::expect_anki_shape(p);

    // Note types: ids, fields, templates, style sheet, kind.
    auto cloze = cloze_model(RESOURCES), basic = basic_model(RESOURCES), io = io_model();
    ASSERT_EQ(p.models.size(), 3u);
    // The collection must hold what the note type functions return for the same resource fields.
    // Field names are compared in order, because a note stores its values by position.
    for (const auto& nt : {cloze, basic, io}) {
        const Json& m = p.model(nt->id);
        EXPECT_EQ(m.at("name"), nt->name);
        EXPECT_EQ(vorn::test::field_names(m), nt->fields);
        EXPECT_EQ(m.at("type"), static_cast<int>(nt->kind));
        ASSERT_EQ(m.at("tmpls").size(), 1u);
        EXPECT_EQ(m.at("tmpls")[0].at("name"), nt->templates[0].name);
        EXPECT_EQ(m.at("tmpls")[0].at("qfmt"), nt->templates[0].qfmt);
        EXPECT_EQ(m.at("tmpls")[0].at("afmt"), nt->templates[0].afmt);
        EXPECT_EQ(m.at("css"), nt->css);
    }
    // The loop above compares the package with the same functions the builder may use, so a
    // changed definition would pass there. These literal values pin the definitions themselves.
    EXPECT_EQ(p.model(cloze->id).at("css"), std::string(CSS));
    EXPECT_EQ(p.model(io->id).at("originalStockKind"), 6);
    EXPECT_EQ(p.model(io->id).at("name"), "Tavrin Image Occlusion");
    EXPECT_EQ(p.model(io->id).at("type"), 1);

    // The deck.
    const std::int64_t deck_id = _stable_id({"vorn-deck", DECK});
    // Decks are stored in a JSON object, whose keys are strings, so the numeric id is looked up in
    // its decimal form.
    EXPECT_EQ(p.decks.at(std::to_string(deck_id)).at("name"), DECK);
    for (const auto& c : p.cards) EXPECT_EQ(c.did, deck_id);

    // Notes: the accepted cards with an exportable image, each under its GUID.
    ASSERT_EQ(p.notes.size(), 5u);
    // The GUID is derived from a prefix and the card id alone, not from content. This lets a later
    // import update the note instead of adding a second one.
    const auto& n1 = p.note_by_guid(anki::guid_for({"vorn", c1.id}));
    EXPECT_EQ(n1.mid, cloze->id);
    // The page label is shown as "p. xii"; a card with only a page index gets "page 14" instead,
    // as the image HTML test shows.
    const std::string c1_img = "<img src=\"vorn-c100000000000001.png\"><div class=\"source\">"
                               "Crack the Core Radiology Notes.pdf \u00b7 p. xii \u00b7 2025-03-14 09:26</div>";
    EXPECT_EQ(n1.fields, (std::vector<std::string>{c1.text, c1.extra, "mine", "", "", c1_img, "", c1.section_title}));
    // Anki separates tags by spaces, so a space inside a tag becomes an underscore while "::"
    // stays as the hierarchy mark. The list is enclosed in a leading and a trailing space, but a
    // note without tags has an entirely empty string.
    EXPECT_EQ(n1.tags, " Heart_Failure::Acute_decompensation Cardio ");
    const auto& n2 = p.note_by_guid(anki::guid_for({"vorn", c2.id}));
    EXPECT_EQ(n2.mid, basic->id);
    EXPECT_EQ(n2.fields[0], c2.text);
    EXPECT_EQ(n2.fields[1], c2.answer);
    EXPECT_THAT(n2.fields[4], ::testing::StartsWith("<img src=\"vorn-c200000000000002.jpg\">"));  // Missed Questions
    EXPECT_EQ(n2.fields[6], "");  // not in the matched resource field
    EXPECT_EQ(n2.tags, "");
    const auto& n3 = p.note_by_guid(anki::guid_for({"vorn", c3.id}));
    EXPECT_THAT(n3.fields[4], ::testing::StartsWith("<img src=\"vorn-c300000000000003.jpg\">"));  // first resource field
    // Occlusion notes use the prefix "vorn-io", so their GUIDs are looked up differently from
    // those of cloze and basic notes.
    const auto& n5 = p.note_by_guid(anki::guid_for({"vorn-io", c5.id}));
    EXPECT_EQ(n5.mid, io->id);
    // Each mask is widened by 0.006 on every side: left 0.1 becomes 0.0940, top 0.2 becomes
    // 0.1940, width 0.3 becomes 0.3120 and height 0.05 becomes 0.0620. The cloze number is the
    // group, so the last two rectangles share c2.
    EXPECT_EQ(n5.fields, (std::vector<std::string>{
                             "{{c1::image-occlusion:rect:left=0.0940:top=0.1940:width=0.3120:height=0.0620:oi=1}}<br>"
                             "{{c2::image-occlusion:rect:left=0.4940:top=0.4940:width=0.1120:height=0.1120:oi=1}}<br>"
                             "{{c2::image-occlusion:rect:left=0.6940:top=0.0940:width=0.1120:height=0.1120:oi=1}}",
                             "<img src=\"vorn-c500000000000005.png\">", c5.section_title, c5.extra, ""}));
    EXPECT_EQ(n5.tags, " Anatomy::Coronary_arteries ");
    const auto& n7 = p.note_by_guid(anki::guid_for({"vorn", "c700000000000007"}));
    for (const auto& f : n7.fields) EXPECT_EQ(f.find("<img"), std::string::npos);

    // Card rows: one per cloze number, per group, per template.
    auto ords = [&](const vorn::test::NoteRow& n) {
        // Anki counts card ordinals from zero, so c1 gives 0 and c2 gives 1. A set is used because
        // only the presence of each ordinal matters, not the row order.
        std::set<std::int64_t> s;
        for (const auto& c : p.cards_of(n.id)) s.insert(c.ord);
        return s;
    };
    EXPECT_EQ(ords(n1), (std::set<std::int64_t>{0, 1}));
    EXPECT_EQ(ords(n2), (std::set<std::int64_t>{0}));
    EXPECT_EQ(ords(n5), (std::set<std::int64_t>{0, 1}));
    // Summed in note order, n1, n2, n3, n5 and n7: eight rows. The three rectangles of n5 give
    // just two cards because two of them share a group.
    EXPECT_EQ(p.cards.size(), 2u + 1 + 2 + 2 + 1);

    // Media: one file per card, named after the card, bytes of the stored image; nothing of the
    // card that is not accepted.
    std::vector<std::string> expected_media{"c1-fig.png", "vorn-c100000000000001.png", "vorn-c200000000000002.jpg",
                                            "vorn-c300000000000003.jpg", "vorn-c500000000000005.png"};
    std::vector<std::string> media_names;
    // The names are compared in iteration order, so the expected list above is written in sorted
    // order.
    for (const auto& [name, data] : p.media) media_names.push_back(name);
    EXPECT_EQ(media_names, expected_media);
    EXPECT_EQ(p.media.at("vorn-c100000000000001.png"), bytes("media/c1.png"));
    // Extra media keeps its own file name, because card text may refer to it; only the card's main
    // image is renamed after the card.
    EXPECT_EQ(p.media.at("c1-fig.png"), bytes("media/c1-fig.png"));
    // Two cards share this stored image, and each gets its own copy under its own name.
    EXPECT_EQ(p.media.at("vorn-c200000000000002.jpg"), bytes("media/shared.jpg"));
    EXPECT_EQ(p.media.at("vorn-c300000000000003.jpg"), bytes("media/shared.jpg"));
    EXPECT_EQ(p.media.at("vorn-c500000000000005.png"), bytes("media/io-figure"));
    // The staging directory holds the same names as the package, so nothing of the skipped cards
    // is left behind in it either.
    EXPECT_EQ(names_in(session / "media_staged"), expected_media);
}

// Exports the same two cards four times to the same path and changes the stored image in between.
// Ids and GUIDs have to stay fixed, while the media has to follow the image.
TEST_F(Export, ExportingAgainKeepsIdentitiesAndRefreshesChangedMedia) {
    make_png(session / "media/a.png", 10);
    Card c = make_card("a000000000000001", CardKind::cloze, "media/a.png");
    Card io = make_card("b000000000000002", CardKind::image_occlusion, "media/a.png");
    io.masks = {Mask::from_json(Json{{"left", 0.1}, {"top", 0.1}, {"width", 0.1}, {"height", 0.1}}, 1)};
    const std::string first_bytes = bytes("media/a.png");

    build_package({c, io}, DECK, RESOURCES, session, out());
    auto first = open_package(out());
    make_png(session / "media/a.png", 99);  // the stored image changes after the first export
    // Without a real difference in the bytes, the refresh checks below would pass even with a
    // stale copy.
    ASSERT_NE(bytes("media/a.png"), first_bytes);
    build_package({c, io}, DECK, RESOURCES, session, out());
    auto second = open_package(out());

    ASSERT_EQ(first.notes.size(), 2u);
    ASSERT_EQ(second.notes.size(), 2u);
    // Notes are matched by index, so this also requires both exports to write them in the same
    // order.
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(second.notes[i].guid, first.notes[i].guid);
        EXPECT_EQ(second.notes[i].mid, first.notes[i].mid);
        // The comparison is strict: the second export follows the first at once, and an equal
        // modification value would not be enough.
        EXPECT_GT(second.notes[i].mod, first.notes[i].mod);  // so Anki takes the update
    }
    // Only the ids are compared, since the entries behind them may hold values that change from
    // one export to the next.
    std::set<std::string> first_models, second_models, first_decks, second_decks;
    for (const auto& [k, v] : first.models.items()) first_models.insert(k);
    for (const auto& [k, v] : second.models.items()) second_models.insert(k);
    for (const auto& [k, v] : first.decks.items()) first_decks.insert(k);
    for (const auto& [k, v] : second.decks.items()) second_decks.insert(k);
    EXPECT_EQ(first_models, second_models);
    EXPECT_EQ(first_decks, second_decks);
    // The package carries the image as it is now, not the copy staged by the first export.
    const std::string second_bytes = bytes("media/a.png");
    EXPECT_EQ(second.media.at("vorn-a000000000000001.png"), second_bytes);
    EXPECT_EQ(second.media.at("vorn-b000000000000002.png"), second_bytes);
    EXPECT_EQ(read_file(session / "media_staged/vorn-a000000000000001.png"), second_bytes);

    // An unchanged image is not copied again: the staged file stays the same file.
    struct stat before {}, after {};
    ASSERT_EQ(::stat((session / "media_staged/vorn-a000000000000001.png").c_str(), &before), 0);
    build_package({c, io}, DECK, RESOURCES, session, out());
    ASSERT_EQ(::stat((session / "media_staged/vorn-a000000000000001.png").c_str(), &after), 0);
    // A new file moved into place would have another inode number, so an equal number shows that
    // the staged file was not replaced.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(open_package(out()).media.at("vorn-a000000000000001.png"), second_bytes);

    // A replacement of the same size keeping its old modification time is still seen by its bytes.
    const std::string third_bytes = std::string(second_bytes).replace(second_bytes.size() - 1, 1, "#");
    // The times are read before the write, which would otherwise replace the modification time
    // that has to be restored. Only the last byte was changed above: a PNG ends in 0x82, so "#" is
    // a real difference at the same length.
    struct stat source {};
    ASSERT_EQ(::stat((session / "media/a.png").c_str(), &source), 0);
    write_file_atomic(session / "media/a.png", third_bytes);
    // utimensat expects the access time first and the modification time second. With size and time
    // both unchanged, only a comparison of content can notice the new image.
    struct timespec times[2] = {source.st_atim, source.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, (session / "media/a.png").c_str(), times, 0), 0);
    build_package({c, io}, DECK, RESOURCES, session, out());
    EXPECT_EQ(open_package(out()).media.at("vorn-a000000000000001.png"), third_bytes);
}

// Tries absolute paths, parent steps, a symbolic link and a card id with path parts. A refused
// file costs a cloze or basic card only its picture, and each refusal has to be reported.
TEST_F(Export, PathsLeavingTheSessionAreNotRead) {
    const fs::path outside = root / "secret.png";
    make_png(outside, 77);
    make_png(session / "media/ok.png", 5);
    // The path itself stays inside the session and only its target lies outside, so looking at the
    // text of the path would not catch it; the link has to be resolved.
    fs::create_symlink(outside, session / "media/link.png");

    Card absolute = make_card("d000000000000001", CardKind::cloze, outside.string());
    // The last entry is a proper one and must still be exported, which shows that a refused path
    // does not discard the rest of the list.
    absolute.media = {"media/../../../secret.png", "media/link.png", "media/ok.png"};
    Card dotdot = make_card("d000000000000002", CardKind::basic, "../../secret.png");
    Card io = make_card("d000000000000003", CardKind::image_occlusion, "media/link.png");
    io.masks = {Mask::from_json(Json{{"left", 0.1}, {"top", 0.1}, {"width", 0.1}, {"height", 0.1}}, 1)};
    // The image is fine here, but the id is part of the media file name and could lead the staged
    // copy out of its directory. The note remains, without the image.
    Card bad_id = make_card("../../escape", CardKind::cloze, "media/ok.png");

    ::testing::internal::CaptureStderr();
    build_package({absolute, dotdot, io, bad_id}, DECK, RESOURCES, session, out());
    std::string err = ::testing::internal::GetCapturedStderr();

    auto p = open_package(out());
    vorn::test::expect_anki_shape(p);
    EXPECT_EQ(p.notes.size(), 3u);  // the occlusion card has no readable image and is left out
    std::vector<std::string> media_names;
    for (const auto& [name, data] : p.media) {
        media_names.push_back(name);
        // Compares content as well as names, so the outside file would be found even if it were
        // packed under a harmless name.
        EXPECT_NE(data, read_file(outside)) << name;
    }
    EXPECT_EQ(media_names, std::vector<std::string>{"ok.png"});
    EXPECT_FALSE(fs::exists(root / "escape.png"));
    EXPECT_EQ(names_in(session / "media_staged"), std::vector<std::string>{"ok.png"});
    // Each refusal is reported on standard error with the card.
    for (const char* what : {"d000000000000001: media/../../../secret.png", "d000000000000001: media/link.png",
                             "d000000000000002: ../../secret.png", "d000000000000003: media/link.png",
                             "../../escape: media/ok.png"})
        EXPECT_NE(err.find(what), std::string::npos) << what << "\n" << err;
    // This path is only known at run time, so it is checked apart from the fixed strings above.
    EXPECT_NE(err.find("d000000000000001: " + outside.string()), std::string::npos) << err;
}

TEST_F(Export, MasksAreReadWithTheirCard) {
    // A stored card's masks are made as Mask::from_json makes them, each with its 1-based position.
    Json stored = make_card("e000000000000001", CardKind::image_occlusion, "media/x.png").to_object();
    // Covers the ways a group is read: absent gives the position, 2.9 is truncated to 2 and the
    // string "7" is read as 7.
    stored["masks"] = Json::array({Json{{"left", 0.1}, {"top", 0.1}, {"width", 0.1}, {"height", 0.1}},
                                   Json{{"label", "b"}, {"left", 0.2}, {"top", 0.2}, {"width", 0.1}, {"height", 0.1}, {"group", 2.9}},
                                   Json{{"left", 0.3}, {"top", 0.3}, {"width", 0.1}, {"height", 0.1}, {"group", "7"}},
                                   Json{{"left", 0.4}, {"top", 0.4}, {"width", 0.1}, {"height", 0.1}}});
    Card c = Card::from_object(stored);
    ASSERT_EQ(c.masks.size(), 4u);
    EXPECT_EQ(c.masks[0], (Mask{"", 0.1, 0.1, 0.1, 0.1, 1}));
    EXPECT_EQ(c.masks[1], (Mask{"b", 0.2, 0.2, 0.1, 0.1, 2}));
    EXPECT_EQ(c.masks[2].group, 7);
    EXPECT_EQ(c.masks[3].group, 4);  // no group: its position
    // The stored form of masks already in that form is kept exactly.
    EXPECT_EQ(Card::from_object(c.to_object()).to_json(), c.to_json());

    // A mask that cannot be made refuses the card, naming the mask.
    for (const Json& bad : {Json{{"top", 0.1}, {"width", 0.1}, {"height", 0.1}},
                            Json{{"left", 0.1}, {"top", 0.1}, {"width", 0.1}},
                            Json{{"left", "0.1"}, {"top", 0.1}, {"width", 0.1}, {"height", 0.1}},
                            Json{{"left", 0.1}, {"top", 0.1}, {"width", 0.1}, {"height", 0.1}, {"group", "two"}},
                            Json{{"left", 0.1}, {"top", 0.1}, {"width", 0.1}, {"height", 0.1}, {"group", true}},
                            Json{{"left", 0.1}, {"top", 0.1}, {"width", 0.1}, {"height", 0.1}, {"group", "-1"}},
                            Json{{"left", 1.2}, {"top", 0.1}, {"width", 0.1}, {"height", 0.1}}}) {
        // The bad mask follows a good one, so the error must name "masks.1". This index counts
        // from zero, unlike the position that serves as the default group.
        Json one = stored;
        one["masks"] = Json::array({Json{{"left", 0.1}, {"top", 0.1}, {"width", 0.1}, {"height", 0.1}}, bad});
        try {
            Card::from_object(one);
            // Records the failure and lets the loop go on, so one run shows every mask that was
            // wrongly accepted.
            ADD_FAILURE() << "accepted " << bad.dump();
        } catch (const Error& e) {
            EXPECT_NE(e.message().find("masks.1"), std::string::npos) << e.message();
        }
    }

    // The day's other cards are exported beside an occlusion card.
    make_png(session / "media/x.png", 1);
    build_package({make_card("e000000000000002", CardKind::cloze), c}, DECK, RESOURCES, session, out());
    EXPECT_EQ(open_package(out()).notes.size(), 2u);
}

// Checks the order in which the field for the image is chosen: missed question mode, then a
// configured resource field, then the first resource field, and "Additional Resources" when none
// are configured. Exactly one field may receive the image.
TEST_F(Export, ImageFieldChoice) {
    struct Case {
        const char* what;
        CaptureMode mode;
        std::string resource_field;
        std::vector<std::string> resources;
        std::string expected_field;
    } cases[] = {
        {"missed question wins over resource fields", CaptureMode::missed_question, "Core Radiology", RESOURCES,
         "Missed Questions"},
        {"the source's configured resource field", CaptureMode::textbook, "Core Radiology", RESOURCES, "Core Radiology"},
        {"empty resource field: the first", CaptureMode::textbook, "", RESOURCES, "Source"},
        {"unconfigured resource field: the first", CaptureMode::other, "Nowhere", RESOURCES, "Source"},
        {"no resource fields", CaptureMode::textbook, "Source", {}, "Additional Resources"},
    };
    for (const auto& c : cases) {
        // No such file is created: the fields are worked out from the card's data alone, without
        // reading the image.
        Card card = make_card("f000000000000001", CardKind::basic, "media/f.webp");
        card.mode = c.mode;
        card.source.resource_field = c.resource_field;
        auto fields = note_fields(card, c.resources);
        for (const auto& [name, value] : fields) {
            if (name == c.expected_field)
                EXPECT_EQ(value, _crop_html(card)) << c.what;
            else
                EXPECT_EQ(value.find("<img"), std::string::npos) << c.what << ": " << name;
        }
        // The map has the fields of cloze and basic notes together, whatever the card's kind.
        // Those that do not apply are empty, as "Front" is for the cloze card below.
        std::set<std::string> names;
        for (const auto& [name, value] : fields) names.insert(name);
        std::set<std::string> expected{"Text", "Extra", "Personal Notes", "Missed Questions", "Front", "Back",
                                       "Additional Resources", "Section Title"};
        expected.insert(c.resources.begin(), c.resources.end());
        EXPECT_EQ(names, expected) << c.what;
    }
    Card no_image = make_card("f000000000000002", CardKind::cloze);
    for (const auto& [name, value] : note_fields(no_image, RESOURCES)) EXPECT_EQ(value.find("<img"), std::string::npos);
    EXPECT_EQ(note_fields(no_image, RESOURCES).at("Text"), no_image.text);
    EXPECT_EQ(note_fields(no_image, RESOURCES).at("Front"), "");
}

TEST(ExportNames, MediaNameAndImageHtml) {
    struct Case {
        std::string image, expected;
    } cases[] = {
        {"media/x.jpeg", "vorn-0123456789abcdef.jpeg"}, {"media/noext", "vorn-0123456789abcdef.png"},
        {"media/a.b.PNG", "vorn-0123456789abcdef.PNG"},   {"media/.hidden", "vorn-0123456789abcdef.png"},
        {"media.d/file", "vorn-0123456789abcdef.png"},
    };
    // Only the last extension of the file name counts, and its case is kept. A leading dot or a
    // dot in a directory name is no extension, so those names fall back to ".png".
    for (const auto& c : cases) {
        Card card = make_card("0123456789abcdef", CardKind::cloze, c.image);
        EXPECT_EQ(_media_name(card), c.expected) << c.image;
    }
    Card card = make_card("0123456789abcdef", CardKind::cloze, "media/x.png");
    // The document name holds each character that needs escaping in HTML, because it is put into
    // the note as markup.
    card.source.document = "A&B <\"C's\">.pdf";
    card.source.page_index = 14;
    EXPECT_EQ(_crop_html(card), "<img src=\"vorn-0123456789abcdef.png\"><div class=\"source\">"
                                "A&amp;B &lt;&quot;C&#x27;s&quot;&gt;.pdf \u00b7 page 14 \u00b7 2025-03-14 09:26</div>");
    EXPECT_EQ(_crop_html(make_card("0123456789abcdef", CardKind::cloze)), "");
}

TEST_F(Export, OnlyUnacceptedCardsGiveAnEmptyPackage) {
    make_png(session / "media/z.png", 3);
    Card c = make_card("9000000000000001", CardKind::cloze, "media/z.png");
    c.accepted = false;
    build_package({c}, DECK, RESOURCES, session, out());
    auto p = open_package(out());
    vorn::test::expect_anki_shape(p);
    EXPECT_TRUE(p.notes.empty());
    EXPECT_TRUE(p.media.empty());
    // With nothing to stage, the staging directory is not even created.
    EXPECT_FALSE(fs::exists(session / "media_staged"));
}

// A regular file stands where a directory is needed, so creating the output must fail whatever
// rights the user running the test has.
TEST_F(Export, UnwritableOutputPathIsRaised) {
    write_file_atomic(root / "plain-file", "x");
    try {
        build_package({make_card("9000000000000002", CardKind::cloze)}, DECK, RESOURCES, session,
                      root / "plain-file" / "out.apkg");
        ADD_FAILURE() << "wrote below a file";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), "OSError");
        EXPECT_NE(e.message().find("plain-file"), std::string::npos) << e.message();
    }
}

TEST_F(Export, DaySessionWithTheConfiguration) {
    // Set before the session and the configuration are created, since both are expected to work
    // below this directory.
    ASSERT_EQ(::setenv("ANKIVORN_HOME", (root / "home").c_str(), 1), 0);
    Session day("2025-03-14");
    make_png(root / "capture.png", 60);
    std::vector<std::string> ids{"1a00000000000001", "1a00000000000002", "1a00000000000003"};
    for (const auto& id : ids) {
        Card c = make_card(id, CardKind::cloze);
        // The card keeps the path that store_image returns, not the path of the capture; the
        // export later reads the stored copy.
        c.source.image = day.store_image(root / "capture.png", id);
        day.add(c);
    }
    Card deleted = day.load().back();
    // The card stays in the session's list and is only marked, so the export has to filter it out:
    // three cards stored, two notes written.
    deleted.accepted = false;
    day.update(deleted);

    // The test writes no configuration, so the deck name and the single field "Source" expected
    // below are what load_config gives for a fresh home.
    Json cfg = load_config();
    fs::path written = export_session(day, day.load(), cfg);
    EXPECT_EQ(written, day.export_path());
    EXPECT_EQ(written, root / "home" / "sessions" / "2025-03-14" / "vorn-2025-03-14.apkg");
    auto p = open_package(written);
    vorn::test::expect_anki_shape(p);
    EXPECT_EQ(p.decks.at(std::to_string(_stable_id({"vorn-deck", "Tavrin Inbox"}))).at("name"), "Tavrin Inbox");
    ASSERT_EQ(p.notes.size(), 2u);
    EXPECT_EQ(vorn::test::field_names(p.model(p.notes[0].mid)), cloze_fields({"Source"}));
    EXPECT_THAT(p.notes[0].fields[4], ::testing::StartsWith("<img src=\"vorn-1a00000000000001.png\">"));
    EXPECT_EQ(p.media.size(), 2u);
    EXPECT_EQ(p.media.at("vorn-1a00000000000002.png"), read_file(root / "capture.png"));

    fs::path elsewhere = root / "out" / "x.apkg";
    // An explicit path replaces the session's default one, and its missing parent directory is
    // created.
    EXPECT_EQ(export_session(day, day.load(), cfg, elsewhere), elsewhere);
    EXPECT_TRUE(fs::exists(elsewhere));

    for (const char* key : {"deck_name", "resource_fields"}) {
        // Each round starts from a fresh copy, so just one setting has the wrong type and the
        // error can be traced to it.
        Json bad = cfg;
        bad[key] = 5;
        try {
            export_session(day, day.load(), bad);
            ADD_FAILURE() << key;
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), "ConfigError") << key;
        }
    }
}
