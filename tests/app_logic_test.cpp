// The application's window-free decisions: failure texts, allowance line, context line, tag list,
// reading page messages, filing accepted cards and occlusion cards, the profile menu and the
// session commands, on real session folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/logic/capture_logic.hpp"
#include "app/logic/shell_logic.hpp"
#include "app/logic/texts.hpp"
#include "support/gray_images.hpp"
#include "support/temp_home.hpp"
#include "vorn/ai/gen_settings.hpp"
#include "vorn/ai/hosted.hpp"
#include "vorn/base/error.hpp"
#include "vorn/base/fsutil.hpp"
#include "vorn/cards/duplicates.hpp"
#include "vorn/cards/session.hpp"
#include "vorn/settings/config.hpp"
#include "vorn/settings/profiles.hpp"
#include "vorn/tags/tagtree.hpp"

using namespace tavrin;
using vorn::Json;
namespace fs = std::filesystem;

namespace {

class AppLogic : public ::testing::Test {
protected:
    void SetUp() override { home_ = std::make_unique<vorn::test::TempHome>("tavrin-logic-", "home"); }
    void TearDown() override { home_.reset(); }
    fs::path dir() const { return home_->dir(); }

    // A real PNG of a few labels.
    fs::path figure_png(const std::string& name = "capture.png") {
        vorn::GrayImage g(200, 120);
        vorn::testing::fill_rect(g, 20, 20, 80, 60, 0);
        fs::path p = dir() / name;
        vorn::testing::write_png(g, p);
        return p;
    }

