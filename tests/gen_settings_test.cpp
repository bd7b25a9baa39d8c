// Generation settings derived from the configuration, with credentials from the environment
// and the real secret store of the test session.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "vorn/ai/gen_settings.hpp"
#include "vorn/base/error.hpp"
#include "vorn/base/fsutil.hpp"
#include "vorn/settings/config.hpp"
#include "vorn/settings/credentials.hpp"
#include "vorn/tags/tagtree.hpp"

namespace fs = std::filesystem;
using namespace vorn;
using Tags = std::vector<std::string>;

namespace {

class GenSettings : public ::testing::Test {
protected:
    void SetUp() override {
        dir = make_private_temp_dir("vorn-gen-settings-");
        setenv("ANKIVORN_HOME", dir.c_str(), 1);
        for (const char* v : {"VORN_INVITE_CODE", "OPENAI_API_KEY"}) set_credential_env(v, "");
    }
    void TearDown() override {
        keychain_set("VORN_INVITE_CODE", "");
        keychain_set("OPENAI_API_KEY", "");
        unsetenv("ANKIVORN_HOME");
        fs::remove_all(dir);
    }
    static Json cfg_with(std::initializer_list<std::pair<const char*, Json>> members) {
        Json c = DEFAULT_CONFIG();
        for (const auto& [k, v] : members) c[k] = v;
        return c;
    }
    fs::path dir;
};

}  // namespace

TEST_F(GenSettings, OpenAiDefaultsForEmptyModelAndBaseUrl) {
    set_credential_env("OPENAI_API_KEY", "sk-env");
    GenConfig g = gen_config(cfg_with({{"provider", "openai"}, {"openai_model", ""}, {"openai_base_url", ""}}));
    EXPECT_EQ(g.provider, "openai");
    EXPECT_EQ(g.model, "gpt-5-mini");
    EXPECT_EQ(g.base_url, DEFAULT_OPENAI_BASE_URL);
    EXPECT_EQ(g.api_key, "sk-env");
    Json bare = Json::object();
    bare["provider"] = "openai";
    EXPECT_EQ(gen_config(bare).model, "gpt-5-mini");
    EXPECT_EQ(gen_config(bare).base_url, DEFAULT_OPENAI_BASE_URL);
    EXPECT_EQ(gen_config(cfg_with({{"provider", "openai"}, {"openai_model", "llama"}, {"openai_base_url", "http://127.0.0.1:1/v1"}})).model,
              "llama");
}

TEST_F(GenSettings, HostedTakesTheStoredInviteCodeWhenTheEnvironmentIsEmpty) {
    ASSERT_TRUE(keychain_set("VORN_INVITE_CODE", "stored-code"));
    GenConfig g = gen_config(cfg_with({{"provider", "hosted"}, {"model", "claude-x"}, {"hosted_server", "http://h"}}));
    EXPECT_EQ(g.model, "hosted");
    EXPECT_EQ(g.provider, "hosted");
    EXPECT_EQ(g.server, "http://h");
    EXPECT_EQ(g.invite_code, "stored-code");
    set_credential_env("VORN_INVITE_CODE", "env-code");
    EXPECT_EQ(gen_config(cfg_with({{"provider", "hosted"}})).invite_code, "env-code");
    Json no_server = cfg_with({{"provider", "hosted"}});
    no_server.erase("hosted_server");
    EXPECT_EQ(gen_config(no_server).server, "");
}

TEST_F(GenSettings, AnthropicForAnyOtherProvider) {
    set_credential_env("OPENAI_API_KEY", "sk-should-not-appear");
    for (const char* provider : {"anthropic", "something-else"}) {
        GenConfig g = gen_config(cfg_with({{"provider", provider}, {"model", "claude-test-1"}}));
        EXPECT_EQ(g.provider, "anthropic");
        EXPECT_EQ(g.model, "claude-test-1");
        EXPECT_EQ(g.server, "");
        EXPECT_EQ(g.invite_code, "");
        EXPECT_EQ(g.base_url, "");
        EXPECT_EQ(g.api_key, "");
    }
    Json c = cfg_with({{"model", "claude-test-2"}});
    c.erase("provider");
    EXPECT_EQ(gen_config(c).provider, "anthropic");
}

