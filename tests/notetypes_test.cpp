// The cloze, basic and image occlusion note types, and the occlusion note format.
#include <gtest/gtest.h>

#include <algorithm>

#include "vorn/anki/notetypes.hpp"
#include "vorn/anki/occlusion_note.hpp"
#include "vorn/base/error.hpp"
#include "vorn/base/json.hpp"

using namespace vorn;

namespace {

const std::vector<std::string> DEFAULT_RESOURCES{"Source"};

// Anki shows such a conditional block only when the field has content, so a note without a section
// title gets no empty div.
const std::string SECTION = "{{#Section Title}}<div class=\"section_title\">{{Section Title}}</div>{{/Section Title}}";
// The blocks are joined by line breaks, with none after the last. Source stands where the resource
// fields go: after Personal Notes and Missed Questions, before Additional Resources.
const std::string DEFAULT_HINTS =
    "{{#Personal Notes}}<details class=\"hint\" open><summary>Personal Notes</summary><div>{{Personal Notes}}</div></details>{{/Personal Notes}}\n"
    "{{#Missed Questions}}<details class=\"hint\"><summary>Missed Questions</summary><div>{{Missed Questions}}</div></details>{{/Missed Questions}}\n"
    "{{#Source}}<details class=\"hint\" open><summary>Source</summary><div>{{Source}}</div></details>{{/Source}}\n"
    "{{#Additional Resources}}<details class=\"hint\" open><summary>Additional Resources</summary><div>{{Additional Resources}}</div></details>{{/Additional Resources}}";

}  // namespace

TEST(StableId, ExamplesAndRange) {
    // The results are pinned to known numbers, because an id that changed would make Anki treat
    // the note type as a different one.
    EXPECT_EQ(_stable_id({"abc"}), 2117486342);
    EXPECT_EQ(_stable_id({"a", "b"}), 1637444380);
    // The bounds are 2^30 and 2^31 - 1, so an id is positive and fits a signed 32-bit integer. The
    // 500 seeds sample this range; they do not prove it.
    for (int i = 0; i < 500; ++i) {
        auto id = _stable_id({"seed", std::to_string(i)});
        EXPECT_GE(id, 1073741824);
        EXPECT_LE(id, 2147483647);
    }
}

TEST(NoteTypes, ClozeTypeWithDefaultResources) {
    auto m = cloze_model(DEFAULT_RESOURCES);
    EXPECT_EQ(m->name, "Tavrin Cloze");
    EXPECT_EQ(m->kind, anki::NoteTypeKind::cloze);
    EXPECT_EQ(m->fields, (std::vector<std::string>{"Text", "Extra", "Personal Notes", "Missed Questions", "Source",
                                                    "Additional Resources", "Section Title"}));
    // SHA-1 of "vorn-cloze-v1" and the seven field names, computed independently.
    EXPECT_EQ(m->id, 1932055333);
    ASSERT_EQ(m->templates.size(), 1u);
    EXPECT_EQ(m->templates[0].name, "Cloze");
    // The back begins with the whole front, so the section title and the text are shown again
    // above the answer rule.
    const std::string front = SECTION + "\n<div class=\"clozefield\">{{cloze:Text}}</div>";
    EXPECT_EQ(m->templates[0].qfmt, front);
    EXPECT_EQ(m->templates[0].afmt,
              front + "\n<hr id=\"answer\">\n{{#Extra}}<div id=\"extra\">{{Extra}}</div>{{/Extra}}\n" + DEFAULT_HINTS);
    EXPECT_EQ(m->css, CSS);
}

TEST(NoteTypes, BasicTypeWithDefaultResources) {
    auto m = basic_model(DEFAULT_RESOURCES);
    EXPECT_EQ(m->name, "Tavrin Basic");
    EXPECT_EQ(m->kind, anki::NoteTypeKind::standard);
    EXPECT_EQ(m->fields, (std::vector<std::string>{"Front", "Back", "Extra", "Personal Notes", "Missed Questions",
                                                    "Source", "Additional Resources", "Section Title"}));
    // The id is recomputed from a version text and the field names in order; the note type's name
    // is not part of it.
    EXPECT_EQ(m->id, _stable_id({"vorn-basic-v1", "Front", "Back", "Extra", "Personal Notes", "Missed Questions",
                                 "Source", "Additional Resources", "Section Title"}));
    ASSERT_EQ(m->templates.size(), 1u);
    EXPECT_EQ(m->templates[0].name, "Card 1");
    const std::string front = SECTION + "\n<div class=\"clozefield\">{{Front}}</div>";
    EXPECT_EQ(m->templates[0].qfmt, front);
    EXPECT_EQ(m->templates[0].afmt, front +
                                        "\n<hr id=\"answer\">\n<div class=\"answer\">{{Back}}</div>\n"
                                        "{{#Extra}}<div id=\"extra\">{{Extra}}</div>{{/Extra}}\n" +
                                        DEFAULT_HINTS);
}

