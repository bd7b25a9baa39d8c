// The card records: ids, drafts to cards, citations, the card line, validation and schemas.
#include <gtest/gtest.h>

#include "vorn/base/crypto.hpp"
#include "vorn/cards/schema.hpp"

using namespace vorn;

namespace {

// Pins down the card records from three sides: how ids, tags and citations are derived, how a card
// is written to a line and read back, and what the parsers and schemas for model answers accept.
// Most tests parse or build a record and compare it whole or field by field. Tests of bad input
// mostly go through validation_message, which runs a callable, expects a ValidationError and
// returns its text so the caller can look for the name of the failing field.
std::string validation_message(const std::function<void()>& f) {
    try {
        f();
    } catch (const ValidationError& e) {
        EXPECT_EQ(e.kind(), "ValidationError");
        return e.what();
    }
    // Reached only when nothing was thrown. The empty text returned next also makes a caller's
    // search for a field name fail, while an exception of another type passes through to the test
    // runner.
    ADD_FAILURE() << "no validation error";
    return {};
}

// Builds a cloze draft with a confidence inside the accepted 0 to 1 range, so tests need to give
// only what they look at.
CardDraft draft(std::string title, std::string text, std::vector<std::string> tags = {}) {
    CardDraft d;
    d.kind = CardKind::cloze;
    d.section_title = std::move(title);
    d.text = std::move(text);
    d.tags = std::move(tags);
    d.confidence = 0.9;
    return d;
}

}  // namespace

TEST(CardId, HashesTitleTextAndTimeWithUnitSeparators) {
    LocalDateTime whole{2025, 3, 14, 9, 26, 53, 0};
    // new_id takes the text first and the title second, but the title is hashed first: "B", "A"
    // gives A, separator, B, separator, time. The literals are split because a hex escape takes as
    // many hex digits as follow, so "\x1fB" would be read as one escape. The id is the first 16 of
    // SHA-1's 40 hex digits.
    EXPECT_EQ(Card::new_id("B", "A", whole), sha1_hex("A\x1f" "B\x1f" "2025-03-14T09:26:53").substr(0, 16));
    LocalDateTime frac{2025, 3, 14, 9, 26, 53, 5};
    // A nonzero microsecond part is written as six digits, so 5 becomes ".000005", while zero
    // drops the fraction altogether. Changing either form would change the ids.
    EXPECT_EQ(Card::new_id("B", "A", frac), sha1_hex("A\x1f" "B\x1f" "2025-03-14T09:26:53.000005").substr(0, 16));
    EXPECT_EQ(Card::new_id("B", "A", frac).size(), 16u);
}