    std::unique_ptr<vorn::test::TempHome> home_;
};

vorn::Card stored_card(const std::string& text, std::vector<std::string> tags, bool accepted = true) {
    vorn::CardDraft d;
    d.kind = vorn::CardKind::basic;
    d.text = text;
    d.answer = "a";
    d.confidence = 1;
    vorn::Card c = vorn::Card::from_draft(d, vorn::SourceRef{}, vorn::CaptureMode::textbook, "", tags);
    c.accepted = accepted;
    return c;
}

// ---- Failure texts ------------------------------------------------------------------------------

TEST(FriendlyTexts, FirstMatchingRuleWins) {
    const std::string api = "No working API key yet. Open Settings (\u25CE menu) and paste your Anthropic key.";
    const std::string net = "Could not reach the AI service. Check your internet connection and try again.";
    const std::string rate = "Rate limited by the AI service. Wait a few seconds and press Enter again.";
    struct Case {
        std::string kind, message;
        bool hosted;
        std::string want;
    } cases[] = {
        {"", "Invite code not recognized", true,
         "Invite code not recognized. Open the Setup guide (\u25CE menu) and paste the code Tamsel gave you."},
        // a hosted failure keeps its message even when it mentions a rate limit or a connection
        {"", "Rate limit: connect later", true, "Rate limit: connect later"},
        {"AuthenticationError", "Error code: 401 authentication_error", false, api},
        {"BadRequestError", "missing api_key header", false, api},
        {"X", "Invalid X-API-Key", false, api},
        {"X", "Your API key is invalid", false, api},
        {"X", "your api key is invalid", false, "X: your api key is invalid"},
        // the API-key rule comes before the rate-limit rule
        {"X", "authentication rate limit", false, api},
        {"BadRequestError", "header anthropic-workspace-id is required", false,
         "This key needs a Workspace ID. Open Settings \u2192 Advanced and paste it (wrkspc_\u2026)."},
        {"X", "header Anthropic-Workspace-Id is required", false, "X: header Anthropic-Workspace-Id is required"},
        {"BadRequestError", "Your credit balance is too low to access the API", false,
         "Your Anthropic account is out of credits. Top up at https://console.anthropic.com."},
        {"X", "Billing problem", false,
         "Your Anthropic account is out of credits. Top up at https://console.anthropic.com."},
        {"ConnectionError", "timed out", false, net},
        {"OSError", "Could not CONNECT to host", false, net},
        {"RateLimitError", "Rate limit exceeded", false, rate},
        {"X", "too many: ratelimited", false, rate},
        {"ValueError", "need an image or text", false, "ValueError: need an image or text"},
    };
    for (const auto& c : cases) {
        std::string got = c.hosted ? friendly(vorn::HostedError(c.message)) : friendly(vorn::Error(c.kind, c.message));
        EXPECT_EQ(got, c.want) << c.kind << " / " << c.message;
    }
}

TEST(FriendlyTexts, FallbackCutsTheMessageAt200Characters) {
    std::string message(500, 'x');
    EXPECT_EQ(friendly(vorn::Error("ServerError", message)), "ServerError: " + std::string(200, 'x'));
    // characters, not bytes
    std::string accents;
    for (int i = 0; i < 300; ++i) accents += "\u00E9";
    std::string got = friendly(vorn::Error("E", accents));
    EXPECT_EQ(got, "E: " + accents.substr(0, 400));
    EXPECT_EQ(friendly(std::runtime_error("no replacement card returned")), "RuntimeError: no replacement card returned");
}

// ---- Allowance line, title, counts --------------------------------------------------------------

TEST(AllowanceTexts, EachSituation) {
    Json hosted = {{"provider", "hosted"}};
    Json own = {{"provider", "anthropic"}};
    EXPECT_EQ(allowance_without_service(own, 12, "code"), "Using your own key (no allowance)");
    EXPECT_EQ(allowance_without_service(Json{{"provider", "openai"}}, std::nullopt, ""),
              "Using your own key (no allowance)");
    EXPECT_EQ(allowance_without_service(hosted, 187, ""), "Captures left: 187");
    EXPECT_EQ(allowance_without_service(Json::object(), std::nullopt, ""), "No invite code yet \u2014 open Setup guide");
    EXPECT_EQ(allowance_without_service(hosted, std::nullopt, "code"), std::nullopt);

    EXPECT_EQ(allowance_from_me(Json{{"remaining", 187}, {"allowance", 200}}), "Captures left: 187 of 200");
    EXPECT_EQ(allowance_from_me(Json{{"remaining", 187}, {"allowance", 200}, {"name", ""}}), "Captures left: 187 of 200");
    EXPECT_EQ(allowance_from_me(Json{{"allowance", 200}, {"name", "Ada"}}), "Captures left: ? of 200 \u00B7 Ada");
    EXPECT_EQ(allowance_from_me(Json::object()), "Captures left: ? of ?");
    EXPECT_EQ(std::string(ALLOWANCE_PENDING), "Captures left: \u2026");
}

TEST(ShellTexts, TitleAndPlural) {
    EXPECT_EQ(status_title(0), "\u25CE");
    EXPECT_EQ(status_title(3), "\u25CE 3");
    EXPECT_EQ(flash_title("\u2713 2 saved"), "\u25CE \u2713 2 saved");
    EXPECT_EQ(n_cards(1), "1 card");
    EXPECT_EQ(n_cards(0), "0 cards");
    EXPECT_EQ(n_cards(2), "2 cards");
}

// ---- Context line and tag list ------------------------------------------------------------------

TEST(ContextLine, LeavesOutEmptyItems) {
    vorn::SourceRef full;
    full.app = "Preview";
    full.document = "Anatomy.pdf";
    full.page_label = "134";
    full.breadcrumb = "Thorax - Mediastinum";
    EXPECT_EQ(context_line(full), "Preview \u00B7 Anatomy.pdf \u00B7 p.134 \u00B7 Thorax - Mediastinum");

    vorn::SourceRef gaps;
    gaps.app = "Evince";
    gaps.page_label = "xii";
    EXPECT_EQ(context_line(gaps), "Evince \u00B7 p.xii");
    vorn::SourceRef doc_only;
    doc_only.document = "notes.txt";
    doc_only.page_label = "";
    EXPECT_EQ(context_line(doc_only), "notes.txt");
    EXPECT_EQ(context_line(vorn::SourceRef{}), "");
    // A web page shows its site; the whole address goes with the init payload (the line's tooltip).
    vorn::SourceRef web;
    web.app = "Firefox ESR";
    web.document = "Krebs cycle";
    web.url = "https://EN.example.org:8443/wiki/Krebs?x=1";
    EXPECT_EQ(context_line(web), "Firefox ESR \u00B7 Krebs cycle \u00B7 en.example.org");
    web.url = "/home/ann/notes.html";
    EXPECT_EQ(context_line(web), "Firefox ESR \u00B7 Krebs cycle");
}

TEST_F(AppLogic, TagListIsTheSortedUnionOfSessionVocabularyAndHierarchy) {
    vorn::Session s;
    s.add(stored_card("one", {"zeta", "Alpha"}));
    s.add(stored_card("two", {"alpha", "Alpha"}, false));
    vorn::tagtree::save({"Med::Cardio", "Med::Cardio::12", "beta"}, "test");
    Json cfg = vorn::DEFAULT_CONFIG();
    cfg["tag_vocab"] = {"Zed", "alpha", "\u00C9cole"};
    cfg["tag_framework_root"] = "";
    std::vector<std::string> got = tag_list(s, cfg);
    std::vector<std::string> topical = vorn::tagtree::topical({"Med::Cardio", "Med::Cardio::12", "beta"});
    std::set<std::string> want = {"zeta", "Alpha", "alpha"};
    for (const auto& t : vorn::effective_tag_vocab(cfg)) want.insert(t);
    for (const auto& t : topical) want.insert(t);
    EXPECT_EQ(got, std::vector<std::string>(want.begin(), want.end()));
    // upper case before lower case, accented letters after ASCII, each once
    auto pos = [&](const std::string& t) { return std::find(got.begin(), got.end(), t) - got.begin(); };
    EXPECT_LT(pos("Alpha"), pos("alpha"));
    EXPECT_LT(pos("Zed"), pos("alpha"));
    EXPECT_LT(pos("zeta"), pos("\u00C9cole"));
    EXPECT_EQ(std::count(got.begin(), got.end(), "Alpha"), 1);
    EXPECT_EQ(std::count(got.begin(), got.end(), "Med::Cardio::12"), 0);
}

TEST_F(AppLogic, InitPayloadAndPreselection) {
    fs::path png = figure_png();
    Json init = init_payload(InitArgs{png, "ctx", {"Pin"}, "other", {"a", "b"}, "", "core", ""});
    std::vector<std::string> keys;
    for (auto& [k, v] : init.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"thumb", "ctx", "pinned", "mode", "taglist", "status", "depth"}));
    EXPECT_EQ(init["thumb"].get<std::string>().rfind("data:image/png;base64,iVBOR", 0), 0u);
    InitArgs vanished;
    vanished.image = dir() / "gone.png";
    EXPECT_EQ(init_payload(vanished)["thumb"], "");
    EXPECT_EQ(init_payload(InitArgs{})["thumb"], "");
    InitArgs web;
    web.url = "https://example.org/a";
    EXPECT_EQ(init_payload(web)["url"], "https://example.org/a");
    EXPECT_FALSE(init_payload(InitArgs{}).contains("url"));

    EXPECT_EQ(preselected_mode_depth(Json::object(), Json::object()), std::make_pair(std::string("textbook"), std::string("standard")));
    EXPECT_EQ(preselected_mode_depth(Json::object(), Json{{"default_depth", "core"}}).second, "core");
    EXPECT_EQ(preselected_mode_depth(Json{{"mode", "other"}, {"depth", "exhaustive"}}, Json{{"default_depth", "core"}}),
              std::make_pair(std::string("other"), std::string("exhaustive")));
}

