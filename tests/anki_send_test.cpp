// Sending a day's cards into a running Anki (the stand-in): what arrives, what a second send does,
// and that every failure is told and loses nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "support/anki_connect_stand_in.hpp"
#include "support/stub_server.hpp"
#include "support/temp_home.hpp"
#include "vorn/anki/export.hpp"
#include "vorn/anki/notetypes.hpp"
#include "vorn/anki/occlusion_note.hpp"
#include "vorn/anki/send.hpp"
#include "vorn/base/error.hpp"
#include "vorn/base/fsutil.hpp"
#include "vorn/cards/session.hpp"
#include "vorn/media/vips.hpp"

namespace fs = std::filesystem;
using namespace vorn;
using namespace vorn::anki;
using ::testing::HasSubstr;
using test::AnkiConnectStandIn;

namespace {

const std::vector<std::string> RESOURCES{"Source", "Core Radiology"};
const std::string DECK = "Tavrin Inbox::Cardiology";

void make_png(const fs::path& path, int shade) {
    media::ensure_vips();
    fs::create_directories(path.parent_path());
    vips::VImage img = vips::VImage::black(8, 6, vips::VImage::option()->set("bands", 3)) + shade;
    img.cast(VIPS_FORMAT_UCHAR).pngsave(path.c_str());
}

Card make_card(const std::string& id, CardKind kind, const std::string& text, const std::string& image = {}) {
    Card c;
    c.id = id;
    c.kind = kind;
    c.text = text;
    c.answer = kind == CardKind::basic ? "Answer of " + id : "";
    c.section_title = "Coronary arteries";
    c.extra = "Extra of " + id;
    c.created_at = *LocalDateTime::parse("2025-03-14T09:26:53");
    c.source.captured_at = c.created_at;
    c.source.document = "Netter.pdf";
    c.source.image = image;
    return c;
}

class Send : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = std::make_unique<test::TempHome>("vorn-send-test-", "app");
        day_ = std::make_unique<Session>("2025-03-14");
        options_.deck_name = DECK;
        options_.resource_fields = RESOURCES;
    }
    void TearDown() override {
        day_.reset();
        home_.reset();
    }

    const Session& day() const { return *day_; }

    // A day with one card of each kind: a cloze card and a basic card with a figure, a card whose
    // capture image goes into the resource field, and an image-occlusion card.
    void file_day() {
        make_png(day().dir() / "media/cloze.png", 10);
        make_png(day().dir() / "media/basic.png", 20);
        make_png(day().dir() / "media/basic-fig.png", 30);
        make_png(day().dir() / "media/io.png", 40);
        Card cloze = make_card("a000000000000001", CardKind::cloze, "The {{c1::LAD}} supplies the anterior wall.",
                               "media/cloze.png");
        cloze.tags = {"Heart Failure::Acute decompensation", "Cardio"};
        cloze.personal_notes = "mine";
        Card basic = make_card("a000000000000002", CardKind::basic, "Which artery supplies the SA node?", "media/basic.png");
        basic.media = {"media/basic-fig.png"};
        basic.extra += "<br><img src=\"basic-fig.png\">";
        Card text = make_card("a000000000000003", CardKind::basic, "What is the dominant coronary artery?");
        Card io = make_card("a000000000000004", CardKind::image_occlusion, "[image occlusion]", "media/io.png");
        io.mode = CaptureMode::image_occlusion;
        io.masks = {Mask::from_json(Json{{"label", "LAD"}, {"left", 0.1}, {"top", 0.2}, {"width", 0.3}, {"height", 0.05}}, 1),
                    Mask::from_json(Json{{"label", "RCA"}, {"left", 0.6}, {"top", 0.5}, {"width", 0.1}, {"height", 0.1}}, 2)};
        io.tags = {"Anatomy::Coronary arteries"};
        for (const Card& c : {cloze, basic, text, io}) day().add(c);
    }

    SendReport send(const AnkiConnectStandIn& anki, const std::string& key = {}) {
        AnkiConnect client(anki.url(), key);
        SendReport r = send_cards(client, day().load(), day().dir(), options_);
        record_note_ids(day(), r);
        return r;
    }

    static const CardSendResult& result_of(const SendReport& r, const std::string& id) {
        auto it = std::find_if(r.cards.begin(), r.cards.end(), [&](const CardSendResult& c) { return c.card_id == id; });
        if (it == r.cards.end()) throw std::runtime_error("no result for " + id);
        return *it;
    }

    Card stored(const std::string& id) const {
        for (const Card& c : day().load())
            if (c.id == id) return c;
        throw std::runtime_error("no card " + id);
    }

    std::unique_ptr<test::TempHome> home_;
    std::unique_ptr<Session> day_;
    SendOptions options_;
};