TEST(NoteTypes, IdentifiersFollowTheFieldLayout) {
    std::vector<std::string> ab{"Book A", "Book B"}, ba{"Book B", "Book A"}, ac{"Book A", "Book C"};
    EXPECT_EQ(cloze_model(ab)->id, cloze_model(ab)->id);
    EXPECT_EQ(basic_model(ab)->id, basic_model(ab)->id);
    EXPECT_EQ(cloze_model(ab, "Other name")->id, cloze_model(ab)->id);
    // One list has the same fields in another order and the other has one field replaced. Both
    // must change the id, since Anki finds a note type by its id and stores a note's values by
    // field position.
    for (const auto& changed : {ba, ac}) {
        EXPECT_NE(cloze_model(changed)->id, cloze_model(ab)->id);
        EXPECT_NE(basic_model(changed)->id, basic_model(ab)->id);
    }
    EXPECT_NE(cloze_model(ab)->id, basic_model(ab)->id);
}

TEST(NoteTypes, NoResourceFields) {
    auto m = cloze_model({});
    EXPECT_EQ(m->fields, (std::vector<std::string>{"Text", "Extra", "Personal Notes", "Missed Questions",
                                                    "Additional Resources", "Section Title"}));
    const std::string& back = m->templates[0].afmt;
    // Two front lines, the rule, the extra line, then three blocks: six line breaks.
    EXPECT_EQ(std::count(back.begin(), back.end(), '\n'), 6);
    // With no resource block between them, Missed Questions and Additional Resources must be
    // joined by a single line break, not a blank line.
    EXPECT_NE(back.find("{{/Personal Notes}}\n{{#Missed Questions}}"), std::string::npos);
    EXPECT_NE(back.find("{{/Missed Questions}}\n{{#Additional Resources}}"), std::string::npos);
}

TEST(NoteTypes, HintBlocksEscapeOnlyTheSummary) {
    EXPECT_EQ(_hint_blocks(hint_fields(DEFAULT_RESOURCES)), DEFAULT_HINTS);
    // Field names inside the double braces stay raw, because Anki looks a field up by its exact
    // name. The summary is HTML text, so the ampersand, angle brackets and both kinds of quote are
    // escaped there.
    EXPECT_EQ(_hint_blocks({"Q&A", "<\"it's\">"}),
              "{{#Q&A}}<details class=\"hint\" open><summary>Q&amp;A</summary><div>{{Q&A}}</div></details>{{/Q&A}}\n"
              "{{#<\"it's\">}}<details class=\"hint\" open><summary>&lt;&quot;it&#x27;s&quot;&gt;</summary>"
              "<div>{{<\"it's\">}}</div></details>{{/<\"it's\">}}");
    // Only "Missed Questions" starts collapsed, resource fields included.
    std::string blocks = _hint_blocks(hint_fields({"Crack the Core", "Missed"}));
    // The opening tag {{#Missed Questions}} is 21 characters long, so the first collapsed block
    // must start right behind it. The resource named "Missed" shows that the full name is
    // compared.
    EXPECT_EQ(blocks.find("<details class=\"hint\">"), blocks.find("{{#Missed Questions}}") + 21);
    size_t closed = 0;
    for (size_t p = 0; (p = blocks.find("<details class=\"hint\">", p)) != std::string::npos; ++p) ++closed;
    EXPECT_EQ(closed, 1u);
}