// ---- Reading messages -----------------------------------------------------------------------------

TEST(GenerateMessage, DefaultsTrimmingAndRevisionRequests) {
    GenerateRequest r = generate_request(Json{{"action", "generate"}, {"hint", "  why?  "}, {"mode", ""}}, true);
    EXPECT_EQ(r.hint, "why?");
    EXPECT_EQ(r.mode, "textbook");
    EXPECT_EQ(r.depth, "standard");
    EXPECT_EQ(r.kind, "capture");
    EXPECT_EQ(r.model_hint, "why?");
    EXPECT_EQ(r.text, "");

    GenerateRequest basic = generate_request(Json{{"hint", ""}, {"note", "make it basic"}, {"depth", "exhaustive"}}, true);
    EXPECT_EQ(basic.model_hint, "Revision request: make it basic");
    EXPECT_EQ(basic.kind, "regenerate");
    EXPECT_EQ(basic.depth, "exhaustive");
    EXPECT_EQ(generate_prefs(basic), (Json{{"mode", "textbook"}, {"depth", "standard"}}));
    EXPECT_EQ(generate_prefs(generate_request(Json{{"depth", "core"}}, true))["depth"], "core");

    GenerateRequest both = generate_request(Json{{"hint", "focus"}, {"note", "shorter"}}, true);
    EXPECT_EQ(both.model_hint, "focus\nRevision request: shorter");

    // the material is read only for a text-only capture
    EXPECT_EQ(generate_request(Json{{"text", " \n\t "}}, false).text, "");
    EXPECT_EQ(generate_request(Json{{"text", " material "}}, false).text, "material");
    EXPECT_EQ(generate_request(Json{{"text", "material"}}, true).text, "");
    EXPECT_THROW(generate_request(Json{{"hint", 3}}, true), vorn::Error);
}