std::vector<std::string> values_of(const test::StandInNote& n) {
    std::vector<std::string> out;
    for (const auto& [name, v] : n.fields) out.push_back(v);
    return out;
}

}  // namespace

TEST_F(Send, ADayArrivesAsThePackageWouldCarryIt) {
    file_day();
    AnkiConnectStandIn anki;
    // The learner's Anki speaks German: its image occlusion note type is found by its kind.
    anki.add_occlusion_model("Bildverdeckung", {"Verdeckung", "Bild", "Kopfzeile", "Rückseite Extra", "Kommentare"});
    const std::string before = read_file(day().cards_path());

    SendReport r = send(anki);
    EXPECT_EQ(summary(r), "4 sent") << to_json(r).dump(1);
    EXPECT_TRUE(r.complete());
    EXPECT_EQ(r.deck, DECK);

    // Our note types, made in Anki with exactly the package's fields, templates and style sheet.
    for (const auto& ours : {cloze_model(RESOURCES), basic_model(RESOURCES)}) {
        auto m = anki.model(ours->name);
        ASSERT_TRUE(m) << ours->name;
        EXPECT_EQ(m->fields, ours->fields);
        EXPECT_EQ(m->css, ours->css);
        EXPECT_EQ(m->cloze, ours->kind == NoteTypeKind::cloze);
        ASSERT_EQ(m->templates.size(), ours->templates.size());
        EXPECT_EQ(m->templates[0]["name"], ours->templates[0].name);
        EXPECT_EQ(m->templates[0]["qfmt"], ours->templates[0].qfmt);
        EXPECT_EQ(m->templates[0]["afmt"], ours->templates[0].afmt);
    }
    EXPECT_THAT(anki.decks(), ::testing::Contains(DECK));

    // Every note: its fields as the package fills them, its tags as the package writes them, the deck.
    const std::vector<Card> cards = day().load();
    ASSERT_EQ(anki.notes().size(), 4u);
    for (const Card& card : cards) {
        ASSERT_TRUE(card.anki_note_id) << card.id;  // remembered in the day's file
        EXPECT_EQ(result_of(r, card.id).note_id, card.anki_note_id);
        auto note = anki.note(*card.anki_note_id);
        ASSERT_TRUE(note) << card.id;
        EXPECT_EQ(note->deck, DECK);
        EXPECT_EQ(note->tags, export_tags(card.tags));
        if (card.kind == CardKind::image_occlusion) {
            EXPECT_EQ(note->model, "Bildverdeckung");
            EXPECT_EQ(values_of(*note), io_field_values("vorn-" + card.id + ".png", card.masks, card.section_title, card.extra));
            EXPECT_THAT(note->field("Verdeckung"), HasSubstr("{{c2::image-occlusion:rect:left="));
        } else {
            auto type = card.kind == CardKind::cloze ? cloze_model(RESOURCES) : basic_model(RESOURCES);
            EXPECT_EQ(note->model, type->name);
            EXPECT_EQ(values_of(*note), note_values(card, *type, RESOURCES)) << card.id;
        }
    }
    EXPECT_THAT(anki.note(*stored("a000000000000001").anki_note_id)->tags,
                ::testing::ElementsAre("Heart_Failure::Acute_decompensation", "Cardio"));

    // The images, under the package's names, with their bytes.
    auto media = anki.media();
    EXPECT_EQ(media.size(), 4u);
    EXPECT_EQ(media["vorn-a000000000000001.png"], read_file(day().dir() / "media/cloze.png"));
    EXPECT_EQ(media["vorn-a000000000000002.png"], read_file(day().dir() / "media/basic.png"));
    EXPECT_EQ(media["basic-fig.png"], read_file(day().dir() / "media/basic-fig.png"));
    EXPECT_EQ(media["vorn-a000000000000004.png"], read_file(day().dir() / "media/io.png"));

    // A handful of requests for the whole day, not one per card.
    EXPECT_LE(r.requests, 9u);
    // Old lines stay as they were; each card's new version is appended.
    const std::string after = read_file(day().cards_path());
    EXPECT_TRUE(after.starts_with(before));
    EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 8);
}

