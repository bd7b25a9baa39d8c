// The application folder, config.json over its defaults, resource routing, the .env loader and
// synchronised credential variables.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <thread>

#include "vorn/base/error.hpp"
#include "vorn/base/fsutil.hpp"
#include "vorn/settings/config.hpp"
#include "vorn/settings/credentials.hpp"
#include "vorn/settings/profiles.hpp"

using namespace vorn;
namespace fs = std::filesystem;

namespace {

class EnvGuard {
public:
    explicit EnvGuard(std::string name) : name_(std::move(name)) {
        if (const char* v = std::getenv(name_.c_str())) old_ = v;
    }
    ~EnvGuard() {
        if (old_) {
            ::setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }

private:
    std::string name_;
    std::optional<std::string> old_;
};

// A private application folder (and HOME / XDG_DATA_HOME) for each test.
class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = make_private_temp_dir("vorn-config-test-");
        ::setenv("HOME", (root_ / "home").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
        ::setenv("ANKIVORN_HOME", (root_ / "app").c_str(), 1);
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path app() const { return root_ / "app"; }
    void write(const fs::path& p, const std::string& text) const {
        fs::create_directories(p.parent_path());
        write_file_atomic(p, text);
    }

    EnvGuard home_{"HOME"}, xdg_{"XDG_DATA_HOME"}, ankivorn_{"ANKIVORN_HOME"};
    fs::path root_;
};

TEST_F(ConfigTest, AppDirFollowsTheEnvironmentOnEveryCall) {
    EXPECT_EQ(APP_DIR(), app());
    EXPECT_EQ(CONFIG_PATH(), app() / "config.json");
    ::unsetenv("ANKIVORN_HOME");
    EXPECT_EQ(APP_DIR(), root_ / "data" / "AnkiVorn");
    // An empty value counts as unset: it never scatters the learner's files into the working folder.
    ::setenv("ANKIVORN_HOME", "", 1);
    EXPECT_EQ(APP_DIR(), root_ / "data" / "AnkiVorn");
    ::unsetenv("ANKIVORN_HOME");
    for (const char* unusable : {"", "relative/data"}) {
        ::setenv("XDG_DATA_HOME", unusable, 1);
        EXPECT_EQ(APP_DIR(), root_ / "home" / ".local" / "share" / "AnkiVorn") << unusable;
    }
}

TEST_F(ConfigTest, DefaultsHoldTheirKeysInOrder) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : DEFAULT_CONFIG().items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"profile", "deck_name", "resource_fields", "resource_match",
                                              "domain_notes", "model", "effort", "tag_vocab", "max_image_px",
                                              "default_depth", "provider", "hosted_server", "openai_base_url",
                                              "openai_model", "tag_framework_root", "saved_profiles", "hotkey",
                                              "text_hotkey", "anki_connect_url", "send_to_anki"}));
    EXPECT_EQ(DEFAULT_CONFIG()["anki_connect_url"], "http://127.0.0.1:8765");
    EXPECT_EQ(DEFAULT_CONFIG()["send_to_anki"], false);
    // A missing file gives the defaults and writes nothing, not even the folder.
    EXPECT_EQ(load_config(), DEFAULT_CONFIG());
    EXPECT_FALSE(fs::exists(app()));
}