TEST_F(GenSettings, CommonValuesAndFallbacks) {
    Json c = Json::object();
    c["model"] = "m";
    GenConfig g = gen_config(c);
    EXPECT_EQ(g.effort, "low");
    EXPECT_EQ(g.domain_notes, "");
    EXPECT_EQ(g.max_image_px, 1600);
    EXPECT_TRUE(g.tag_vocab.empty());
    EXPECT_EQ(g.max_tokens, 4000);
    EXPECT_EQ(g.thinking, "adaptive");
    EXPECT_TRUE(g.slim);
    GenConfig h = gen_config(cfg_with({{"effort", "high"}, {"domain_notes", "notes"}, {"max_image_px", 1200},
                                       {"tag_vocab", Json::array({"A", "B"})}}));
    EXPECT_EQ(h.effort, "high");
    EXPECT_EQ(h.domain_notes, "notes");
    EXPECT_EQ(h.max_image_px, 1200);
    EXPECT_EQ(h.tag_vocab, (Tags{"A", "B"}));
}

TEST_F(GenSettings, FrameworkRootReplacesTheVocabularyOnlyWhileItHasTopics) {
    Json c = cfg_with({{"tag_vocab", Json::array({"Profile::Tag"})}});
    // No root: the imported tags are not even read (an unreadable file would fail otherwise).
    std::ofstream(tagtree::TAGS_PATH()) << "{not json";
    EXPECT_EQ(effective_tag_vocab(c), Tags{"Profile::Tag"});

    tagtree::save({"Med::Cardio::Valves", "Med::Cardio::Murmurs", "Med::Pages::12", "Other::X"}, "test", Tags{});
    c["tag_framework_root"] = "Med";
    EXPECT_EQ(effective_tag_vocab(c), (Tags{"Med::Cardio", "Med::Cardio::Murmurs", "Med::Cardio::Valves"}));
    c["tag_framework_root"] = "Surgery";
    EXPECT_EQ(effective_tag_vocab(c), Tags{"Profile::Tag"});
    c.erase("tag_vocab");
    EXPECT_TRUE(effective_tag_vocab(c).empty());
}

TEST_F(GenSettings, SettingsOfTheWrongTypeOrRangeAreRefusedByName) {
    struct Case {
        const char* key;
        Json value;
        const char* expected;  // words of the message that say what the key takes
    };
    const Case cases[] = {
        {"max_image_px", 0, "whole number"},
        {"max_image_px", -5, "whole number"},
        {"max_image_px", 1e300, "whole number"},
        {"max_image_px", 1200.5, "whole number"},
        {"max_image_px", "1600", "whole number"},
        {"max_image_px", nullptr, "whole number"},
        {"provider", 5, "\"hosted\", \"openai\", \"local\" or \"anthropic\""},
        {"provider", Json::array({"openai"}), "\"hosted\", \"openai\", \"local\" or \"anthropic\""},
        {"openai_base_url", 5, "text"},
        {"hosted_server", false, "text"},
        {"openai_model", Json::object(), "text"},
        {"model", 3, "text"},
        {"effort", 1, "text"},
    };
    for (const auto& c : cases) {
        Json cfg = cfg_with({{"provider", "openai"}, {c.key, c.value}});
        try {
            GenConfig g = gen_config(cfg);
            ADD_FAILURE() << c.key << " = " << c.value.dump() << " was taken (max_image_px " << g.max_image_px
                          << ", provider " << g.provider << ", base_url " << g.base_url << ")";
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), "ConfigError") << c.key;
            EXPECT_NE(e.message().find(c.key), std::string::npos) << e.message();
            EXPECT_NE(e.message().find(c.expected), std::string::npos) << e.message();
        }
    }
    // Sound values still pass, a whole number written with a fraction part included.
    for (const Json& px : {Json(64), Json(1600), Json(1600.0), Json(8000)})
        EXPECT_EQ(gen_config(cfg_with({{"max_image_px", px}})).max_image_px, px.get<double>()) << px.dump();
}