TEST(ReviseMessage, IndexIsCutToAWholeNumberAndTheInstructionHasThreeLines) {
    ReviseRequest r = revise_request(Json{{"index", 2.0}, {"note", " make it basic "}, {"card", {{"text", "caf\u00E9"}}}});
    EXPECT_EQ(r.index, 2);
    EXPECT_EQ(revise_request(Json{{"index", 2.9}}).index, 2);
    EXPECT_EQ(revise_request(Json{{"index", -1.5}}).index, -1);
    EXPECT_EQ(revise_request(Json::object()).index, 0);
    EXPECT_EQ(revise_request(Json::object()).mode, "textbook");
    EXPECT_EQ(r.instruction,
              "Revise the card below according to the instruction and return EXACTLY ONE card (the replacement). "
              "Keep whatever the instruction does not ask to change. Same capture as before.\n"
              "Current card: {\"text\": \"caf\\u00e9\"}\n"
              "Instruction: make it basic");
}

// ---- Accepting cards --------------------------------------------------------------------------------

Json cloze(const std::string& text, std::optional<int> idx = std::nullopt) {
    Json c = {{"kind", "cloze"}, {"text", text}, {"tags", {"ignored"}}};
    if (idx) c["idx"] = *idx;
    return c;
}

TEST_F(AppLogic, ThreeCardsFromOneImageShareOneStoredImage) {
    fs::path png = figure_png();
    vorn::Session s;
    vorn::SourceRef src;
    src.app = "Evince";
    src.document = "Book.pdf";
    std::string hint = "the hint";
    FigureCrops figs;
    Json msg = {{"action", "accept"},
                {"tags", {"A", "", "B", "A"}},
                {"pinned", {"P", ""}},
                {"mode", "missed_question"},
                {"cards", {cloze("{{c1::one}}", 0), cloze("{{c1::two}}", 1), cloze("{{c1::three}}", 2)}}};
    EXPECT_EQ(accept_cards(msg, {s, src, png, hint, figs}), 3);
    std::vector<vorn::Card> cards = s.load();
    ASSERT_EQ(cards.size(), 3u);
    const std::string first_image = "media/" + cards[0].id + ".png";
    for (const auto& c : cards) {
        EXPECT_EQ(c.source.image, first_image);
        EXPECT_EQ(c.tags, (std::vector<std::string>{"A", "B"}));  // the page's card tags are not used
        EXPECT_EQ(c.mode, vorn::CaptureMode::missed_question);
        EXPECT_EQ(c.hint, "the hint");
        EXPECT_EQ(c.source.document, "Book.pdf");
        EXPECT_TRUE(c.accepted);
    }
    int files = 0;
    for (auto& e : fs::directory_iterator(s.dir() / "media")) files += e.is_regular_file();
    EXPECT_EQ(files, 1);
    EXPECT_EQ(s.pinned_tags(), (std::vector<std::string>{"P"}));
    EXPECT_EQ(src.image, "");  // the capture's own source is left alone
}