TEST_F(ConfigTest, StoredMembersReplaceDefaultsAndSaveBackExactly) {
    write(CONFIG_PATH(),
          R"({"onboarded": true, "deck_name": "Études", "resource_match": {"Atlas": ["atlas"]}, "zeta": [1, {}]})");
    Json cfg = load_config();
    ASSERT_EQ(cfg.size(), 22u);
    EXPECT_EQ(cfg["deck_name"], "Études");
    // The stored object replaces the default whole; unknown keys follow the defaults in file order.
    EXPECT_EQ(cfg["resource_match"], Json::parse(R"({"Atlas": ["atlas"]})"));
    auto it = cfg.begin();
    std::advance(it, 20);
    EXPECT_EQ(it.key(), "onboarded");
    EXPECT_EQ((++it).key(), "zeta");

    save_config(cfg);
    const std::string expected = R"({
  "profile": "general",
  "deck_name": "\u00c9tudes",
  "resource_fields": [
    "Source"
  ],
  "resource_match": {
    "Atlas": [
      "atlas"
    ]
  },
  "domain_notes": "",
  "model": "claude-opus-5",
  "effort": "low",
  "tag_vocab": [],
  "max_image_px": 1600,
  "default_depth": "standard",
  "provider": "hosted",
  "hosted_server": "https://api.tavrin.app",
  "openai_base_url": "https://api.openai.com/v1",
  "openai_model": "",
  "tag_framework_root": "",
  "saved_profiles": {},
  "hotkey": "<ctrl>+<alt>+s",
  "text_hotkey": "<ctrl>+<alt>+t",
  "anki_connect_url": "http://127.0.0.1:8765",
  "send_to_anki": false,
  "onboarded": true,
  "zeta": [
    1,
    {}
  ]
})";
    EXPECT_EQ(read_file(CONFIG_PATH()), expected);
    EXPECT_EQ(load_config(), cfg);
}

TEST_F(ConfigTest, AConfigurationThatIsNotAnObjectIsRefusedAndKept) {
    for (const std::string text : {"[1, 2]", "\"deck\"", "{\"deck_name\": ", ""}) {
        write(CONFIG_PATH(), text);
        try {
            load_config();
            ADD_FAILURE() << "accepted: " << text;
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), "ConfigError");
            EXPECT_NE(e.message().find(CONFIG_PATH().string()), std::string::npos) << e.message();
        }
        EXPECT_EQ(read_file(CONFIG_PATH()), text);
    }
}

TEST_F(ConfigTest, ResourceFieldFollowsTheFirstMatchingRule) {
    const Json cfg = apply_profile(DEFAULT_CONFIG(), "radiology");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Crack the Core Volume 1.pdf", "Crack the Core"},
        {"Crack the Core Radiology Notes.pdf", "Core Radiology"},
        {"CORE-RADIOLOGY ch. 3.pdf", "Core Radiology"},
        {"The War Machine.pdf", "War Machine"},
        {"Question bank export.pdf", ""},
        {"", ""},
    };
    for (const auto& [document, field] : cases) EXPECT_EQ(resource_field_for(document, cfg), field) << document;

    // Needles are compared as stored against the Unicode lower-cased name: capitals never match.
    Json custom = DEFAULT_CONFIG();
    custom["resource_match"] = Json::parse(R"({"Upper": ["Atlas"], "Accented": ["école"]})");
    EXPECT_EQ(resource_field_for("Atlas.pdf", custom), "");
    EXPECT_EQ(resource_field_for("ÉCOLE NORMALE.pdf", custom), "Accented");
    EXPECT_EQ(resource_field_for("anything", DEFAULT_CONFIG()), "");
}

