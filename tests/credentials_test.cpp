// Credentials in a real Secret Service (the GNOME Keyring that scripts/with-services.sh starts
// in a private D-Bus session): store, read, replace, delete, and the lookups built on them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <unistd.h>

#include "vorn/base/secret_store.hpp"
#include "vorn/settings/config.hpp"
#include "vorn/settings/credentials.hpp"

using namespace vorn;

namespace {

// Restores an environment variable on scope exit.
class EnvGuard {
public:
    explicit EnvGuard(const char* name) : name_(name) {
        if (const char* v = std::getenv(name)) old_ = v;
    }
    ~EnvGuard() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

class Keychain : public ::testing::Test {
protected:
    void SetUp() override {
        // These tests write and delete items, ANTHROPIC_API_KEY among them: never in a real
        // learner's keyring, only in the private one of the test services.
        ASSERT_NE(std::getenv("VORN_SERVICES_BUS"), nullptr)
            << "run under scripts/with-services.sh (a private D-Bus session with its own keyring)";
    }
    // An account name of this run alone.
    std::string account(const std::string& what) const {
        return "VORN_TEST_" + what + "_" + std::to_string(::getpid());
    }
};

TEST_F(Keychain, StoreReadReplaceDelete) {
    const std::string name = account("KEY");
    EXPECT_EQ(keychain_get(name), "");
    ASSERT_TRUE(keychain_set(name, "sk-first"));
    EXPECT_EQ(keychain_get(name), "sk-first");
    ASSERT_TRUE(keychain_set(name, "sk-second"));
    EXPECT_EQ(keychain_get(name), "sk-second");
    // The item is found by service and account, so another account is a different item.
    EXPECT_EQ(keychain_get(name + "_OTHER"), "");
    EXPECT_EQ(secret_lookup("another-service", name), "");

    EXPECT_TRUE(keychain_set(name, ""));
    EXPECT_EQ(keychain_get(name), "");
    // Deleting what is not there still reports success.
    EXPECT_TRUE(keychain_set(name, ""));
}

TEST_F(Keychain, ReadsTrimSurroundingWhiteSpaceAndKeepUnicode) {
    const std::string name = account("PADDED");
    ASSERT_TRUE(keychain_set(name, "  code with inner space\n"));
    EXPECT_EQ(keychain_get(name), "code with inner space");
    ASSERT_TRUE(keychain_set(name, "clé-ключ-🔑"));
    EXPECT_EQ(keychain_get(name), "clé-ключ-🔑");
    EXPECT_TRUE(keychain_set(name, ""));
}

TEST_F(Keychain, LookupPrefersANonEmptyEnvironmentValue) {
    const std::string name = account("LOOKUP");
    EnvGuard guard(name.c_str());
    ASSERT_TRUE(keychain_set(name, "from-keyring"));

    ::unsetenv(name.c_str());
    EXPECT_EQ(lookup_credential(name), "from-keyring");
    set_credential_env(name, "");
    EXPECT_EQ(lookup_credential(name), "from-keyring");
    set_credential_env(name, "from-env");
    EXPECT_EQ(lookup_credential(name), "from-env");
    EXPECT_TRUE(keychain_set(name, ""));
}

TEST_F(Keychain, CredentialsLoadIntoAnEnvironmentThatLacksThem) {
    EnvGuard key_guard("ANTHROPIC_API_KEY");
    EnvGuard ws_guard("ANTHROPIC_WORKSPACE_ID");
    EnvGuard openai_guard("OPENAI_API_KEY");
    ASSERT_TRUE(keychain_set("ANTHROPIC_API_KEY", "sk-ant-stored"));
    ASSERT_TRUE(keychain_set("ANTHROPIC_WORKSPACE_ID", "ws-stored"));
    ASSERT_TRUE(keychain_set("OPENAI_API_KEY", "sk-openai-stored"));

    // An empty variable counts as missing; a non-empty one wins over the keyring.
    ::setenv("ANTHROPIC_API_KEY", "", 1);
    ::setenv("ANTHROPIC_WORKSPACE_ID", "ws-from-env", 1);
    ::unsetenv("OPENAI_API_KEY");
    load_credentials_into_env();
    EXPECT_EQ(credential_env("ANTHROPIC_API_KEY"), "sk-ant-stored");
    EXPECT_EQ(credential_env("ANTHROPIC_WORKSPACE_ID"), "ws-from-env");
    // The OpenAI key and the invite code are looked up when needed, not loaded.
    EXPECT_EQ(std::getenv("OPENAI_API_KEY"), nullptr);
    EXPECT_EQ(lookup_credential("OPENAI_API_KEY"), "sk-openai-stored");

    // The .env loader ends by loading credentials, even when it found no file.
    ::unsetenv("ANTHROPIC_API_KEY");
    _load_env({"/nonexistent/.env"});
    EXPECT_EQ(credential_env("ANTHROPIC_API_KEY"), "sk-ant-stored");

    for (const char* name : {"ANTHROPIC_API_KEY", "ANTHROPIC_WORKSPACE_ID", "OPENAI_API_KEY"})
        EXPECT_TRUE(keychain_set(name, ""));
}

// Without any Secret Service, reads are empty and stores fail, quickly and without a crash. Run in
// a fresh process (threadsafe death-test style re-executes the binary), so no connection made by
// the other tests is reused.
TEST(KeychainWithoutService, ReadsEmptyAndStoresFail) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vorn-no-bus", 1);
            ::unsetenv("DISPLAY");
            bool ok = keychain_get("VORN_TEST_NOBUS").empty() && !keychain_set("VORN_TEST_NOBUS", "secret") &&
                      keychain_set("VORN_TEST_NOBUS", "") && lookup_credential("VORN_TEST_NOBUS").empty();
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// With no session bus named at all (and an X display that GIO could launch one through), the
// store is not asked: reads are empty and stores fail, and no bus is started for us.
TEST(KeychainWithoutService, NoBusNamedMeansNoStore) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
            ::setenv("XDG_RUNTIME_DIR", "/nonexistent/vorn-runtime", 1);
            bool ok = keychain_get("VORN_TEST_NOBUS").empty() && !keychain_set("VORN_TEST_NOBUS", "secret") &&
                      keychain_set("VORN_TEST_NOBUS", "") && std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr;
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