TEST_F(AppLogic, FiguresAreAttachedByTheirCardList) {
    fs::path png = figure_png();
    fs::path crop0 = figure_png("crop0.png"), crop1 = figure_png("crop1.png");
    vorn::Session s;
    vorn::SourceRef src;
    std::string hint;
    FigureCrops figs = {{"f0", {crop0, {}, "Whole heart"}}, {"f1", {crop1, {1}, "Valve <b>"}}};
    Json card_with_extra = cloze("{{c1::zero}}", 0);
    card_with_extra["extra"] = "Note";
    Json msg = {{"cards", {card_with_extra, cloze("{{c1::one}}", 1), cloze("{{c1::free}}")}},
                {"figures", {{{"id", "f1"}}, {{"id", "f9"}}, {{"id", "f0"}}}}};
    ASSERT_EQ(accept_cards(msg, {s, src, png, hint, figs}), 3);
    auto cards = s.load();
    ASSERT_EQ(cards.size(), 3u);
    auto name = [](const vorn::Card& c, const char* id) { return "vorn-" + c.id + "-" + id + ".png"; };
    // card 0: only the figure for every card; its own extra kept in front
    EXPECT_EQ(cards[0].media, (std::vector<std::string>{"media/" + name(cards[0], "f0")}));
    EXPECT_EQ(cards[0].extra, "Note<br><img src=\"" + name(cards[0], "f0") + "\"><div class=\"source\">Whole heart</div>");
    // card 1: both, in the order the page chose them, label not escaped
    EXPECT_EQ(cards[1].media,
              (std::vector<std::string>{"media/" + name(cards[1], "f1"), "media/" + name(cards[1], "f0")}));
    EXPECT_EQ(cards[1].extra, "<img src=\"" + name(cards[1], "f1") + "\"><div class=\"source\">Valve <b></div><br><img src=\"" +
                                  name(cards[1], "f0") + "\"><div class=\"source\">Whole heart</div>");
    // a card without idx gets every chosen figure
    EXPECT_EQ(cards[2].media.size(), 2u);
    for (const auto& c : cards)
        for (const auto& m : c.media) EXPECT_TRUE(fs::is_regular_file(s.dir() / m)) << m;
}

TEST_F(AppLogic, AcceptWithoutCardsFilesNothing) {
    vorn::Session s;
    vorn::SourceRef src;
    std::string hint;
    FigureCrops figs;
    EXPECT_EQ(accept_cards(Json{{"cards", Json::array()}, {"pinned", {"Kept"}}}, {s, src, std::nullopt, hint, figs}), 0);
    EXPECT_EQ(accept_cards(Json{{"action", "accept"}}, {s, src, std::nullopt, hint, figs}), 0);
    EXPECT_TRUE(s.load().empty());
    EXPECT_EQ(s.pinned_tags(), std::vector<std::string>{});
}