TEST(NoteTypes, StyleSheetByteForByte) {
    // The sheet both starts and ends with a line break. In the two content rules the space after
    // the last hex escape matters: C++ takes as many hex digits as follow, so a digit or a letter
    // from a to f straight after it would be read as part of the escape.
    const std::string expected =
        "\n"
        ".card { font-family: Arial, Helvetica, sans-serif; font-size: 22px; text-align: center; color: #e6e6e6; background: #1e1e1e; padding: 12px; }\n"
        ".card.nightMode { color: #e6e6e6; background: #1e1e1e; }\n"
        ".section_title { font-style: italic; font-size: 0.85em; color: #67a8d6; margin-bottom: 0.8em; }\n"
        ".cloze { font-weight: bold; color: #1ec3ff; }\n"
        ".clozefield { margin: 0.4em 0 0.8em; }\n"
        ".answer { margin: 0.4em 0 0.8em; }\n"
        "hr#answer { border: none; border-top: 1px solid #444; margin: 0.6em 0; }\n"
        "#extra { font-size: 0.85em; color: #cfcfcf; text-align: left; margin: 0.6em auto; max-width: 900px; }\n"
        "details.hint { text-align: left; margin: 0.5em auto; max-width: 900px; border: 1px solid #3a3a3a; border-radius: 6px; padding: 0.3em 0.6em; background: #262626; }\n"
        "details.hint > summary { cursor: pointer; font-size: 0.8em; color: #9ad; list-style: none; }\n"
        "details.hint > summary::before { content: \"\xe2\x96\xb8 \"; }\n"
        "details.hint[open] > summary::before { content: \"\xe2\x96\xbe \"; }\n"
        "details.hint > div { font-size: 0.8em; margin-top: 0.4em; }\n"
        "img { max-width: 100%; max-height: 70vh; height: auto; }\n"
        "ul { display: inline-block; text-align: left; margin: 0.2em 0; }\n"
        ".source { font-size: 0.65em; color: #888; margin-top: 0.8em; }\n";
    EXPECT_EQ(std::string(CSS), expected);
}

TEST(NoteTypes, ResourceFieldClashingWithAFixedFieldIsRefused) {
    // Extra is one of the fixed cloze fields. Source is not fixed, so the second line covers a
    // different clash: the same resource given twice.
    EXPECT_THROW(cloze_model({"Extra"}), Error);
    EXPECT_THROW(basic_model({"Source", "Source"}), Error);
}

// ---------------------------------------------------------------- occlusion note format

TEST(OcclusionField, ExamplesAndEdges) {
    // A mask lists label, left, top, width, height and group; the group becomes the cloze number.
    // Padding is 0.006 a side, so left 0.1 with width 0.3 gives 0.094 and 0.312. When left is cut
    // at 0 the width still grows by 0.012: 0.002 with width 0.1 gives 0 and 0.112. At the far edge
    // the size shrinks instead: a padded top of 0.984 leaves height 0.016.
    struct Case {
        const char* what;
        Mask mask;
        const char* expected;
    } cases[] = {
        {"example one", {"", 0.1, 0.2, 0.3, 0.05, 2},
         "{{c2::image-occlusion:rect:left=0.0940:top=0.1940:width=0.3120:height=0.0620:oi=1}}"},
        {"example two: left cut at 0, bottom cut at 1", {"", 0.002, 0.99, 0.1, 0.02, 1},
         "{{c1::image-occlusion:rect:left=0.0000:top=0.9840:width=0.1120:height=0.0160:oi=1}}"},
        {"touching the left edge: the full padding is still added", {"", 0.0, 0.5, 0.2, 0.1, 1},
         "{{c1::image-occlusion:rect:left=0.0000:top=0.4940:width=0.2120:height=0.1120:oi=1}}"},
        {"past the bottom edge: top plus height is 1", {"", 0.4, 0.95, 0.1, 0.06, 7},
         "{{c7::image-occlusion:rect:left=0.3940:top=0.9440:width=0.1120:height=0.0560:oi=1}}"},
        {"right edge cut", {"", 0.9, 0.1, 0.2, 0.1, 3},
         "{{c3::image-occlusion:rect:left=0.8940:top=0.0940:width=0.1060:height=0.1120:oi=1}}"},
    };
    for (const auto& c : cases) EXPECT_EQ(occlusion_field({c.mask}), c.expected) << c.what;
}

// Padding is passed as 0.0 so the numbers reach the rounding unchanged. 0.03125 lies halfway
// between 0.0312 and 0.0313 and goes down to the even digit; 0.09375 goes up to 0.0938 by the same
// rule.
TEST(OcclusionField, FourDecimalsFromTheExactBinaryValue) {
    // 1/32 and 3/32 are exact ties (ties go to even); 0.00015 is stored just below its tie, 0.00025 just above.
    EXPECT_EQ(occlusion_field({{"", 0.03125, 0.09375, 0.00015, 0.00025, 1}}, 0.0),
              "{{c1::image-occlusion:rect:left=0.0312:top=0.0938:width=0.0001:height=0.0003:oi=1}}");
    // Passing false as the last argument leaves off the oi=1 ending.
    EXPECT_EQ(occlusion_field({{"", 0.1, 0.1, 0.1, 0.1, 1}}, 0.006, false),
              "{{c1::image-occlusion:rect:left=0.0940:top=0.0940:width=0.1120:height=0.1120}}");
}