TEST_F(Send, ImagesGoAsDataWhenAnkiCannotReadTheSessionFolder) {
    // An Anki in a sandbox cannot open the files it is pointed at: they go again as base64, in
    // requests of a bounded size.
    file_day();
    AnkiConnectStandIn::Options o;
    o.reads_paths = false;
    AnkiConnectStandIn anki(o);
    anki.add_occlusion_model();
    options_.media_batch_bytes = 1;  // each image in a request of its own
    SendReport r = send(anki);
    EXPECT_EQ(summary(r), "4 sent") << to_json(r).dump(1);
    for (const auto& c : r.cards) EXPECT_EQ(c.remark, "") << c.card_id;
    auto media = anki.media();
    ASSERT_EQ(media.size(), 4u);
    EXPECT_EQ(media["basic-fig.png"], read_file(day().dir() / "media/basic-fig.png"));
    const auto requests = anki.requests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "multi:storeMediaFile,storeMediaFile,storeMediaFile,storeMediaFile"), 1)
        << "one request pointing at the four files";
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "multi:storeMediaFile"), 4) << "then one image per request";

    // An image missing from the session folder: its card goes without it, as in the package.
    TearDown();
    SetUp();
    file_day();
    fs::remove(day().dir() / "media/basic-fig.png");
    AnkiConnectStandIn second;
    second.add_occlusion_model();
    r = send(second);
    EXPECT_EQ(summary(r), "4 sent");
    EXPECT_EQ(result_of(r, "a000000000000002").remark, "media/basic-fig.png is missing from the session folder");
    EXPECT_EQ(second.media().count("basic-fig.png"), 0u);
}

TEST_F(Send, SendingAgainUpdatesAndNeverDuplicates) {
    file_day();
    AnkiConnectStandIn anki;
    anki.add_occlusion_model();
    ASSERT_EQ(summary(send(anki)), "4 sent");

    // Unchanged cards: nothing is added or updated.
    SendReport again = send(anki);
    EXPECT_EQ(summary(again), "4 unchanged");
    EXPECT_EQ(anki.notes().size(), 4u);

    // An edit in the today's-cards window (a new version of the card, same id, note id kept).
    Card edited = stored("a000000000000002");
    edited.text = "Which artery supplies the sinoatrial node?";
    edited.tags = {"Cardio::Conduction"};
    day().update(edited);
    // The learner has that note open in Anki's browser: it is moved away first, or the update is lost.
    anki.select_in_browser({*edited.anki_note_id});

    const std::size_t requests_before = anki.requests().size();
    SendReport r = send(anki);
    EXPECT_EQ(summary(r), "1 updated, 3 unchanged") << to_json(r).dump(1);
    ASSERT_EQ(anki.notes().size(), 4u);
    auto note = anki.note(*edited.anki_note_id);
    EXPECT_EQ(note->field("Front"), "Which artery supplies the sinoatrial node?");
    EXPECT_EQ(note->tags, std::vector<std::string>{"Cardio::Conduction"});
    EXPECT_EQ(anki.browse_queries(), std::vector<std::string>{"nid:1"});
    const auto requests = anki.requests();
    for (std::size_t i = requests_before; i < requests.size(); ++i)
        EXPECT_THAT(requests[i], ::testing::Not(HasSubstr("addNote"))) << "no note added on a resend";

    // A card deleted in Tavrin stays in Anki with its reviews; a note deleted in Anki is not brought back.
    Card deleted = stored("a000000000000001");
    deleted.accepted = false;
    day().update(deleted);
    anki.delete_note(*stored("a000000000000003").anki_note_id);
    r = send(anki);
    EXPECT_EQ(summary(r), "2 unchanged, 1 kept in Anki, 1 deleted in Anki");
    EXPECT_TRUE(anki.note(*deleted.anki_note_id));
    EXPECT_EQ(anki.notes().size(), 3u);
    EXPECT_TRUE(r.complete());
}

