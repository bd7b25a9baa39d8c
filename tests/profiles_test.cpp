// Study profiles: the built-in table, applying built-in and saved setups, and the profile switch
// that files the current setup before it changes it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "support/temp_home.hpp"
#include "vorn/base/error.hpp"
#include "vorn/base/fsutil.hpp"
#include "vorn/settings/config.hpp"
#include "vorn/settings/profiles.hpp"

using namespace vorn;
namespace fs = std::filesystem;

namespace {

// Checks how a study profile is laid over a configuration and how the current setup is kept when
// the profile changes. The plain tests look at the table and at the apply functions, which take a
// configuration and return a changed copy. The fixture tests go through config.json: they usually
// save a configuration first, then call switch_profile, which is given only a target name and so
// works from what is stored. Its return value is then compared with the expected setup, and in
// places with what on_disk reads back.
class ProfilesTest : public ::testing::Test {
protected:
    // A new home for each test means none starts with a config.json left by another; the untouched
    // built-in test relies on finding no file.
    void SetUp() override { temp_ = std::make_unique<test::TempHome>("vorn-profiles-test-"); root_ = temp_->dir(); }
    void TearDown() override { temp_.reset(); }
    // The configuration as stored on disk.
    Json on_disk() const { return read_json_file(CONFIG_PATH()); }

    fs::path root_;
    std::unique_ptr<test::TempHome> temp_;
};

using Strings = std::vector<std::string>;

TEST(Profiles, TableInMenuOrder) {
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"general", "General (any subject)"},
        {"medicine", "Medicine (med school, boards)"},
        {"radiology", "Radiology (CORE / residency)"},
        {"nursing", "Nursing (NCLEX)"},
        {"law", "Law (bar exam, law school)"},
        {"language", "Language learning"},
        {"finance", "Finance / accounting (CFA, CPA)"},
        {"science", "Science / engineering coursework"},
    };
    // A fatal check, because the loop indexes the table by the expected size and would run past
    // the end of a shorter one.
    ASSERT_EQ(PROFILES().size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const Profile& p = PROFILES()[i];
        EXPECT_EQ(p.key, expected[i].first);
        EXPECT_EQ(p.label, expected[i].second);
        // Radiology is the exception with its own fields and match rules, checked after the loop.
        if (p.key != "radiology") {
            EXPECT_EQ(p.resource_fields, Strings{"Source"}) << p.key;
            EXPECT_EQ(p.resource_match, Json::object()) << p.key;
        }
        // Comparing two booleans tests both directions: "general" must have no notes, and each
        // other profile must have some. The tag line below does the same with two keys exempt.
        EXPECT_EQ(p.domain_notes.empty(), p.key == "general") << p.key;
        EXPECT_EQ(p.tag_vocab.empty(), p.key == "general" || p.key == "science") << p.key;
    }
    // find_profile returns a pointer that is null for an unknown key, as the last check here
    // shows, so this dereference needs the key to be in the table.
    const Profile& rad = *find_profile("radiology");
    EXPECT_EQ(rad.resource_fields, (Strings{"Core Radiology", "Crack the Core", "War Machine", "Question Bank"}));
    // "Question Bank" is a resource field without match words, so there are four fields but three
    // entries here.
    EXPECT_EQ(rad.resource_match.dump(),
              R"({"Core Radiology":["core radiology","core-radiology"],"Crack the Core":["crack the core"],)"
              R"("War Machine":["war machine"]})");
    EXPECT_EQ(rad.tag_vocab.size(), 16u);
    EXPECT_EQ(rad.tag_vocab[6], "Neuro::Brain");
    EXPECT_EQ(find_profile("medicine")->tag_vocab.size(), 21u);
    EXPECT_EQ(find_profile("medicine")->domain_notes,
              "Board-style: favor 'most common', 'next best step', mechanisms, and numeric thresholds.");
    // Names with the "custom: " prefix belong to saved setups and are not found in the table.
    EXPECT_EQ(find_profile("custom: general"), nullptr);
}