TEST(OcclusionField, GroupsKeptInMaskOrder) {
    // Masks that share a group share a cloze number, and Anki makes one card per number, so a and
    // b belong to one card. Group 3 stays c3 although there is no group 2. The line break tag
    // stands between masks, not after the last.
    std::vector<Mask> masks{{"a", 0.1, 0.1, 0.1, 0.1, 1}, {"b", 0.5, 0.5, 0.1, 0.1, 1}, {"c", 0.3, 0.3, 0.1, 0.1, 3}};
    std::string text = occlusion_field(masks);
    EXPECT_EQ(text,
              "{{c1::image-occlusion:rect:left=0.0940:top=0.0940:width=0.1120:height=0.1120:oi=1}}<br>"
              "{{c1::image-occlusion:rect:left=0.4940:top=0.4940:width=0.1120:height=0.1120:oi=1}}<br>"
              "{{c3::image-occlusion:rect:left=0.2940:top=0.2940:width=0.1120:height=0.1120:oi=1}}");
    EXPECT_EQ(occlusion_field({}), "");
}

TEST(OcclusionNote, NoteTypeFromAnkisStockFile) {
    Json stock = read_json_file(std::string(VORN_DATA_DIR) + "/io_notetype.json");
    auto m = io_model();
    EXPECT_EQ(m->id, 1189254141);  // SHA-1 of "vorn-image-occlusion-v1", computed independently
    // Unlike the cloze and basic ids, this one is made from the version text alone, so a changed
    // field list would not change it.
    EXPECT_EQ(m->id, _stable_id({"vorn-image-occlusion-v1"}));
    EXPECT_EQ(m->name, "Tavrin Image Occlusion");
    EXPECT_EQ(m->kind, anki::NoteTypeKind::cloze);
    EXPECT_EQ(m->original_stock_kind, 6);
    // The fields are checked against the data file and then against a fixed list, which would
    // catch a change to the file itself. The positions read in the next test depend on this order.
    EXPECT_EQ(m->fields, stock.at("fields").get<std::vector<std::string>>());
    EXPECT_EQ(m->fields, (std::vector<std::string>{"Occlusion", "Image", "Header", "Back Extra", "Comments"}));
    ASSERT_EQ(m->templates.size(), 1u);
    EXPECT_EQ(m->templates[0].name, stock.at("templates")[0].at("name"));
    EXPECT_EQ(m->templates[0].qfmt, stock.at("templates")[0].at("qfmt"));
    EXPECT_EQ(m->templates[0].afmt, stock.at("templates")[0].at("afmt"));
    EXPECT_EQ(m->css, stock.at("css"));
}

TEST(OcclusionNote, FieldsAndIdentity) {
    std::vector<Mask> masks{{"LAD", 0.1, 0.2, 0.3, 0.05, 2}};
    auto n = io_note("vorn-abc.png", masks, "Coronary territories", "Back <b>extra</b>", "0123456789abcdef");
    ASSERT_EQ(n.fields.size(), 5u);
    EXPECT_EQ(n.fields[0], occlusion_field(masks));
    EXPECT_EQ(n.fields[1], "<img src=\"vorn-abc.png\">");
    EXPECT_EQ(n.fields[2], "Coronary territories");
    // The back extra keeps its HTML as given; it is not escaped.
    EXPECT_EQ(n.fields[3], "Back <b>extra</b>");
    EXPECT_EQ(n.fields[4], "");
    EXPECT_TRUE(n.tags.empty());
    EXPECT_EQ(n.note_type->id, io_model()->id);

    // Same seed, same GUID, whatever the image; without a seed the image name decides.
    EXPECT_EQ(io_note("other.png", {}, "", "", "0123456789abcdef").guid, n.guid);
    // The prefix "vorn-io" keeps an occlusion note apart from a text note with the same id under
    // "vorn". A stable GUID matters because Anki matches notes by it on import, so a repeated
    // export does not add a second copy.
    EXPECT_EQ(n.guid, anki::guid_for({"vorn-io", "0123456789abcdef"}));
    EXPECT_NE(n.guid, anki::guid_for({"vorn", "0123456789abcdef"}));
    EXPECT_EQ(io_note("vorn-abc.png", masks).guid, anki::guid_for({"vorn-io", "vorn-abc.png"}));
    EXPECT_EQ(io_note("vorn-abc.png", masks).fields[4], "");
}
