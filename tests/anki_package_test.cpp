// The Anki package writer: packages opened the way Anki opens them.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sys/stat.h>
#include <zip.h>

#include "support/apkg_reader.hpp"
#include "vorn/anki/package.hpp"
#include "vorn/base/crypto.hpp"
#include "vorn/base/error.hpp"
#include "vorn/base/fsutil.hpp"

namespace fs = std::filesystem;
using namespace vorn;
using namespace vorn::anki;
using vorn::test::open_package;

namespace {

// Builds decks in memory, writes each with write_package, reads the file back through open_package
// and compares the models, decks, notes, cards and media found there with what went in. The
// fixture gives each of its tests a private temporary directory that holds both the media and the
// package. The plain tests further down check the pieces on their own: shapes that must be
// refused, GUIDs and cloze numbering. A note type has to exist before its notes, and the notes
// must be in the deck before it is written.
class PackageWriter : public ::testing::Test {
protected:
    void SetUp() override { dir = make_private_temp_dir("vorn-pkg-test-"); }
    // Runs after a failed ASSERT as well, so a broken test leaves no directory behind.
    void TearDown() override { fs::remove_all(dir); }

    fs::path file(const std::string& name, const std::string& bytes) {
        fs::path p = dir / name;
        write_file_atomic(p, bytes);
        return p;
    }

    fs::path dir;
};

// Two templates, so one note must give two cards, with ords 0 and 1. The id is fixed, so packages
// written from separate calls name the same model.
NoteTypePtr two_card_type() {
    return make_note_type(1500000001, "Two Ways", {"Front", "Back"},
                          {{"Forward", "{{Front}}", "{{Back}}"}, {"Reverse", "{{Back}}", "{{Front}}"}}, ".card {}",
                          NoteTypeKind::standard);
}

// The answer shows Extra without the cloze filter, so cloze markup placed there must not make a
// card.
NoteTypePtr cloze_type() {
    return make_note_type(1500000002, "Clozes", {"Text", "Extra"}, {{"Cloze", "{{cloze:Text}}", "{{cloze:Text}}<br>{{Extra}}"}},
                          ".cloze {}", NoteTypeKind::cloze);
}

// 91 characters: 62 letters and digits plus 29 signs. Both quote marks and the backslash are left
// out.
const std::string ALPHABET = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!#$%&()*+,-./:;<=>?@[]^_`{|}~";

}  // namespace