TEST(Profiles, ApplyingSetsTheFourValuesAndKeepsEverythingElse) {
    Json cfg = DEFAULT_CONFIG();
    cfg["deck_name"] = "Boards";
    cfg["hotkey"] = "<cmd>+1";
    cfg["tag_framework_root"] = "Step1";
    cfg["saved_profiles"] = Json::parse(R"({"mine": {"tag_vocab": ["X"]}})");
    // A snapshot to prove that applying works on a copy, both when it succeeds and when it throws.
    const Json before = cfg;

    Json rad = apply_profile(cfg, "radiology");
    EXPECT_EQ(cfg, before);
    EXPECT_EQ(rad["profile"], "radiology");
    EXPECT_EQ(rad["resource_fields"].size(), 4u);
    EXPECT_EQ(rad["resource_match"].size(), 3u);
    EXPECT_EQ(rad["tag_vocab"][0], "Thoracic");
    EXPECT_EQ(rad["domain_notes"], find_profile("radiology")->domain_notes);
    for (const char* kept : {"deck_name", "hotkey", "tag_framework_root", "saved_profiles", "model"})
        EXPECT_EQ(rad[kept], before[kept]) << kept;
    // The configuration holds copies: changing it leaves the table alone.
    rad["tag_vocab"].push_back("Mine");
    // The table still has its 16 tags after a 17th was pushed onto the configuration's list.
    EXPECT_EQ(find_profile("radiology")->tag_vocab.size(), 16u);

    // A saved profile's name is not a built-in one.
    try {
        // The name exists under saved_profiles, yet this lookup covers built-in keys only and
        // throws instead of falling back to the saved map.
        apply_profile(cfg, "mine");
        ADD_FAILURE() << "applied a saved name";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), "KeyError");
    }
    EXPECT_EQ(cfg, before);

    // The saved setup holds only tag_vocab. Members it lacks, such as resource_fields, keep the
    // values the configuration already had.
    Json saved = apply_saved_profile(cfg, "mine", cfg["saved_profiles"]["mine"]);
    EXPECT_EQ(saved["profile"], "mine");
    EXPECT_EQ(saved["tag_vocab"], Json::array({"X"}));
    EXPECT_EQ(saved["resource_fields"], before["resource_fields"]);
}

TEST_F(ProfilesTest, SwitchingFromAnUntouchedBuiltInFilesNothing) {
    // No config.json yet: the defaults are "general", untouched; a chosen framework root alone
    // does not make the setup count as changed.
    Json cfg = switch_profile("medicine");
    EXPECT_EQ(cfg["profile"], "medicine");
    EXPECT_EQ(cfg["saved_profiles"], Json::object());
    // The returned configuration is also the stored one, so callers need not save it again.
    EXPECT_EQ(on_disk(), cfg);

    Json stored = on_disk();
    // The stored profile is now an unedited "medicine"; only its root differs when the switch to
    // "law" compares it.
    stored["tag_framework_root"] = "Step1";
    save_config(stored);
    cfg = switch_profile("law");
    EXPECT_EQ(cfg["saved_profiles"], Json::object());
    EXPECT_EQ(cfg["tag_framework_root"], "Step1");
}