TEST_F(ConfigTest, DotEnvQuotingAndPrecedence) {
    EnvGuard a("VORN_T_A"), q1("VORN_T_Q1"), q2("VORN_T_Q2"), q3("VORN_T_Q3"), q4("VORN_T_Q4"), q5("VORN_T_Q5"),
        empty("VORN_T_EMPTY"), kept("VORN_T_KEPT"), hash("VORN_T_HASH"), second("VORN_T_SECOND");
    for (const char* n : {"VORN_T_A", "VORN_T_Q1", "VORN_T_Q2", "VORN_T_Q3", "VORN_T_Q4", "VORN_T_Q5", "VORN_T_HASH",
                          "VORN_T_SECOND"})
        ::unsetenv(n);
    ::setenv("VORN_T_EMPTY", "", 1);
    ::setenv("VORN_T_KEPT", "original", 1);

    fs::path first = root_ / "first" / ".env";
    fs::path other = root_ / "second" / ".env";
    write(first,
          "   # VORN_T_HASH=commented\n"
          "VORN_T_A=b=c\n"
          "VORN_T_Q1=\"quoted value\"\n"
          "VORN_T_Q2='lone leading\n"
          "  VORN_T_Q3  =  \"\"'both kinds'\"  \r\n"
          "VORN_T_Q4=\"'inner' x\"\n"
          "VORN_T_Q5='\"kept inside\"'\n"
          "no equals sign here\n"
          "VORN_T_EMPTY=filled\n"
          "VORN_T_KEPT=replaced");
    write(other, "VORN_T_SECOND=1\n");

    _load_env({root_ / "missing" / ".env", first, other});
    EXPECT_EQ(std::getenv("VORN_T_HASH"), nullptr);
    EXPECT_STREQ(std::getenv("VORN_T_A"), "b=c");
    EXPECT_STREQ(std::getenv("VORN_T_Q1"), "quoted value");
    EXPECT_STREQ(std::getenv("VORN_T_Q2"), "lone leading");
    EXPECT_STREQ(std::getenv("VORN_T_Q3"), "both kinds");
    // Double quotes go first, then single quotes: "'inner' x" keeps the quote before x.
    EXPECT_STREQ(std::getenv("VORN_T_Q4"), "inner' x");
    // Single quotes around double quotes: the doubles are not at the ends when they are looked at.
    EXPECT_STREQ(std::getenv("VORN_T_Q5"), "\"kept inside\"");
    EXPECT_STREQ(std::getenv("VORN_T_EMPTY"), "");
    EXPECT_STREQ(std::getenv("VORN_T_KEPT"), "original");
    // Only the first existing file is read.
    EXPECT_EQ(std::getenv("VORN_T_SECOND"), nullptr);

    // The working folder's .env comes first, then the one at the installation's root.
    auto candidates = _env_candidates();
    ASSERT_EQ(candidates.size(), 2u);
    EXPECT_EQ(candidates[0], fs::path(".env"));
    EXPECT_EQ(candidates[1].filename(), ".env");
    EXPECT_TRUE(fs::is_directory(candidates[1].parent_path() / "vorn")) << candidates[1];
}

// A reader on another thread sees the whole old or the whole new value while the main thread
// keeps replacing a credential.
TEST_F(ConfigTest, CredentialVariablesAreReadWholeWhileBeingReplaced) {
    EnvGuard guard("VORN_T_CREDENTIAL");
    const std::string a(300, 'a'), b = std::string(200, 'b') + "-rotated";
    set_credential_env("VORN_T_CREDENTIAL", a);
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0}, reads{0};
    std::thread reader([&] {
        while (!stop) {
            std::string v = credential_env("VORN_T_CREDENTIAL");
            if (v != a && v != b) ++torn;
            ++reads;
        }
    });
    // Writes start once the reader runs and go on until it has read many times in between, however
    // the two threads are scheduled.
    while (reads == 0) std::this_thread::yield();
    for (int i = 0; i < 20000 || reads < 2000; ++i) {
        set_credential_env("VORN_T_CREDENTIAL", i % 2 ? a : b);
        // Other variables change too, which makes the C library grow and move the environment.
        if (i % 1000 == 0 && i < 20000) set_credential_env("VORN_T_CREDENTIAL_" + std::to_string(i), "x");
    }
    stop = true;
    reader.join();
    for (int i = 0; i < 20000; i += 1000) ::unsetenv(("VORN_T_CREDENTIAL_" + std::to_string(i)).c_str());
    EXPECT_EQ(torn, 0);
    EXPECT_GE(reads, 2000);
    EXPECT_EQ(credential_env("VORN_T_UNSET_CREDENTIAL"), "");
}

}  // namespace