TEST_F(AppLogic, AFailingCardKeepsTheCardsBeforeIt) {
    vorn::Session s;
    vorn::SourceRef src;
    std::string hint;
    FigureCrops figs;
    struct Case {
        Json bad;
        std::string kind;
    } cases[] = {
        {{{"kind", "flashy"}, {"text", "x"}}, "ValidationError"},
        {{{"kind", "basic"}, {"text", "x"}, {"confidence", 1.5}}, "ValidationError"},
        {{{"text", "x"}}, "KeyError"},
        {{{"kind", "basic"}}, "KeyError"},
    };
    size_t before = 0;
    for (const auto& c : cases) {
        Json msg = {{"pinned", {"Pinned"}}, {"cards", {cloze("{{c1::fine}}"), c.bad, cloze("{{c1::never}}")}}};
        try {
            accept_cards(msg, {s, src, std::nullopt, hint, figs});
            ADD_FAILURE() << "accepted " << c.bad.dump();
        } catch (const vorn::Error& e) {
            EXPECT_EQ(e.kind(), c.kind) << e.what();
        }
        auto cards = s.load();
        ASSERT_EQ(cards.size(), before + 1);
        EXPECT_EQ(cards.back().text, "{{c1::fine}}");
        before = cards.size();
    }
    EXPECT_EQ(s.pinned_tags(), std::vector<std::string>{"Pinned"});
}

TEST_F(AppLogic, AcceptedCardDefaults) {
    vorn::Session s;
    vorn::SourceRef src;
    std::string hint;
    FigureCrops figs;
    Json msg = {{"mode", ""}, {"cards", {{{"kind", "basic"}, {"text", "Q"}}}}};
    ASSERT_EQ(accept_cards(msg, {s, src, std::nullopt, hint, figs}), 1);
    vorn::Card c = s.load().at(0);
    EXPECT_EQ(c.mode, vorn::CaptureMode::textbook);
    EXPECT_EQ(c.section_title, "");
    EXPECT_EQ(c.answer, "");
    EXPECT_EQ(c.source.image, "");
    EXPECT_TRUE(c.media.empty());
}

// ---- Occlusion cards ----------------------------------------------------------------------------------

Json mask(const std::string& label, int group) {
    return {{"label", label}, {"left", 0.1}, {"top", 0.2}, {"width", 0.3}, {"height", 0.05}, {"group", group}};
}

TEST_F(AppLogic, OcclusionCardKeepsSixMaskMembersAndCountsGroups) {
    fs::path png = figure_png();
    vorn::Session s;
    vorn::SourceRef src;
    src.app = "Evince";
    Json m1 = mask("LAD", 1);
    m1["selected"] = true;
    m1["id"] = "x";
    Json msg = {{"tags", {"Cardio", "", "Cardio"}}, {"pinned", {"Pin"}}, {"header", ""}, {"extra", "Coronary arteries"},
                {"masks", {m1, mask("LAD", 1), mask("RCA", 3)}}};
    EXPECT_EQ(accept_occlusion(msg, s, src, png), 2);
    auto cards = s.load();
    ASSERT_EQ(cards.size(), 1u);
    const vorn::Card& c = cards[0];
    EXPECT_EQ(c.kind, vorn::CardKind::image_occlusion);
    EXPECT_EQ(c.section_title, "Image occlusion");
    EXPECT_EQ(c.text, "[image occlusion]");
    EXPECT_EQ(c.answer, "");
    EXPECT_EQ(c.extra, "Coronary arteries");
    EXPECT_EQ(c.tags, std::vector<std::string>{"Cardio"});
    EXPECT_EQ(c.mode, vorn::CaptureMode::image_occlusion);
    EXPECT_EQ(c.hint, "");
    EXPECT_EQ(c.source.image, "media/" + c.id + ".png");
    EXPECT_EQ(c.source.app, "Evince");
    EXPECT_TRUE(c.media.empty());
    ASSERT_EQ(c.masks.size(), 3u);
    EXPECT_EQ(c.masks[0], vorn::Mask::from_json(mask("LAD", 1)));  // extra members dropped, order kept
    EXPECT_EQ(c.masks[2].group, 3);
    EXPECT_EQ(s.pinned_tags(), std::vector<std::string>{"Pin"});

    // no labels: a card without masks, zero groups
    EXPECT_EQ(accept_occlusion(Json{{"header", "Heart"}}, s, src, png), 0);
    EXPECT_EQ(s.load().back().section_title, "Heart");
    EXPECT_TRUE(s.load().back().masks.empty());
}