TEST_F(Send, AnEditMadeWhileSendingIsKept) {
    file_day();
    AnkiConnectStandIn anki;
    anki.add_occlusion_model();
    AnkiConnect client(anki.url());
    SendReport r = send_cards(client, day().load(), day().dir(), options_);
    // The learner saves an edit before the note ids are written down.
    Card edited = stored("a000000000000003");
    edited.text = "Which coronary artery is dominant in most people?";
    day().update(edited);
    EXPECT_EQ(record_note_ids(day(), r), 4u);
    EXPECT_EQ(stored("a000000000000003").text, edited.text);
    EXPECT_TRUE(stored("a000000000000003").anki_note_id);
    EXPECT_EQ(record_note_ids(day(), r), 0u);  // written once
}

TEST_F(Send, AnkiDownOrTheKeyMissingChangesNothing) {
    file_day();
    const std::string before = read_file(day().cards_path());
    AnkiConnect down("http://127.0.0.1:" + std::to_string(test::closed_port()));
    try {
        send_cards(down, day().load(), day().dir(), options_);
        ADD_FAILURE() << "sent without Anki";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ANKI_UNREACHABLE);
        EXPECT_THAT(e.message(), HasSubstr("2055492159"));
    }

    AnkiConnectStandIn::Options o;
    o.api_key = "s3cret";
    AnkiConnectStandIn locked(o);
    try {
        send(locked);
        ADD_FAILURE() << "sent without the key";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ANKI_KEY_REFUSED);
    }
    EXPECT_TRUE(locked.notes().empty());
    EXPECT_EQ(locked.model_names(), std::vector<std::string>{});
    EXPECT_EQ(read_file(day().cards_path()), before);

    // With the key the same day goes through.
    locked.add_occlusion_model();
    EXPECT_EQ(summary(send(locked, "s3cret")), "4 sent");
}

TEST_F(Send, RefusalsCarryAnkisReasonAndCostNoOtherCard) {
    // Both forms of addNotes: current add-ons drop the whole batch for one failure, older ones
    // leave null in its place; with or without the detailed check.
    struct Case {
        bool rolls_back, detail;
        std::string why_duplicate;
    };
    for (const Case& c : {Case{true, true, "cannot create note because it is a duplicate"},
                          Case{false, false, "Anki would not add it"}}) {
        TearDown();
        SetUp();
        AnkiConnectStandIn::Options o;
        o.add_notes_rolls_back = c.rolls_back;
        o.has_error_detail = c.detail;
        AnkiConnectStandIn anki(o);
        // The collection already holds a note with the first card's text.
        const auto ours = cloze_model(RESOURCES);
        anki.add_model(ours->name, ours->fields, true);
        anki.add_note(ours->name, "Default", {"The {{c1::LAD}} <b>supplies</b> the anterior wall."});
        day().add(make_card("b000000000000001", CardKind::cloze, "The {{c1::LAD}} supplies the anterior wall."));
        day().add(make_card("b000000000000002", CardKind::cloze, "The {{c1::RCA}} supplies the SA node."));
        day().add(make_card("b000000000000003", CardKind::cloze, "<br> "));  // nothing but markup
        day().add(make_card("b000000000000004", CardKind::cloze, "No cloze in this sentence."));

        SendReport r = send(anki);
        const std::string label = c.rolls_back ? "current" : "old";
        EXPECT_EQ(summary(r), "1 sent, 3 refused") << label << to_json(r).dump(1);
        EXPECT_EQ(result_of(r, "b000000000000002").status, SendStatus::sent) << label;
        EXPECT_THAT(result_of(r, "b000000000000001").reason, HasSubstr(c.why_duplicate)) << label;
        if (c.detail) {
            EXPECT_EQ(result_of(r, "b000000000000003").reason, "cannot create note because it is empty");
            EXPECT_EQ(result_of(r, "b000000000000004").reason, "cannot create note for unknown reason");
        }
        EXPECT_EQ(anki.notes().size(), 2u) << label;
        // Refused cards stay in the day, without a note id, ready for the package or a later send.
        EXPECT_FALSE(stored("b000000000000001").anki_note_id) << label;
        EXPECT_TRUE(stored("b000000000000002").anki_note_id) << label;
        EXPECT_FALSE(r.complete());
    }
}