TEST_F(PackageWriter, PackageOpensAsAnkiReadsIt) {
    Deck deck = make_deck(1234567890, "Parent::Inbox");
    deck.add_note(make_note(two_card_type(), {"<b>front</b> <img src=\"a.png\">", "back"}, {"x::y", "z"}, "guid-one"));
    // Cloze numbers 1 and 3 in the shown field (1 twice); the c2 in Extra is not shown as a cloze.
    deck.add_note(make_note(cloze_type(), {"{{c1::a}} {{c3::b}} {{c1::c}} {{c0::zero}} {{cx::no}}", "{{c2::not shown}}"},
                            {}, "guid-two"));
    // 5000 equal bytes would shrink well, so finding this member stored shows that the format
    // decides, not the possible gain.
    fs::path png = file("a.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(5000, 'p'));
    fs::path svg = file("b.svg", "<svg>" + std::string(5000, ' ') + "</svg>");
    fs::path out = dir / "out.apkg";
    // The same path is given twice and must be packed once. Two different paths with one file name
    // are an error instead, see FailedWriteLeavesThePreviousPackage.
    write_package(deck, {png, svg, png}, out);

    auto p = open_package(out);
    vorn::test::expect_anki_shape(p);

    ASSERT_EQ(p.models.size(), 2u);
    const Json& two = p.model(1500000001);
    EXPECT_EQ(two.at("name"), "Two Ways");
    EXPECT_EQ(two.at("type"), 0);
    EXPECT_EQ(vorn::test::field_names(two), (std::vector<std::string>{"Front", "Back"}));
    ASSERT_EQ(two.at("tmpls").size(), 2u);
    EXPECT_EQ(two.at("tmpls")[1].at("name"), "Reverse");
    EXPECT_EQ(two.at("tmpls")[1].at("ord"), 1);
    EXPECT_EQ(two.at("tmpls")[1].at("qfmt"), "{{Back}}");
    EXPECT_EQ(two.at("css"), ".card {}");
    EXPECT_FALSE(two.contains("originalStockKind"));
    EXPECT_EQ(p.model(1500000002).at("type"), 1);

    EXPECT_EQ(p.decks.at("1234567890").at("name"), "Parent::Inbox");
    EXPECT_EQ(p.decks.at("1234567890").at("dyn"), 0);

    ASSERT_EQ(p.notes.size(), 2u);
    const auto& basic = p.note_by_guid("guid-one");
    EXPECT_EQ(basic.mid, 1500000001);
    EXPECT_EQ(basic.fields, (std::vector<std::string>{"<b>front</b> <img src=\"a.png\">", "back"}));
    // Tags are joined by spaces with one more at each end, so a search for a whole tag can match
    // it with its spaces. A note without tags gets an empty string, not a lone space.
    EXPECT_EQ(basic.tags, " x::y z ");
    // The checksum is the first 8 hex digits (32 bits) of the SHA-1 of the first field without its
    // HTML. An image leaves its file name with a space on each side, which after the space already
    // in the text makes two before a.png.
    EXPECT_EQ(basic.csum, static_cast<std::int64_t>(std::stoull(sha1_hex("front  a.png ").substr(0, 8), nullptr, 16)));
    EXPECT_EQ(p.note_by_guid("guid-two").tags, "");

    std::set<std::int64_t> basic_ords, cloze_ords;
    for (const auto& c : p.cards_of(basic.id)) basic_ords.insert(c.ord);
    for (const auto& c : p.cards_of(p.note_by_guid("guid-two").id)) cloze_ords.insert(c.ord);
    EXPECT_EQ(basic_ords, (std::set<std::int64_t>{0, 1}));
    // A card's ord is its cloze number less one: c1 gives 0 and c3 gives 2. The sets would hide a
    // doubled card, so the total of 4 below is needed too.
    EXPECT_EQ(cloze_ords, (std::set<std::int64_t>{0, 2}));
    EXPECT_EQ(p.cards.size(), 4u);
    for (const auto& c : p.cards) EXPECT_EQ(c.did, 1234567890);

    // One member per distinct media file, under its own name, bytes unchanged.
    EXPECT_EQ(p.media_map.size(), 2u);
    EXPECT_EQ(p.media.at("a.png"), read_file(png));
    EXPECT_EQ(p.media.at("b.svg"), read_file(svg));
    // Already compressed formats are stored, the rest deflated.
    EXPECT_EQ(p.methods.at(p.media_map.at("0").get<std::string>() == "a.png" ? "0" : "1"), ZIP_CM_STORE);
    // Media members are named by number and the map gives their file names. Looking up which
    // number holds the file keeps the check free of the order in which media are written.
    EXPECT_EQ(p.methods.at(p.media_map.at("0").get<std::string>() == "b.svg" ? "0" : "1"), ZIP_CM_DEFLATE);
    EXPECT_EQ(p.methods.at("collection.anki2"), ZIP_CM_DEFLATE);
}

TEST_F(PackageWriter, ImageOcclusionNoteTypeCarriesItsStockKind) {
    auto io = make_note_type(1500000003, "IO", {"Occlusion", "Image", "Header", "Back Extra", "Comments"},
                             {{"IO", "{{cloze:Occlusion}}", "{{cloze:Occlusion}}"}}, "", NoteTypeKind::cloze,
                             STOCK_KIND_IMAGE_OCCLUSION);
    Deck deck = make_deck(77, "D");
    deck.add_note(make_note(io, {"{{c2::image-occlusion:rect:left=0.1:oi=1}}<br>{{c5::image-occlusion:rect:left=0.2}}", "", "", "", ""},
                            {}, "g"));
    // Only group 0: no cloze asked, yet Anki still gives the note its first card.
    deck.add_note(make_note(io, {"{{c0::image-occlusion:rect:left=0.1}}", "", "", "", ""}, {}, "h"));
    fs::path out = dir / "io.apkg";
    write_package(deck, {}, out);
    auto p = open_package(out);
    vorn::test::expect_anki_shape(p);
    // Written as a number rather than through the constant, so a changed constant cannot pass
    // unnoticed.
    EXPECT_EQ(p.model(1500000003).at("originalStockKind"), 6);
    std::set<std::int64_t> ords;
    for (const auto& c : p.cards_of(p.note_by_guid("g").id)) ords.insert(c.ord);
    // c2 and c5 give ords 1 and 4; the gap between them is kept, not closed up.
    EXPECT_EQ(ords, (std::set<std::int64_t>{1, 4}));
    ASSERT_EQ(p.cards_of(p.note_by_guid("h").id).size(), 1u);
    EXPECT_EQ(p.cards_of(p.note_by_guid("h").id)[0].ord, 0);
    EXPECT_TRUE(p.media_map.empty());
}

TEST_F(PackageWriter, EmptyDeckStillMakesAPackage) {
    fs::path out = dir / "empty.apkg";
    write_package(make_deck(5, "Empty"), {}, out);
    auto p = open_package(out);
    vorn::test::expect_anki_shape(p);
    EXPECT_TRUE(p.notes.empty());
    // The deck is written even though no card refers to it.
    EXPECT_EQ(p.decks.at("5").at("name"), "Empty");
}

TEST_F(PackageWriter, RewritingMovesNoteTimeForwardAndKeepsIdentity) {
    Deck deck = make_deck(9, "D");
    deck.add_note(make_note(two_card_type(), {"f", "b"}, {}, "same-guid"));
    fs::path out = dir / "again.apkg";
    write_package(deck, {}, out);
    // Must be read before the next write replaces the file at the same path.
    auto first = open_package(out);
    write_package(deck, {}, out);  // at once, most likely within the same second
    auto second = open_package(out);
    EXPECT_EQ(second.notes.at(0).guid, first.notes.at(0).guid);
    EXPECT_EQ(second.notes.at(0).mid, first.notes.at(0).mid);
    // Strictly greater: Anki's import updates a note it already has only if the incoming one is
    // newer, and a time in whole seconds would tie for two writes in a row.
    EXPECT_GT(second.notes.at(0).mod, first.notes.at(0).mod);
}

TEST_F(PackageWriter, PackageFileHasOrdinaryPermissions) {
    fs::path out = dir / "perm.apkg";
    write_package(make_deck(5, "E"), {}, out);
    struct stat st {};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    // The mask can only be read by setting it, so it is put back at once. It belongs to the whole
    // process: a file made by another thread in between would escape it.
    mode_t mask = ::umask(0);
    ::umask(mask);
    // With a mask of 022 this expects 0644. A package left with the 0600 that mkstemp gives a
    // temporary file would fail here.
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST_F(PackageWriter, FailedWriteLeavesThePreviousPackage) {
    fs::path out = file("keep.apkg", "previous package bytes");
    // No notes, so only the media list can make the write fail.
    Deck deck = make_deck(9, "D");
    fs::path a1 = file("a.png", "one");
    // The second a.png needs a folder of its own, or it would overwrite the first.
    fs::create_directories(dir / "sub");
    fs::path a2 = dir / "sub" / "a.png";
    write_file_atomic(a2, "two");

    struct Case {
        const char* what;
        std::vector<fs::path> media;
        const char* kind;
    } cases[] = {
        {"missing media file", {dir / "missing.png"}, "FileNotFoundError"},
        {"two files with one name", {a1, a2}, "ValueError"},
    };
    for (const auto& c : cases) {
        try {
            write_package(deck, c.media, out);
            // Does not end the test, so the remaining case still runs.
            ADD_FAILURE() << c.what << ": no error";
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.what;
        }
        EXPECT_EQ(read_file(out), "previous package bytes") << c.what;
    }
    // No temporary file is left beside the package.
    size_t entries = 0;
    // Counts the top level only, so the a.png inside sub is not included. The cast to void keeps
    // the compiler quiet about the unused variable.
    for (const auto& e : fs::directory_iterator(dir)) (void)e, ++entries;
    EXPECT_EQ(entries, 3u);  // keep.apkg, a.png, sub, nothing else
}

TEST(PackageParts, RejectedShapes) {
    auto nt = two_card_type();
    // Each call breaks one rule: as many values as fields, a GUID that is not empty, field names
    // that are distinct and not empty, at least one template, a deck id other than 0, and a deck
    // name.
    EXPECT_THROW(make_note(nt, {"only one"}, {}, "g"), Error);
    EXPECT_THROW(make_note(nt, {"a", "b"}, {}, ""), Error);
    EXPECT_THROW(make_note_type(1, "x", {"A", "A"}, {{"t", "{{A}}", ""}}, "", NoteTypeKind::standard), Error);
    EXPECT_THROW(make_note_type(1, "x", {"A", ""}, {{"t", "{{A}}", ""}}, "", NoteTypeKind::standard), Error);
    EXPECT_THROW(make_note_type(1, "x", {"A"}, {}, "", NoteTypeKind::standard), Error);
    EXPECT_THROW(make_deck(0, "x"), Error);
    EXPECT_THROW(make_deck(3, ""), Error);

    // Two notes with one GUID, or one id for two different note types, cannot be written.
    auto dir = make_private_temp_dir("vorn-pkg-test-");
    Deck dup = make_deck(9, "D");
    dup.add_note(make_note(nt, {"a", "b"}, {}, "g"));
    // The text differs, so the GUID alone causes the refusal. add_note accepts the note; the clash
    // is found when the package is written.
    dup.add_note(make_note(nt, {"c", "d"}, {}, "g"));
    EXPECT_THROW(write_package(dup, {}, dir / "x.apkg"), Error);
    Deck clash = make_deck(9, "D");
    // Takes the id of the first type but differs in name and templates, so one model entry could
    // not serve both notes.
    auto other = make_note_type(nt->id, "Other", {"Front", "Back"}, {{"t", "{{Front}}", ""}}, "", NoteTypeKind::standard);
    clash.add_note(make_note(nt, {"a", "b"}, {}, "g1"));
    clash.add_note(make_note(other, {"a", "b"}, {}, "g2"));
    EXPECT_THROW(write_package(clash, {}, dir / "x.apkg"), Error);
    EXPECT_FALSE(fs::exists(dir / "x.apkg"));
    fs::remove_all(dir);
}

TEST(Guid, DeterministicInAnkisAlphabet) {
    // Chosen to collide if the parts were simply joined: three inputs would all become "abc", and
    // the next three the empty string. The first three differ only in the prefix or in the last
    // digit.
    std::vector<std::vector<std::string>> inputs{
        {"vorn", "0123456789abcdef"}, {"vorn-io", "0123456789abcdef"}, {"vorn", "0123456789abcdee"},
        {"ab", "c"}, {"a", "bc"}, {"abc"}, {}, {""}, {"", ""}, {"caf\u00e9", "\U0001F600"}};
    std::set<std::string> seen;
    for (const auto& in : inputs) {
        std::string g = guid_for(in);
        EXPECT_EQ(g, guid_for(in));
        EXPECT_FALSE(g.empty());
        // Ten digits are enough because 91^10 is about 3.9e19, above 2^64 at about 1.8e19; nine
        // would not be.
        EXPECT_LE(g.size(), 10u);  // 64 bits in base 91
        for (char c : g) EXPECT_NE(ALPHABET.find(c), std::string::npos) << g;
        seen.insert(g);
    }
    EXPECT_EQ(seen.size(), inputs.size());
}

TEST(ClozeNumbers, OnlyFieldsShownAsClozesCount) {
    // Text is a cloze through a second filter and inside a conditional section, Back Extra only on
    // the answer side; both must count. No template shows Hidden, so its c7 must not.
    auto nt = make_note_type(5, "C", {"Text", "Back Extra", "Hidden"},
                             {{"C", "{{#Text}}{{type:cloze:Text}}{{/Text}}", "{{cloze:Back Extra}}"}}, "", NoteTypeKind::cloze);
    auto n = make_note(nt, {"{{c2::x}}{{c12::y}}", "{{c1::z}}", "{{c7::w}}"}, {}, "g");
    // Merged over both fields and in ascending order, with c12 read as twelve and not as one.
    EXPECT_EQ(cloze_numbers(n), (std::vector<int>{1, 2, 12}));
    // A standard note type has no cloze numbers, even when its text holds cloze markup.
    EXPECT_TRUE(cloze_numbers(make_note(two_card_type(), {"{{c1::a}}", ""}, {}, "g")).empty());
}