TEST_F(AppLogic, OcclusionAcceptFailsBeforeFiling) {
    fs::path png = figure_png();
    vorn::Session s;
    vorn::SourceRef src;
    Json incomplete = mask("LAD", 1);
    incomplete.erase("left");
    Json outside = mask("Cx", 2);
    outside["left"] = 1.5;
    struct Case {
        Json bad;
        const char* kind;
    };
    for (const Case& c : {Case{incomplete, "KeyError"}, Case{outside, "ValueError"}}) {
        try {
            accept_occlusion(Json{{"pinned", {"Saved"}}, {"masks", {mask("RCA", 1), c.bad}}}, s, src, png);
            ADD_FAILURE() << "accepted the mask " << c.bad.dump();
        } catch (const vorn::Error& e) {
            EXPECT_EQ(e.kind(), c.kind);
            EXPECT_EQ(e.message().rfind("mask 2: ", 0), 0u) << e.message();
        }
    }
    EXPECT_EQ(s.pinned_tags(), std::vector<std::string>{"Saved"});  // saved before the failure
    // the window was reused for a text-only capture: no image to store
    EXPECT_THROW(accept_occlusion(Json{{"masks", {mask("RCA", 1)}}}, s, src, std::nullopt), vorn::Error);
    EXPECT_TRUE(s.load().empty());
}

// ---- Menu and settings --------------------------------------------------------------------------------

TEST(ProfileMenu, MarksTheCurrentProfileAndListsSavedOnesAfterASeparator) {
    Json cfg = vorn::DEFAULT_CONFIG();
    cfg["profile"] = "medicine";
    std::vector<MenuLine> lines = profile_menu(cfg);
    ASSERT_EQ(lines.size(), vorn::PROFILES().size());
    for (size_t i = 0; i < lines.size(); ++i) {
        const auto& p = vorn::PROFILES()[i];
        EXPECT_EQ(lines[i].key, p.key);
        EXPECT_EQ(lines[i].title, (p.key == "medicine" ? "\u2713 " : "   ") + p.label);
    }
    cfg.erase("profile");
    cfg["saved_profiles"] = {{"custom: general", Json::object()}, {"Mine", Json::object()}};
    lines = profile_menu(cfg);
    ASSERT_EQ(lines.size(), vorn::PROFILES().size() + 3);
    EXPECT_EQ(lines[0].title, "\u2713 " + vorn::PROFILES()[0].label);  // "general" when missing
    EXPECT_TRUE(lines[vorn::PROFILES().size()].separator);
    EXPECT_EQ(lines.back().title, "   Mine");
    EXPECT_EQ(lines.back().key, "Mine");
    cfg["profile"] = "Mine";
    EXPECT_EQ(profile_menu(cfg).back().title, "\u2713 Mine");
    EXPECT_EQ(profile_menu(cfg)[0].title, "   " + vorn::PROFILES()[0].label);
}

TEST(ShellTexts, MenuTitlesAndNotices) {
    EXPECT_EQ(capture_region_title("\u2303\u2325S"), "Capture region\t\u2303\u2325S");
    EXPECT_EQ(text_card_title("Ctrl+Alt+T"), "Text-only card\tCtrl+Alt+T");
    Json cfg = {{"resource_fields", {"First Aid", "Pathoma"}}};
    EXPECT_EQ(profile_switched("medicine", cfg),
              (Notice{"Profile switched", "medicine. Resource fields: First Aid, Pathoma. Note: exports now use this note type.", ""}));
    EXPECT_EQ(shortcut_problem("unknown key foo"), (Notice{"Shortcut problem", "unknown key foo. Fix it in Settings.", ""}));
    EXPECT_EQ(export_status(std::nullopt), "No cards to export");
    EXPECT_EQ(export_status(fs::path("/x/vorn-2026-01-02.apkg")), "Exported vorn-2026-01-02.apkg");
}