TEST(FromDraft, MergesTagsExtraFirstAndCopiesSource) {
    SourceRef src;
    src.document = "book.pdf";
    Card c = Card::from_draft(draft("T", "X {{c1::y}}", {"y", "z", "x"}), src, CaptureMode::missed_question, "why?",
                              {"x", "y"});
    // The extra tags x, y come first; of the draft's y, z, x only z is new, so the result is x, y,
    // z.
    EXPECT_EQ(c.tags, (std::vector<std::string>{"x", "y", "z"}));
    EXPECT_EQ(c.mode, CaptureMode::missed_question);
    EXPECT_EQ(c.hint, "why?");
    // The id can be computed again from the stored text, title and created_at, so it must be made
    // with the same time that the card keeps.
    EXPECT_EQ(c.id, Card::new_id("X {{c1::y}}", "T", c.created_at));
    EXPECT_TRUE(c.accepted);
    src.document = "changed";
    // The card owns its source: changing the caller's record afterwards does not reach it.
    EXPECT_EQ(c.source.document, "book.pdf");

    // Duplicates inside the draft's own list are dropped too, keeping the first of each. Without
    // further arguments the mode is textbook.
    Card d = Card::from_draft(draft("T", "t", {"a", "b", "a"}), SourceRef{});
    EXPECT_EQ(d.tags, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(d.mode, CaptureMode::textbook);
}

TEST(Citation, PartsInOrder) {
    SourceRef s;
    s.captured_at = {2025, 3, 14, 9, 26, 53, 12};
    // Empty parts leave no separator behind, and the time stops at the minute: 53 seconds and 12
    // microseconds are cut.
    EXPECT_EQ(s.citation(), "2025-03-14 09:26");
    s.document = "Book.pdf";
    s.page_index = 14;
    s.page_label = "xii";
    // With both a label and an index set, the printed label wins and the index is not shown.
    EXPECT_EQ(s.citation(), "Book.pdf \u00b7 p. xii \u00b7 2025-03-14 09:26");
    s.page_label.reset();
    s.url = "https://example.org/a";
    // Without a label the index is printed as it is, 14 as "page 14", with no shift by one. The
    // address comes after the page and before the time.
    EXPECT_EQ(s.citation(), "Book.pdf \u00b7 page 14 \u00b7 https://example.org/a \u00b7 2025-03-14 09:26");
    // Index 0 and an empty label both count as no page, so neither "page 0" nor an empty "p."
    // appears.
    s.page_index = 0;
    s.page_label = "";
    EXPECT_EQ(s.citation(), "Book.pdf \u00b7 https://example.org/a \u00b7 2025-03-14 09:26");
}

TEST(CardJson, RoundTripsAndWritesEveryFieldInOrder) {
    Card c;
    c.id = "0123456789abcdef";
    c.kind = CardKind::basic;
    // Mixes characters that JSON must escape with ones that may stay as they are. The line
    // separator U+2028 is written raw, unlike the newline.
    c.text = "Quote \" backslash \\ tab \t line\n sep\u2028 \u00e9l\u00e8ve \U0001F9E0";
    c.answer = "A";
    c.created_at = {2025, 3, 14, 9, 26, 53, 0};
    c.source.captured_at = {2025, 3, 14, 9, 26, 0, 5};
    std::string line = c.to_json();
    // A card must fit on one line, so the newline in its text has to come out as an escape.
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_NE(line.find("\u00e9l\u00e8ve"), std::string::npos);  // written as itself
    // Comparing the full text fixes member order and the form of unset values: page_index and
    // page_label are written as null, and empty strings and lists are written out rather than left
    // out.
    EXPECT_EQ(line,
              "{\"id\":\"0123456789abcdef\",\"kind\":\"basic\",\"section_title\":\"\",\"text\":\"Quote \\\" backslash "
              "\\\\ tab \\t line\\n sep\u2028 \u00e9l\u00e8ve \U0001F9E0\",\"answer\":\"A\",\"extra\":\"\","
              "\"personal_notes\":\"\",\"tags\":[],\"mode\":\"textbook\",\"source\":{\"app\":\"\",\"document\":\"\","
              "\"page_index\":null,\"page_label\":null,\"url\":\"\",\"breadcrumb\":\"\",\"captured_at\":"
              "\"2025-03-14T09:26:00.000005\",\"image\":\"\",\"resource_field\":\"\"},\"hint\":\"\",\"media\":[],"
              "\"masks\":[],\"created_at\":\"2025-03-14T09:26:53\",\"accepted\":true}");
    EXPECT_EQ(Card::from_json(line), c);

    // The second round trip fills the members that were empty or unset above, and turns accepted
    // off so that it differs from its default.
    c.source.page_index = 3;
    c.source.page_label = "iii";
    c.tags = {"A::B", "c"};
    c.media = {"media/x-fig1.png"};
    c.masks = {Mask::from_json(Json{{"label", "LAD"}, {"left", 0.1}, {"top", 0.2}, {"width", 0.05}, {"height", 0.04}, {"group", 1}}, 1)};
    c.accepted = false;
    EXPECT_EQ(Card::from_json(c.to_json()), c);
}

TEST(CardJson, DefaultsForMissingMembersAndUnknownMembersIgnored) {
    // Only id, kind and text are given besides two members the record does not know. Those are
    // skipped, so a line with extra members still loads.
    Card c = Card::from_json(R"({"id":"abc","kind":"cloze","text":"t","image_data":"data:...","future":1})");
    EXPECT_EQ(c.answer, "");
    EXPECT_TRUE(c.accepted);
    EXPECT_EQ(c.source.document, "");
    // A missing page stays unset rather than becoming 0.
    EXPECT_FALSE(c.source.page_index.has_value());
    EXPECT_EQ(c.mode, CaptureMode::textbook);
}

TEST(CardJson, TheAnkiNoteIdIsWrittenOnlyOnceSet) {
    // Lines of cards never sent, old ones included, read without a note id and are written as before.
    const std::string old_line = Card::from_json(R"({"id":"abc","kind":"cloze","text":"t"})").to_json();
    Card c = Card::from_json(old_line);
    EXPECT_FALSE(c.anki_note_id.has_value());
    EXPECT_EQ(old_line.find("anki_note_id"), std::string::npos);
    // Reading an old line and writing it again gives the same text, so rewriting such cards does
    // not alter them.
    EXPECT_EQ(c.to_json(), old_line);
    // An explicit null means the same as a missing member.
    EXPECT_FALSE(Card::from_json(R"({"id":"abc","kind":"cloze","text":"t","anki_note_id":null})").anki_note_id);

    // Once sent, the note id follows "accepted" and reads back.
    c.anki_note_id = 1700000000123;
    const std::string line = c.to_json();
    // The id has 13 digits, more than 32 bits can hold, and must come back exactly.
    EXPECT_TRUE(line.ends_with(R"("accepted":true,"anki_note_id":1700000000123})")) << line;
    EXPECT_EQ(Card::from_json(line), c);

    // A card waiting for review carries the mark last, only while it waits.
    EXPECT_EQ(old_line.find("awaiting_review"), std::string::npos);
    EXPECT_FALSE(c.awaiting_review);
    // Starts from the line without a note id, so the waiting mark comes directly after "accepted".
    Card waiting = Card::from_json(old_line);
    waiting.accepted = false;
    waiting.awaiting_review = true;
    const std::string waiting_line = waiting.to_json();
    EXPECT_TRUE(waiting_line.ends_with(R"("accepted":false,"awaiting_review":true})")) << waiting_line;
    EXPECT_EQ(Card::from_json(waiting_line), waiting);
}

// Each case breaks one member of an otherwise valid card. The expected name includes its quotes,
// so 'id' cannot be satisfied by a message about 'anki_note_id'. Nested members are joined by dots
// and list positions count from 0: in ["x",2] the bad element is 'tags.1'.
TEST(CardJson, FailuresNameTheField) {
    struct Case {
        const char* json;
        const char* field;
    } cases[] = {
        {R"({"kind":"cloze","text":"t"})", "'id'"},
        {R"({"id":"a","kind":"essay","text":"t"})", "'kind'"},
        {R"({"id":"a","kind":"cloze"})", "'text'"},
        {R"({"id":"a","kind":"cloze","text":"t","mode":"lecture"})", "'mode'"},
        {R"({"id":"a","kind":"cloze","text":"t","source":{"page_index":"3"}})", "'source.page_index'"},
        {R"({"id":"a","kind":"cloze","text":"t","masks":[1]})", "'masks.0'"},
        {R"({"id":"a","kind":"cloze","text":"t","created_at":"soon"})", "'created_at'"},
        {R"({"id":"a","kind":"cloze","text":"t","accepted":"yes"})", "'accepted'"},
        {R"({"id":"a","kind":"cloze","text":"t","tags":["x",2]})", "'tags.1'"},
        {R"({"id":"a","kind":"cloze","text":"t","anki_note_id":"1700000000000"})", "'anki_note_id'"},
        {R"({"id":"a","kind":"cloze","text":"t","anki_note_id":-5})", "'anki_note_id'"},
        {R"({"id":"a","kind":"cloze","text":"t","anki_note_id":1.5})", "'anki_note_id'"},
        {R"({"id":"a","kind":"cloze","text":"t","awaiting_review":"yes"})", "'awaiting_review'"},
    };
    for (const auto& c : cases) {
        std::string msg = validation_message([&] { Card::from_json(c.json); });
        EXPECT_NE(msg.find(c.field), std::string::npos) << c.json << " -> " << msg;
    }
    // Two failures that have no field to name: valid JSON that is not an object, and text that is
    // not JSON at all.
    EXPECT_NE(validation_message([] { Card::from_json("[1]"); }).find("object"), std::string::npos);
    EXPECT_NE(validation_message([] { Card::from_json("{"); }).find("JSON"), std::string::npos);
}

TEST(ModelAnswers, ConfidenceBoundsAreInclusive) {
    // The argument is pasted in as raw JSON, so a caller can pass a number or, with its own
    // quotes, a string.
    auto answer = [](const std::string& conf) {
        return R"({"cards":[{"kind":"cloze","section_title":"S","text":"{{c1::x}}","confidence":)" + conf +
               R"(}],"source_summary":"s","hint_addressed":true})";
    };
    // The whole number 1 is accepted where a fraction is also allowed, and both ends of the range
    // are valid.
    EXPECT_EQ(GenerationSlim::from_json(answer("1")).cards[0].confidence, 1.0);
    EXPECT_EQ(GenerationSlim::from_json(answer("0")).cards[0].confidence, 0.0);
    // The full form does not insist on a rationale; a missing one reads as empty.
    EXPECT_EQ(Generation::from_json(answer("0.5")).cards[0].rationale, "");
    for (const char* bad : {"1.01", "-0.1"}) {
        std::string msg = validation_message([&] { GenerationSlim::from_json(answer(bad)); });
        EXPECT_NE(msg.find("'cards.0.confidence'"), std::string::npos) << msg;
    }
    EXPECT_NE(validation_message([&] { Generation::from_json(answer("\"high\"")); }).find("confidence"),
              std::string::npos);
}

TEST(ModelAnswers, RequiredMembersAndKinds) {
    // An empty card list is valid here, so the missing summary is what fails.
    EXPECT_NE(validation_message([] { Generation::from_json(R"({"cards":[],"hint_addressed":true})"); })
                  .find("'source_summary'"),
              std::string::npos);
    EXPECT_NE(validation_message([] {
                  Generation::from_json(
                      R"({"cards":[{"kind":"essay","section_title":"","text":"t","confidence":1}],"source_summary":"","hint_addressed":false})");
              }).find("'cards.0.kind'"),
              std::string::npos);
    // Card indexes must be whole numbers, so 0.5 is refused. The path reaches through two lists:
    // first figure, first index.
    EXPECT_NE(validation_message([] {
                  Generation::from_json(
                      R"({"cards":[],"source_summary":"","hint_addressed":false,"figures":[{"label":"x","box":[0,0,1,1],"for_cards":[0.5]}]})");
              }).find("'figures.0.for_cards.0'"),
              std::string::npos);
    // back_extra may be missing and reads as empty, whereas a label without its box is refused
    // below.
    FigureLabels f = FigureLabels::from_json(R"({"labels":[{"text":"LAD","box":[0.1,0.2,0.3,0.4]}],"header":"H"})");
    EXPECT_EQ(f.labels.at(0).text, "LAD");
    EXPECT_EQ(f.back_extra, "");
    EXPECT_THROW(FigureLabels::from_json(R"({"labels":[{"text":"x"}],"header":"H"})"), ValidationError);
}

TEST(ModelAnswers, WideningKeepsCardsAndFigures) {
    // Members left out on purpose, such as the first card's answer and the second card's tags,
    // show that the short form accepts partial cards.
    GenerationSlim s = GenerationSlim::from_json(
        R"({"cards":[{"kind":"cloze","section_title":"A","text":"{{c1::a}}","confidence":0.8,"tags":["t"]},
                     {"kind":"basic","section_title":"B","text":"Q?","answer":"A","confidence":1}],
            "source_summary":"sum","hint_addressed":false,
            "figures":[{"label":"Fig","box":[0.1,0.1,0.5,0.5],"for_cards":[1]}]})");
    // Widening turns the short answer into the full record. The short form has no rationale, so it
    // comes out empty, and the other members carry over.
    Generation g = s.widen();
    // Fatal, since the checks below index both cards.
    ASSERT_EQ(g.cards.size(), 2u);
    EXPECT_EQ(g.cards[0].tags, (std::vector<std::string>{"t"}));
    EXPECT_EQ(g.cards[1].answer, "A");
    EXPECT_EQ(g.cards[1].rationale, "");
    EXPECT_EQ(g.figures, s.figures);
    EXPECT_EQ(g.source_summary, "sum");
    EXPECT_FALSE(g.hint_addressed);
}