TEST_F(ProfilesTest, SwitchingFilesAnEditedSetupAndSwitchingBackReappliesIt) {
    Json cfg = apply_profile(DEFAULT_CONFIG(), "medicine");
    // Medicine's 21 built-in tags become 22, which is enough to make the setup count as edited.
    cfg["tag_vocab"].push_back("Ethics");
    cfg["tag_framework_root"] = "Step1";
    cfg["deck_name"] = "Mine";
    save_config(cfg);
    // Taken before the switch, so it can be compared with the filed entry and with the setup after
    // switching back.
    const Json edited = setup_of(cfg);

    Json rad = switch_profile("radiology");
    EXPECT_EQ(rad["profile"], "radiology");
    // The filing name is "custom: " plus the profile being left.
    EXPECT_EQ(rad["saved_profiles"], Json({{"custom: medicine", edited}}));
    EXPECT_EQ(rad["tag_framework_root"], "Step1");  // a built-in profile keeps the root
    EXPECT_EQ(rad["deck_name"], "Mine");
    EXPECT_EQ(on_disk(), rad);

    // Radiology is untouched, so switching back files nothing new.
    Json back = switch_profile("custom: medicine");
    EXPECT_EQ(back["profile"], "custom: medicine");
    EXPECT_EQ(setup_of(back), edited);
    // Applying a saved setup leaves its entry in the map, so the count stays at one.
    EXPECT_EQ(back["saved_profiles"].size(), 1u);
    EXPECT_EQ(on_disk(), back);
}

TEST_F(ProfilesTest, SavedNamesNestAndTheirRootsTravel) {
    Json cfg = DEFAULT_CONFIG();
    cfg["profile"] = "custom: general";
    cfg["tag_framework_root"] = "Current";
    cfg["saved_profiles"] = Json::parse(R"({"custom: general": {"tag_vocab": ["Old"], "tag_framework_root": "Saved"}})");
    save_config(cfg);

    // Away from a saved profile, the setup is always filed, under a nested name.
    Json law = switch_profile("law");
    // The name being left is already "custom: general", so it gains a second prefix and the older
    // entry of that name is not overwritten. The check is fatal because indexing a missing key
    // below would insert a null.
    ASSERT_TRUE(law["saved_profiles"].contains("custom: custom: general"));
    EXPECT_EQ(law["saved_profiles"]["custom: custom: general"]["tag_framework_root"], "Current");
    EXPECT_EQ(law["tag_framework_root"], "Current");

    // A saved profile brings its own root.
    Json saved = switch_profile("custom: general");
    EXPECT_EQ(saved["tag_framework_root"], "Saved");
    EXPECT_EQ(saved["tag_vocab"], Json::array({"Old"}));
    EXPECT_EQ(saved["profile"], "custom: general");
}

TEST_F(ProfilesTest, SwitchingToTheNameJustFiledKeepsTheCurrentSetup) {
    Json cfg = apply_profile(DEFAULT_CONFIG(), "nursing");
    cfg["domain_notes"] = "My notes";
    save_config(cfg);
    // No such entry exists when the call starts. It is found because filing the edited "nursing"
    // setup comes before the target is looked up.
    Json same = switch_profile("custom: nursing");
    EXPECT_EQ(same["profile"], "custom: nursing");
    EXPECT_EQ(setup_of(same), setup_of(cfg));
    EXPECT_EQ(same["saved_profiles"]["custom: nursing"], setup_of(cfg));
}

TEST_F(ProfilesTest, AnUnknownKeyOnlyFilesAndABrokenSavedMapIsRefused) {
    Json cfg = DEFAULT_CONFIG();
    cfg["tag_vocab"] = Json::array({"Mine"});
    save_config(cfg);
    // The edited setup is filed before the key proves unknown; the profile and its values then
    // stay as they were.
    Json after = switch_profile("no such profile");
    EXPECT_EQ(after["profile"], "general");
    EXPECT_EQ(after["tag_vocab"], Json::array({"Mine"}));
    EXPECT_TRUE(after["saved_profiles"].contains("custom: general"));

    // An array cannot hold named setups, and this edited configuration would need one filed.
    cfg["saved_profiles"] = Json::array({"hand-edited"});
    save_config(cfg);
    const std::string before = read_file(CONFIG_PATH());
    EXPECT_THROW(switch_profile("law"), Error);
    // Comparing raw text shows that the failed switch did not even rewrite the file with equal
    // content.
    EXPECT_EQ(read_file(CONFIG_PATH()), before);
}

}  // namespace