// ---- Session commands ----------------------------------------------------------------------------------

TEST_F(AppLogic, NewSessionAndRestore) {
    vorn::Session s;
    EXPECT_EQ(new_session(s), (Notice{"Nothing to archive", "No cards in the current session.", ""}));
    EXPECT_EQ(restore_session(s), (Notice{"Nothing to restore", "", ""}));

    s.add(stored_card("kept", {}));
    EXPECT_EQ(new_session(s), (Notice{"New session started", "1 card archived. Undo: Restore last archived session.", ""}));
    EXPECT_TRUE(s.load().empty());
    std::string archive = s.prefs()["last_archive"];
    EXPECT_TRUE(fs::is_directory(archive));

    EXPECT_EQ(restore_session(s), (Notice{"Session restored", "1 card back in today's session.", ""}));
    EXPECT_EQ(s.load().at(0).text, "kept");
    EXPECT_EQ(s.prefs()["last_archive"], "");
    EXPECT_EQ(restore_session(s), (Notice{"Nothing to restore", "", ""}));

    s.add(stored_card("second", {}, false));
    EXPECT_EQ(new_session(s).subtitle, "2 cards archived. Undo: Restore last archived session.");
    EXPECT_EQ(accepted_count(s), 0);
}

TEST_F(AppLogic, ExportToday) {
    vorn::Session s;
    Json cfg = vorn::DEFAULT_CONFIG();
    ExportOutcome none = export_today(s, cfg);
    EXPECT_FALSE(none.package);
    EXPECT_EQ(none.notice, (Notice{"No cards today", "", ""}));

    s.add(stored_card("q1", {"T"}));
    s.add(stored_card("q2", {"T"}, false));
    EXPECT_EQ(accepted_count(s), 1);
    ExportOutcome out = export_today(s, cfg);
    ASSERT_TRUE(out.package);
    EXPECT_EQ(*out.package, s.export_path());
    EXPECT_TRUE(fs::is_regular_file(*out.package));
    EXPECT_FALSE(out.notice);
}

}  // namespace

TEST_F(AppLogic, CardsThatRepeatEarlierOnesAreMarked) {
    vorn::Card earlier;
    earlier.id = "e1";
    earlier.text = "The {{c1::LAD}} supplies the anterior wall.";
    vorn::Session("2025-03-10").add(earlier);
    vorn::save_collection_notes({"Which valve separates the <i>left atrium</i> from the left ventricle?"});

    vorn::Generation g;
    for (const char* text : {"The anterior wall is supplied by the {{c1::LAD}}.",
                             "Which valve separates the left atrium from the left ventricle?",
                             "The {{c1::RCA}} supplies the inferior wall."}) {
        vorn::CardDraft d;
        d.text = text;
        g.cards.push_back(d);
    }
    const Json marks = tavrin::duplicate_marks(g, vorn::duplicate_sources("2025-03-14"));
    ASSERT_EQ(marks.size(), 3u);
    EXPECT_EQ(marks[0]["label"], "Already filed on 2025-03-10");
    EXPECT_EQ(marks[0]["text"], "The LAD supplies the anterior wall.");
    EXPECT_EQ(marks[0]["exact"], false);
    EXPECT_EQ(marks[1]["label"], "Already in your collection");
    EXPECT_EQ(marks[1]["text"], "Which valve separates the left atrium from the left ventricle?");
    EXPECT_EQ(marks[1]["exact"], true);
    EXPECT_EQ(marks[1]["similarity"], 1.0);
    EXPECT_TRUE(marks[2].is_null());
}