TEST_F(Send, TwoCardsOfOneTextInOneBatchAddOneNote) {
    // Each passes the check against the collection; Anki refuses the second when the batch is
    // added, and a current add-on then drops the whole batch: each card still gets its own answer.
    AnkiConnectStandIn anki;
    day().add(make_card("c000000000000001", CardKind::basic, "Same question?"));
    day().add(make_card("c000000000000002", CardKind::basic, "Same question?"));
    day().add(make_card("c000000000000003", CardKind::basic, "Another question?"));
    SendReport r = send(anki);
    EXPECT_EQ(summary(r), "2 sent, 1 refused") << to_json(r).dump(1);
    EXPECT_EQ(result_of(r, "c000000000000002").reason, "cannot create note because it is a duplicate");
    EXPECT_EQ(anki.notes().size(), 2u);
}

TEST_F(Send, ANoteTypeMissingAFieldRefusesItsCardsOnly) {
    file_day();
    AnkiConnectStandIn anki;
    anki.add_occlusion_model();
    // The learner's "Tavrin Cloze" was made before "Core Radiology" was a resource field.
    auto old_fields = cloze_model({"Source"})->fields;
    anki.add_model("Tavrin Cloze", old_fields, true);

    SendReport r = send(anki);
    EXPECT_EQ(summary(r), "3 sent, 1 refused") << to_json(r).dump(1);
    const auto& refused = result_of(r, "a000000000000001");
    EXPECT_EQ(refused.status, SendStatus::refused);
    EXPECT_THAT(refused.reason, HasSubstr("Anki's note type \"Tavrin Cloze\" has no field \"Core Radiology\""));
    EXPECT_EQ(anki.model("Tavrin Cloze")->fields, old_fields);  // the learner's note type is left alone
    EXPECT_FALSE(stored("a000000000000001").anki_note_id);
}

TEST_F(Send, OcclusionCardsWaitForThePackageWhenAnkiHasNoSuchNoteType) {
    for (bool by_id : {true, false}) {
        TearDown();
        SetUp();
        file_day();
        AnkiConnectStandIn::Options o;
        o.has_models_by_id = by_id;
        AnkiConnectStandIn anki(o);
        if (!by_id) anki.add_occlusion_model();  // there, but this add-on cannot tell
        anki.add_model("Image Occlusion Enhanced", {"ID", "Header", "Image"}, false);  // a look-alike of another kind
        SendReport r = send(anki);
        EXPECT_EQ(summary(r), "3 sent, 1 left for the package") << by_id;
        EXPECT_THAT(result_of(r, "a000000000000004").reason,
                    HasSubstr(by_id ? "Anki has no image occlusion note type" : "update the add-on"));
        EXPECT_FALSE(stored("a000000000000004").anki_note_id);
        for (const auto& n : anki.notes()) EXPECT_NE(n.model, "Image Occlusion Enhanced");
        // The other cards are in Anki now: a second send leaves them alone.
        EXPECT_EQ(summary(send(anki)), "3 unchanged, 1 left for the package") << by_id;
    }
}

TEST_F(Send, ARunCutOffPartWayLosesNothingAndAddsNothingTwice) {
    file_day();
    AnkiConnectStandIn anki;
    anki.add_occlusion_model();
    anki.cut_replies_to("addNotes");
    SendReport r = send(anki);
    EXPECT_THAT(r.stopped, HasSubstr(ANKI_REPLY_ERROR));
    EXPECT_EQ(r.count(SendStatus::not_sent), 4u);
    for (const Card& c : day().load()) EXPECT_FALSE(c.anki_note_id);

    // Anki added the notes before the reply was lost. Sending again adds no second note: Anki
    // refuses the text cards as duplicates, and the occlusion card (whose first field may repeat)
    // finds its note by its image and takes it as its own.
    anki.cut_replies_to("");
    r = send(anki);
    EXPECT_EQ(anki.notes().size(), 4u);
    EXPECT_EQ(summary(r), "1 unchanged, 3 refused") << to_json(r).dump(1);
    EXPECT_EQ(result_of(r, "a000000000000001").reason, "cannot create note because it is a duplicate");
    auto io = stored("a000000000000004");
    ASSERT_TRUE(io.anki_note_id);
    EXPECT_EQ(anki.note(*io.anki_note_id)->model, "Image Occlusion");
}