namespace {
// Collects every "description" in a schema with the path of properties leading to it.
void collect_descriptions(const Json& s, const std::string& path, std::map<std::string, std::string>& out) {
    if (!s.is_object()) return;
    // The path is empty only at the root, which is filed under "." to keep the key readable.
    if (s.contains("description")) out[path.empty() ? "." : path] = s["description"];
    if (s.contains("properties"))
        for (const auto& [k, v] : s["properties"].items()) collect_descriptions(v, path + "/" + k, out);
    // Stepping into a list adds "[]", so a description on the list itself is at "/cards", one on
    // its elements at "/cards[]", and one on an element's member at "/cards[]/confidence".
    if (s.contains("items")) collect_descriptions(s["items"], path + "[]", out);
}
}  // namespace

TEST(Schemas, SlimGenerationCarriesExactlyItsDescriptions) {
    std::map<std::string, std::string> d;
    collect_descriptions(GenerationSlim::schema(), "", d);
    std::map<std::string, std::string> want{
        {"/cards[]", "Same as CardDraft minus rationale: fewer output tokens when latency matters."},
        {"/source_summary", "At most 12 words"},
        {"/figures[]",
         "A sub-region of the capture worth attaching to a card's Extra: a photo, radiograph, diagram, or table."},
        {"/figures[]/label", "Short caption, e.g. 'CT: nodular septal thickening'"},
        {"/figures[]/box", "[left, top, right, bottom] as fractions 0-1 of the capture, tight around the figure"},
        {"/figures[]/for_cards", "0-based indexes of the cards this figure supports"},
    };
    // Comparing whole maps fails on an added description as well as on a missing or changed one.
    EXPECT_EQ(d, want);
    const Json& conf = GenerationSlim::schema()["properties"]["cards"]["items"]["properties"]["confidence"];
    EXPECT_EQ(conf["type"], "number");
    // The same inclusive bounds that from_json enforces on a model answer; change the two
    // together.
    EXPECT_EQ(conf["minimum"], 0);
    EXPECT_EQ(conf["maximum"], 1);
    // figures is not listed, in line with the parser, which accepts answers without it.
    EXPECT_EQ(GenerationSlim::schema()["required"], Json::array({"cards", "source_summary", "hint_addressed"}));
    EXPECT_EQ(GenerationSlim::schema()["properties"]["cards"]["items"]["required"],
              Json::array({"kind", "section_title", "text", "confidence"}));
    EXPECT_EQ(GenerationSlim::schema()["properties"]["cards"]["items"]["properties"]["kind"]["enum"],
              Json::array({"cloze", "basic", "image_occlusion"}));
}

TEST(Schemas, FullRecordsCarryTheirFieldDescriptions) {
    std::map<std::string, std::string> d;
    collect_descriptions(Generation::schema(), "", d);
    EXPECT_EQ(d["/cards[]"], "What the model returns for one card. HTML allowed in text/extra.");
    EXPECT_EQ(d["/cards[]/rationale"], "One line: why this fact and this card type");
    EXPECT_EQ(d["/source_summary"], "One sentence: what the capture shows");
    EXPECT_EQ(d["/figures"], "Figures in the capture worth attaching; empty if none");
    // Looked up with count because operator[] would insert an empty entry and hide whether the
    // description exists.
    EXPECT_EQ(d.count("/cards[]/kind"), 0u);
    EXPECT_EQ(d.count("/cards"), 0u);
    std::map<std::string, std::string> l;
    collect_descriptions(FigureLabels::schema(), "", l);
    // The size is taken before the map is indexed below, since indexing a missing path would add
    // an entry.
    EXPECT_EQ(l.size(), 5u);
    EXPECT_EQ(l["/labels[]/box"], "[left, top, right, bottom] as fractions 0-1, tight around the text only");
    EXPECT_EQ(FigureLabels::schema()["required"], Json::array({"labels", "header"}));
}
