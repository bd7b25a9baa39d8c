// The settings, setup-guide and today's-cards windows' handlers, driven message by message as the
// pages send them, against real session folders, real Anki collections and packages, the test
// services' keyring and a stand-in for the hosted service on 127.0.0.1.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "app/logic/autostart.hpp"
#include "app/logic/review_logic.hpp"
#include "app/logic/settings_logic.hpp"
#include "app/logic/texts.hpp"
#include "app/logic/welcome_logic.hpp"
#include "support/scoped_env.hpp"
#include "support/stub_server.hpp"
#include "support/temp_home.hpp"
#include "vorn/ai/hosted.hpp"
#include "vorn/anki/export.hpp"
#include "vorn/base/crypto.hpp"
#include "vorn/base/fsutil.hpp"
#include "vorn/cards/session.hpp"
#include "vorn/settings/config.hpp"
#include "vorn/settings/credentials.hpp"
#include "vorn/settings/profiles.hpp"
#include "vorn/tags/tagtree.hpp"

namespace fs = std::filesystem;
using namespace tavrin;
using vorn::Json;
using vorn::test::ScopedEnv;
using vorn::test::StubServer;

namespace {

const std::vector<std::string_view> CREDENTIALS = {vorn::ANTHROPIC_API_KEY, vorn::ANTHROPIC_WORKSPACE_ID,
                                                   vorn::OPENAI_API_KEY, vorn::VORN_INVITE_CODE};

// Every call a handler makes to its page, and whether it hid the window.
struct Page {
    struct Call {
        std::string fn;
        std::vector<Json> args;
    };
    std::vector<Call> calls;
    std::vector<std::string> events;  // "call:{fn}" and "hide", in order

    PageCalls sink() {
        return PageCalls{[this](const std::string& fn, std::vector<Json> args) {
                             calls.push_back({fn, std::move(args)});
                             events.push_back("call:" + fn);
                         },
                         [this] { events.push_back("hide"); }};
    }
    std::vector<std::string> fns() const {
        std::vector<std::string> out;
        for (const auto& c : calls) out.push_back(c.fn);
        return out;
    }
    const Call& last() const { return calls.back(); }
    bool hidden() const { return std::find(events.begin(), events.end(), "hide") != events.end(); }
    void clear() {
        calls.clear();
        events.clear();
    }
    std::string all_text() const {
        std::string s;
        for (const auto& c : calls)
            for (const auto& a : c.args) s += a.dump() + "\n";
        return s;
    }
};

// A private application folder, Anki folder and autostart folder, an environment and keyring
// without any of our credentials, all restored afterwards.
class AppWindows : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("VORN_SERVICES_BUS"), nullptr)
            << "run under scripts/with-services.sh (a private D-Bus session with its own keyring)";
        home = std::make_unique<vorn::test::TempHome>("tavrin-windows-test-", "app");
        data_home = std::make_unique<ScopedEnv>("XDG_DATA_HOME", (home->dir() / "data").string());
        config_home = std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", (home->dir() / "config").string());
        dev = std::make_unique<ScopedEnv>("VORN_DEV", std::nullopt);
        for (auto name : CREDENTIALS) {
            envs.push_back(std::make_unique<ScopedEnv>(std::string(name).c_str(), std::nullopt));
            vorn::keychain_set(name, "");
        }
    }
    void TearDown() override {
        for (auto name : CREDENTIALS) vorn::keychain_set(name, "");
        envs.clear();
    }

    // An Anki profile folder with a current collection holding `tags` and two decks.
    fs::path anki_collection(const std::string& profile, const std::vector<std::string>& tags) {
        fs::path col = home->dir() / "data" / "Anki2" / profile / "collection.anki2";
        fs::create_directories(col.parent_path());
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open(col.c_str(), &db), SQLITE_OK);
        std::string sql =
            "create table decks (id integer primary key, name text);"
            "create table tags (tag text primary key);"
            "create table notes (id integer primary key, tags text);"
            "insert into decks (name) values ('Default'), ('Med\x1f" "Cardio'), ('Anatomy');";
        for (const auto& t : tags) sql += "insert into tags (tag) values ('" + t + "');";
        char* err = nullptr;
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
        sqlite3_free(err);
        sqlite3_close(db);
        return col;
    }

    std::unique_ptr<vorn::test::TempHome> home;
    std::unique_ptr<ScopedEnv> data_home, config_home, dev;
    std::vector<std::unique_ptr<ScopedEnv>> envs;
};

Json msg(const std::string& action, Json members = Json::object()) {
    Json m = Json{{"action", action}};
    for (auto& [k, v] : members.items()) m[k] = v;
    return m;
}

// ---------------------------------------------------------------- settings

struct Settings {
    Page page;
    std::vector<Json> handed;             // configurations given to the save callback
    std::optional<std::string> refusal;   // what the callback answers
    std::string chosen;                   // what the file chooser answers
    int chooser_opened = 0;
    SettingsLogic logic{[this](const Json& cfg) {
                            handed.push_back(cfg);
                            if (refusal) return refusal;
                            vorn::save_config(cfg);
                            return std::optional<std::string>();
                        },
                        page.sink(), [this] {
                            ++chooser_opened;
                            return chosen;
                        }};
};

TEST_F(AppWindows, SettingsInitListsProfilesCredentialsAndAnkiProfiles) {
    Json cfg = vorn::load_config();
    cfg["saved_profiles"] = {{"custom: general", vorn::setup_of(cfg)}, {"Boards", vorn::setup_of(cfg)}};
    ASSERT_TRUE(vorn::keychain_set(vorn::ANTHROPIC_API_KEY, "sk-ant-only-in-keyring"));
    ASSERT_TRUE(vorn::keychain_set(vorn::ANTHROPIC_WORKSPACE_ID, "wrkspc_7"));
    vorn::set_credential_env(vorn::OPENAI_API_KEY, "sk-openai-from-env");
    fs::path older = anki_collection("User 1", {"A::b"});
    fs::path newer = anki_collection("Work", {"A::c"});
    const auto old_time = fs::last_write_time(newer) - std::chrono::hours(1);
    fs::last_write_time(older, old_time);

    Settings s;
    s.logic.show(cfg);
    ASSERT_EQ(s.page.fns(), std::vector<std::string>{"init"});
    const Json& p = s.page.last().args.at(0);
    EXPECT_EQ(p["cfg"], cfg);
    ASSERT_EQ(p["profiles"].size(), 10u);
    EXPECT_EQ(p["profiles"][0], Json::array({"general", vorn::PROFILES()[0].label}));
    EXPECT_EQ(p["profiles"][7][0], "science");
    EXPECT_EQ(p["profiles"][8], Json::array({"custom: general", "custom: general"}));
    EXPECT_EQ(p["profiles"][9], Json::array({"Boards", "Boards"}));
    EXPECT_EQ(p["has_key"], true);
    EXPECT_EQ(p["has_openai_key"], true);
    EXPECT_EQ(p["has_code"], false);
    EXPECT_EQ(p["workspace"], "wrkspc_7");
    EXPECT_EQ(p["anki_profiles"], Json::array({"Work", "User 1"}));
    EXPECT_EQ(p["dev"], false);
    EXPECT_EQ(p["autostart"], false);
    EXPECT_EQ(p["tags"], Json({{"count", 0}, {"source", ""}, {"imported_at", ""}, {"decks", Json::array()}}));
    EXPECT_EQ(p["roots"], Json::array());
    // Only whether a secret is present reaches the page.
    EXPECT_EQ(s.page.all_text().find("sk-"), std::string::npos);

    // The developer flag: the configuration's true-like "developer", or VORN_DEV when not empty.
    struct Case {
        std::optional<Json> developer;
        std::optional<std::string> env;
        bool dev;
    };
    for (const Case& c : {Case{std::nullopt, "1", true}, Case{std::nullopt, "", false}, Case{Json(1), std::nullopt, true},
                          Case{Json("yes"), std::nullopt, true}, Case{Json(false), std::nullopt, false},
                          Case{Json(0), std::nullopt, false}}) {
        ScopedEnv env("VORN_DEV", c.env);
        Json with = cfg;
        if (c.developer) with["developer"] = *c.developer;
        EXPECT_EQ(developer_mode(with), c.dev) << (c.developer ? c.developer->dump() : "-") << " " << c.env.value_or("-");
    }
}

TEST_F(AppWindows, SettingsRootsAreTheFortyLargest) {
    // 45 candidate roots "R{i}" with 5 + i topical tags each, plus a branch of page numbers.
    std::vector<std::string> tags;
    for (int i = 0; i < 45; ++i)
        for (int j = 0; j < 5 + i; ++j) tags.push_back("R" + std::to_string(i) + "::t" + std::to_string(j));
    for (int j = 10; j < 30; ++j) tags.push_back("Pages::" + std::to_string(j));
    vorn::tagtree::save(tags, "test.apkg");
    Json roots = roots_list(tags);
    ASSERT_EQ(roots.size(), 40u);
    EXPECT_EQ(roots[0], Json::array({"R44", 49}));
    EXPECT_EQ(roots[39], Json::array({"R5", 10}));

    Settings s;
    s.logic.show(vorn::load_config());
    const Json& p = s.page.last().args.at(0);
    EXPECT_EQ(p["roots"], roots);
    EXPECT_EQ(p["tags"]["count"], tags.size());
    EXPECT_EQ(p["tags"]["source"], "test.apkg");
}

TEST_F(AppWindows, SettingsProfilesChangeOnlyTheWorkingCopy) {
    Json cfg = vorn::load_config();
    cfg["tag_framework_root"] = "Med";
    Json saved_setup = vorn::setup_of(cfg);
    saved_setup["domain_notes"] = "my own notes";
    saved_setup["tag_framework_root"] = "Mine";
    cfg["saved_profiles"] = {{"Boards", saved_setup}};
    vorn::save_config(cfg);
    const std::string on_disk = vorn::read_file(vorn::CONFIG_PATH());

    Settings s;
    s.logic.show(cfg);
    s.page.clear();
    s.logic.on_message(msg("apply_profile", {{"key", "medicine"}}));
    ASSERT_EQ(s.page.fns(), std::vector<std::string>{"profileApplied"});
    Json applied = s.page.last().args.at(0);
    EXPECT_EQ(applied, vorn::apply_profile(cfg, "medicine"));
    EXPECT_EQ(applied["tag_framework_root"], "Med");
    EXPECT_EQ(s.logic.working_copy(), applied);
    EXPECT_EQ(vorn::read_file(vorn::CONFIG_PATH()), on_disk);

    // An unknown key still answers, with the working copy as it was.
    s.logic.on_message(msg("apply_profile", {{"key", "astrology"}}));
    EXPECT_EQ(s.page.last().fn, "profileApplied");
    EXPECT_EQ(s.page.last().args.at(0), applied);

    // A saved profile's setup is laid over the working copy, root included.
    s.logic.on_message(msg("apply_profile", {{"key", "Boards"}}));
    Json boards = s.page.last().args.at(0);
    EXPECT_EQ(boards["profile"], "Boards");
    EXPECT_EQ(boards["domain_notes"], "my own notes");
    EXPECT_EQ(boards["tag_framework_root"], "Mine");
    EXPECT_EQ(boards["resource_fields"], cfg["resource_fields"]);
    EXPECT_EQ(boards["saved_profiles"], cfg["saved_profiles"]);  // nothing is filed
    EXPECT_EQ(vorn::read_file(vorn::CONFIG_PATH()), on_disk);

    // A later show starts again from the application's configuration.
    s.logic.show(cfg);
    EXPECT_EQ(s.logic.working_copy(), cfg);
}

TEST_F(AppWindows, SettingsPreviewAndRefreshReadTheStoredTags) {
    vorn::tagtree::save({"Med::Cardio::Valves", "Med::Pulm", "Med::Renal", "Med::12", "Law::Torts"}, "x.apkg",
                        std::vector<std::string>{"Deck A"});
    Settings s;
    Json cfg = vorn::load_config();
    cfg["tag_framework_root"] = "Med";
    s.logic.show(cfg);
    s.page.clear();

    struct Case {
        Json members;
        Json names;
    };
    for (const Case& c : {Case{{{"root", "Med"}}, Json::array({"Cardio", "Pulm", "Renal"})},
                          Case{{{"root", ""}}, Json::array()}, Case{Json::object(), Json::array()},
                          Case{{{"root", "Nothing"}}, Json::array()}}) {
        s.logic.on_message(msg("preview_root", c.members));
        ASSERT_EQ(s.page.last().fn, "preview");
        EXPECT_EQ(s.page.last().args, std::vector<Json>{c.names}) << c.members.dump();
    }

    s.page.clear();
    s.logic.on_message(msg("refresh_tags"));
    ASSERT_EQ(s.page.fns(), std::vector<std::string>{"tags"});
    const auto& args = s.page.last().args;
    ASSERT_EQ(args.size(), 3u);
    EXPECT_EQ(args[0]["count"], 5);
    EXPECT_EQ(args[0]["source"], "x.apkg");
    EXPECT_EQ(args[0]["decks"], Json::array({"Deck A"}));
    EXPECT_EQ(args[1], Json::array());  // no node has five topical tags below it
    EXPECT_EQ(args[2], "Med");

    // Without a root in the working copy the third argument is empty text.
    Json no_root = cfg;
    no_root.erase("tag_framework_root");
    s.logic.show(no_root);
    s.logic.on_message(msg("refresh_tags"));
    EXPECT_EQ(s.page.last().args.at(2), "");
}

TEST_F(AppWindows, SettingsImportFromTheLocalAnkiCollection) {
    Settings s;
    s.logic.show(vorn::load_config());
    s.page.clear();

    // No Anki folder at all: one error status and nothing else.
    s.logic.on_message(msg("import_anki"));
    ASSERT_EQ(s.page.fns(), std::vector<std::string>{"status"});
    EXPECT_EQ(s.page.last().args, (std::vector<Json>{NO_ANKI_COLLECTION, true}));
    EXPECT_FALSE(fs::exists(vorn::tagtree::TAGS_PATH()));

    anki_collection("User 1", {"Med::Cardio", "Med::Pulm", "Law::Torts"});
    s.page.clear();
    s.logic.on_message(msg("import_anki"));
    ASSERT_EQ(s.page.fns(), (std::vector<std::string>{"decks", "tags", "status"}));
    EXPECT_EQ(s.page.calls[0].args, std::vector<Json>{Json::array({"Anatomy", "Med::Cardio"})});
    EXPECT_EQ(s.page.calls[1].args[0]["count"], 3);
    EXPECT_EQ(s.page.calls[1].args[0]["source"], "Anki (User 1)");
    EXPECT_EQ(s.page.calls[2].args, std::vector<Json>{"Imported 3 tags from your Anki collection."});
    Json stored = vorn::tagtree::load();
    EXPECT_EQ(stored["tags"], Json::array({"Law::Torts", "Med::Cardio", "Med::Pulm"}));
    EXPECT_EQ(stored["decks"], Json::array({"Anatomy", "Med::Cardio"}));
}

TEST_F(AppWindows, SettingsImportFromAPackageFile) {
    // A real package from the package builder, with tagged cards.
    vorn::Session day("2025-01-02");
    for (int i = 0; i < 3; ++i) {
        vorn::Card c;
        c.id = "00000000000000a" + std::to_string(i);
        c.text = "{{c1::card " + std::to_string(i) + "}}";
        c.tags = {"Pharm::Antibiotics", i == 2 ? "Micro::Gram_pos" : "Pharm::Antibiotics"};
        day.add(c);
    }
    fs::path apkg = home->dir() / "exported deck.apkg";
    vorn::export_session(day, day.load(), vorn::load_config(), apkg);
    vorn::tagtree::save({"Old::Tag"}, "Anki (User 1)", std::vector<std::string>{"Kept deck"});

    Settings s;
    s.logic.show(vorn::load_config());
    s.page.clear();

    // Cancelled in the file chooser: no reply at all.
    s.logic.on_message(msg("import_apkg"));
    EXPECT_EQ(s.chooser_opened, 1);
    EXPECT_TRUE(s.page.calls.empty());
    EXPECT_EQ(vorn::tagtree::load()["source"], "Anki (User 1)");

    s.chosen = apkg.string();
    s.logic.on_message(msg("import_apkg"));
    ASSERT_EQ(s.page.fns(), (std::vector<std::string>{"tags", "status"}));
    Json stored = vorn::tagtree::load();
    EXPECT_EQ(stored["source"], "exported deck.apkg");
    EXPECT_EQ(stored["decks"], Json::array({"Kept deck"}));
    EXPECT_EQ(s.page.calls[0].args[0]["decks"], Json::array({"Kept deck"}));
    const size_t count = vorn::tagtree::tags_of(stored).size();
    EXPECT_GE(count, 2u);
    EXPECT_EQ(s.page.calls[1].args, std::vector<Json>{"Imported " + std::to_string(count) + " tags from exported deck.apkg."});

    // A file that is not a package: the failure is shown and tags.json stays as it was.
    fs::path bogus = home->dir() / "notes.apkg";
    vorn::write_file_atomic(bogus, "not a zip");
    s.chosen = bogus.string();
    s.page.clear();
    s.logic.on_message(msg("import_apkg"));
    ASSERT_EQ(s.page.fns(), std::vector<std::string>{"status"});
    EXPECT_EQ(s.page.last().args.size(), 2u);
    EXPECT_EQ(s.page.last().args[1], true);
    EXPECT_EQ(vorn::tagtree::load(), stored);
}

TEST_F(AppWindows, SettingsSaveStoresCredentialsThenHandsOverTheConfiguration) {
    ASSERT_TRUE(vorn::keychain_set(vorn::ANTHROPIC_API_KEY, "sk-ant-old"));
    ASSERT_TRUE(vorn::keychain_set(vorn::ANTHROPIC_WORKSPACE_ID, "wrkspc_old"));
    vorn::set_credential_env(vorn::ANTHROPIC_WORKSPACE_ID, "wrkspc_old");
    Json cfg = vorn::load_config();
    vorn::save_config(cfg);
    const std::string on_disk = vorn::read_file(vorn::CONFIG_PATH());

    Settings s;
    s.logic.show(cfg);
    s.page.clear();

    // Refused: the text is shown with the error flag, the window stays, the working copy and
    // config.json are unchanged, but the new invite code given in the same message is stored.
    Json equal = cfg;
    equal["text_hotkey"] = equal["hotkey"];
    s.refusal = "The two shortcuts must be different.";
    s.logic.on_message(msg("save", {{"cfg", equal}, {"api_key", ""}, {"invite", "  inv-new\n"}, {"workspace", ""}}));
    ASSERT_EQ(s.handed.size(), 1u);
    EXPECT_EQ(s.handed[0], equal);
    EXPECT_EQ(s.page.events, std::vector<std::string>{"call:status"});
    EXPECT_EQ(s.page.last().args, (std::vector<Json>{"The two shortcuts must be different.", true}));
    EXPECT_EQ(s.logic.working_copy(), cfg);
    EXPECT_EQ(vorn::read_file(vorn::CONFIG_PATH()), on_disk);
    EXPECT_EQ(vorn::keychain_get(vorn::VORN_INVITE_CODE), "inv-new");
    EXPECT_EQ(vorn::credential_env(vorn::VORN_INVITE_CODE), "inv-new");
    // An empty key field keeps the stored key; an empty workspace deletes the stored id and
    // removes the variable.
    EXPECT_EQ(vorn::keychain_get(vorn::ANTHROPIC_API_KEY), "sk-ant-old");
    EXPECT_EQ(vorn::keychain_get(vorn::ANTHROPIC_WORKSPACE_ID), "");
    EXPECT_EQ(std::getenv("ANTHROPIC_WORKSPACE_ID"), nullptr);

    // Accepted: keys stored, the working copy becomes the saved configuration, the window hides.
    s.refusal.reset();
    s.page.clear();
    Json changed = cfg;
    changed["deck_name"] = "Boards";
    s.logic.on_message(msg("save", {{"cfg", changed},
                                    {"api_key", "sk-ant-new"},
                                    {"openai_key", "sk-oa-new"},
                                    {"workspace", "wrkspc_new"}}));
    EXPECT_EQ(s.page.events, std::vector<std::string>{"hide"});
    EXPECT_EQ(s.logic.working_copy(), changed);
    EXPECT_EQ(vorn::load_config()["deck_name"], "Boards");
    EXPECT_EQ(vorn::keychain_get(vorn::ANTHROPIC_API_KEY), "sk-ant-new");
    EXPECT_EQ(vorn::credential_env(vorn::ANTHROPIC_API_KEY), "sk-ant-new");
    EXPECT_EQ(vorn::keychain_get(vorn::OPENAI_API_KEY), "sk-oa-new");
    EXPECT_EQ(vorn::keychain_get(vorn::ANTHROPIC_WORKSPACE_ID), "wrkspc_new");
    EXPECT_EQ(vorn::credential_env(vorn::ANTHROPIC_WORKSPACE_ID), "wrkspc_new");
    EXPECT_EQ(vorn::keychain_get(vorn::VORN_INVITE_CODE), "inv-new");  // no "invite" member: kept

    // The next show tells the page only that the keys are there.
    s.page.clear();
    s.logic.show(changed);
    const Json& p = s.page.last().args.at(0);
    EXPECT_EQ(p["has_key"], true);
    EXPECT_EQ(p["has_code"], true);
    EXPECT_EQ(p["has_openai_key"], true);
    EXPECT_EQ(s.page.all_text().find("sk-"), std::string::npos);
    EXPECT_EQ(s.page.all_text().find("inv-new"), std::string::npos);
}

TEST_F(AppWindows, SettingsFailuresAreShownAndChangeNothing) {
    Settings s;
    Json cfg = vorn::load_config();
    s.logic.show(cfg);
    s.page.clear();

    struct Case {
        Json message;
        std::string text;
    };
    for (const Case& c : {Case{msg("save"), "KeyError: 'cfg'"},
                          Case{msg("save", {{"cfg", "not an object"}}), "TypeError: 'cfg' must be an object"},
                          Case{msg("apply_profile"), "KeyError: 'key'"}}) {
        s.page.clear();
        s.logic.on_message(c.message);
        ASSERT_EQ(s.page.fns(), std::vector<std::string>{"status"}) << c.message.dump();
        EXPECT_EQ(s.page.last().args, (std::vector<Json>{c.text, true}));
    }
    EXPECT_TRUE(s.handed.empty());
    EXPECT_EQ(s.logic.working_copy(), cfg);

    // Unknown actions, and messages that are not what a page posts, are ignored.
    s.page.clear();
    for (const Json& m : {msg("launch_rockets"), Json::object(), Json{{"action", 7}}}) s.logic.on_message(m);
    EXPECT_TRUE(s.page.calls.empty());
    EXPECT_FALSE(s.page.hidden());

    // A tags.json that is not JSON reads as no import (the store warns on standard error): the
    // window shows an empty summary instead of failing.
    vorn::write_file_atomic(vorn::tagtree::TAGS_PATH(), "{broken");
    s.logic.on_message(msg("refresh_tags"));
    ASSERT_EQ(s.page.fns(), std::vector<std::string>{"tags"});
    EXPECT_EQ(s.page.last().args[0]["count"], 0);
    s.page.clear();
    s.logic.show(cfg);
    ASSERT_EQ(s.page.fns(), std::vector<std::string>{"init"});
    EXPECT_EQ(s.page.calls[0].args[0]["tags"]["count"], 0);

    // Close and cancel hide without saving.
    for (const char* a : {"close", "cancel"}) {
        s.page.clear();
        s.logic.on_message(msg(a));
        EXPECT_EQ(s.page.events, std::vector<std::string>{"hide"});
    }
    EXPECT_TRUE(s.handed.empty());
}

TEST_F(AppWindows, SettingsFindsTheModelsOfALocalServer) {
    StubServer ollama;
    ollama.respond([](const vorn::test::Recorded& r) -> vorn::test::Reply {
        if (r.path == "/v1/models") return {200, R"({"data": [{"id": "llava:7b"}, {"id": "llama3.2:3b"}, {"id": "odd"}]})"};
        if (r.path == "/api/show") {
            const std::string model = Json::parse(r.body)["model"];
            if (model == "odd") return {404, R"({"error": "not found"})"};
            return {200, model == "llava:7b" ? R"({"capabilities": ["completion", "vision"]})"
                                             : R"({"capabilities": ["completion"]})"};
        }
        return {404, "{}"};
    });
    Settings st;
    st.logic.on_message(msg("list_models", {{"base_url", " " + ollama.url() + "/v1 "}}));
    ASSERT_EQ(st.page.last().fn, "setModels");
    EXPECT_EQ(st.page.last().args.at(0), Json::parse(R"([{"id": "llava:7b", "images": true},
        {"id": "llama3.2:3b", "images": false}, {"id": "odd", "images": null}])"));
    EXPECT_EQ(st.page.last().args.at(1), "3 models at " + ollama.url() + "/v1.");

    // No server there: the list is empty and the note says so.
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(vorn::test::closed_port()) + "/v1";
    st.logic.on_message(msg("list_models", {{"base_url", nowhere}}));
    EXPECT_EQ(st.page.last().args, (std::vector<Json>{Json::array(), "No model server answers at " + nowhere + "."}));

    // The setup guide needs no credential for a local model.
    Json cfg = vorn::load_config();
    cfg["provider"] = "local";
    EXPECT_TRUE(credential_present(cfg));
    EXPECT_EQ(key_label(cfg, std::nullopt), LOCAL_MODEL_LABEL);
}

TEST_F(AppWindows, SettingsStartAtLoginSwitch) {
    Settings s;
    s.logic.show(vorn::load_config());
    s.page.clear();
    s.logic.on_message(msg("set_autostart", {{"enabled", true}}));
    EXPECT_EQ(s.page.last().args, std::vector<Json>{AUTOSTART_ON_TEXT});
    EXPECT_TRUE(fs::exists(home->dir() / "config" / "autostart" / "tavrin.desktop"));
    s.logic.show(vorn::load_config());
    EXPECT_EQ(s.page.last().args.at(0)["autostart"], true);
    s.logic.on_message(msg("set_autostart", {{"enabled", false}}));
    EXPECT_EQ(s.page.last().args, std::vector<Json>{AUTOSTART_OFF_TEXT});
    EXPECT_FALSE(autostart_enabled());
}

// ---------------------------------------------------------------- setup guide

DesktopChecks checks(bool ax, bool screen, bool global) {
    DesktopChecks d;
    d.accessibility_ok = [ax] { return ax; };
    d.screen_ok = [screen] { return screen; };
    d.request_accessibility = [ax] { return ax ? std::string() : std::string("Log in to an X11 session."); };
    d.request_screen = [] { return std::string(); };
    d.display_shortcut = [](std::string_view combo) { return "shown " + std::string(combo); };
    d.global_shortcuts_available = [global] { return global; };
    return d;
}

struct Guide {
    explicit Guide(Json c, DesktopChecks d = checks(true, true, true))
        : cfg(std::move(c)), logic([this] { return cfg; }, [this] { page.events.push_back("done"); }, page.sink(), d) {}
    Json cfg;
    Page page;
    WelcomeLogic logic;
    Json state() const {
        for (auto it = page.calls.rbegin(); it != page.calls.rend(); ++it)
            if (it->fn == "state" || it->fn == "init") return it->args.at(0);
        return nullptr;
    }
};

// With no secret store to keep them, credentials typed in a window still work for this run, and
// the window that took them says so (the settings window stays open to show it) instead of losing
// them silently at the next start.
TEST_F(AppWindows, CredentialsNoStoreKeepsAreReportedInTheirWindow) {
    StubServer server;
    Json cfg = vorn::load_config();
    cfg["hosted_server"] = server.url() + "/";
    Settings s;
    s.logic.show(cfg);
    Guide g(cfg);
    g.logic.open();
    {
        // No session bus: no Secret Service can answer.
        ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
        ScopedEnv no_runtime("XDG_RUNTIME_DIR", "/nonexistent/vorn-runtime");
        s.page.clear();
        s.logic.on_message(msg("save", {{"cfg", cfg}, {"api_key", "sk-ant-unkept"}, {"invite", "inv-unkept"}, {"workspace", ""}}));
        EXPECT_EQ(s.page.events, std::vector<std::string>{"call:status"});
        EXPECT_EQ(s.page.last().args,
                  (std::vector<Json>{"The Anthropic key and the invite code could not be kept: no keyring (Secret Service) "
                                     "answered. They work until Tavrin quits; start your desktop's keyring (GNOME Keyring or "
                                     "KWallet) and save again to keep them.",
                                     true}));
        EXPECT_EQ(s.handed.size(), 1u);
        EXPECT_EQ(vorn::credential_env(vorn::ANTHROPIC_API_KEY), "sk-ant-unkept");
        EXPECT_EQ(vorn::credential_env(vorn::VORN_INVITE_CODE), "inv-unkept");
        EXPECT_EQ(s.page.all_text().find("unkept"), std::string::npos);

        server.reply(200, R"({"remaining": 20, "allowance": 250, "name": "Ada"})");
        g.page.clear();
        g.logic.on_message(msg("save_code", {{"code", "inv-guide"}}));
        ASSERT_EQ(g.page.fns(), (std::vector<std::string>{"status", "state"}));
        EXPECT_EQ(g.page.calls[0].args,
                  (std::vector<Json>{"Welcome, Ada! 20 captures available. " + unstored_credentials_text({"invite code"}), true}));
        EXPECT_EQ(unstored_credentials_text({"invite code"}),
                  "The invite code could not be kept: no keyring (Secret Service) answered. It works until Tavrin quits; "
                  "start your desktop's keyring (GNOME Keyring or KWallet) and save again to keep it.");
        EXPECT_EQ(vorn::credential_env(vorn::VORN_INVITE_CODE), "inv-guide");
        EXPECT_EQ(g.page.all_text().find("inv-guide"), std::string::npos);
    }
    // With the store back, a save keeps them and the window closes.
    s.page.clear();
    s.logic.on_message(msg("save", {{"cfg", cfg}, {"invite", "inv-kept"}, {"workspace", ""}}));
    EXPECT_EQ(s.page.events, std::vector<std::string>{"hide"});
    EXPECT_EQ(vorn::keychain_get(vorn::VORN_INVITE_CODE), "inv-kept");
}

TEST_F(AppWindows, GuideInviteCodeCheck) {
    StubServer server;
    Json cfg = vorn::load_config();
    cfg["hosted_server"] = server.url() + "/";
    Guide g(cfg);

    g.logic.open();
    ASSERT_EQ(g.page.fns(), std::vector<std::string>{"init"});
    Json st = g.state();
    EXPECT_EQ(st["key"], false);
    EXPECT_EQ(st["key_label"], "");
    EXPECT_EQ(st["hotkey"], "shown <ctrl>+<alt>+s");
    EXPECT_EQ(st["text_hotkey"], "shown <ctrl>+<alt>+t");
    EXPECT_EQ(st["shortcuts_note"], "");
    EXPECT_EQ(st["ax"], true);
    EXPECT_EQ(st["autostart"], false);

    // A code typed with surrounding blanks is checked and stored without them.
    server.reply(200, R"({"remaining": 200, "allowance": 250, "name": "Ada"})");
    g.page.clear();
    g.logic.on_message(msg("save_code", {{"code", "  inv-ada \n"}}));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].method, "GET");
    EXPECT_EQ(server.requests()[0].path, "/v1/me");
    EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer inv-ada");
    ASSERT_EQ(g.page.fns(), (std::vector<std::string>{"status", "state"}));
    EXPECT_EQ(g.page.calls[0].args, std::vector<Json>{"Welcome, Ada! 200 captures available."});
    EXPECT_EQ(g.state()["key"], true);
    EXPECT_EQ(g.state()["key_label"], "Active \u2713 \u00b7 200 captures left");
    EXPECT_EQ(vorn::keychain_get(vorn::VORN_INVITE_CODE), "inv-ada");
    EXPECT_EQ(vorn::credential_env(vorn::VORN_INVITE_CODE), "inv-ada");
    EXPECT_EQ(g.page.all_text().find("inv-ada"), std::string::npos);

    // A reply without a name or remaining count.
    server.reply(200, R"({"allowance": 250})");
    g.page.clear();
    g.logic.on_message(msg("save_code", {{"code", "inv-anon"}}));
    EXPECT_EQ(g.page.calls.at(0).args, std::vector<Json>{"Welcome, ! 0 captures available."});
    EXPECT_EQ(g.state()["key_label"], "Active \u2713 \u00b7 ? captures left");

    // A refused code: the service's words with the error flag; nothing stored, the previous
    // account reply kept.
    server.reply(401, R"({"detail": "Invite code not recognized."})");
    g.page.clear();
    g.logic.on_message(msg("save_code", {{"code", "inv-wrong"}}));
    ASSERT_EQ(g.page.fns(), std::vector<std::string>{"status"});
    EXPECT_EQ(g.page.last().args, (std::vector<Json>{"Invite code not recognized.", true}));
    EXPECT_EQ(vorn::keychain_get(vorn::VORN_INVITE_CODE), "inv-anon");
    EXPECT_EQ(g.logic.account(), Json({{"allowance", 250}}));

    // No code typed: no request.
    g.page.clear();
    g.logic.on_message(msg("save_code", {{"code", "   "}}));
    EXPECT_EQ(g.page.last().args, (std::vector<Json>{CODE_MISSING, true}));
    EXPECT_EQ(server.requests().size(), 3u);

    // An unreachable service.
    g.cfg["hosted_server"] = "http://127.0.0.1:" + std::to_string(vorn::test::closed_port());
    g.page.clear();
    g.logic.on_message(msg("save_code", {{"code", "inv-x"}}));
    EXPECT_EQ(g.page.last().args, (std::vector<Json>{std::string(vorn::HOSTED_UNREACHABLE), true}));
    EXPECT_EQ(vorn::keychain_get(vorn::VORN_INVITE_CODE), "inv-anon");
}

TEST_F(AppWindows, GuideChecksTheCodeWithTheServerItWasGivenFor) {
    StubServer group;
    Json cfg = vorn::load_config();
    EXPECT_EQ(shown_server(cfg), "");  // the default address is left to the field's placeholder
    Guide g(cfg);
    g.logic.open();
    EXPECT_EQ(g.state()["server"], "");

    // A typed address that is not one: no request, the stored address unchanged.
    for (const char* bad : {"cards.example.org", "ftp://cards.example.org", "https://", "https://a b"}) {
        g.page.clear();
        g.logic.on_message(msg("save_code", {{"code", "inv-g"}, {"server", bad}}));
        EXPECT_EQ(g.page.last().args, (std::vector<Json>{SERVER_ADDRESS_INVALID, true})) << bad;
    }
    EXPECT_EQ(group.requests().size(), 0u);
    EXPECT_EQ(vorn::load_config()["hosted_server"], vorn::DEFAULT_SERVER);

    // A code refused by the typed server leaves the stored address as it was.
    group.reply(401, R"({"detail": "Invite code not recognized."})");
    g.page.clear();
    g.logic.on_message(msg("save_code", {{"code", "inv-g"}, {"server", " " + group.url() + "/ "}}));
    EXPECT_EQ(g.page.last().args, (std::vector<Json>{"Invite code not recognized.", true}));
    EXPECT_EQ(vorn::load_config()["hosted_server"], vorn::DEFAULT_SERVER);

    // Code and address checked together: the address becomes the service, the code is stored.
    group.reply(200, R"({"remaining": 30, "allowance": 30, "name": "Study group 4"})");
    g.page.clear();
    g.logic.on_message(msg("save_code", {{"code", "inv-g"}, {"server", group.url() + "/"}}));
    EXPECT_EQ(group.requests().back().path, "/v1/me");
    EXPECT_EQ(group.requests().back().header("Authorization"), "Bearer inv-g");
    EXPECT_EQ(g.page.calls.at(0).args, std::vector<Json>{"Welcome, Study group 4! 30 captures available."});
    EXPECT_EQ(vorn::load_config()["hosted_server"], group.url());
    EXPECT_EQ(vorn::keychain_get(vorn::VORN_INVITE_CODE), "inv-g");
    g.cfg = vorn::load_config();
    EXPECT_EQ(welcome_state(g.cfg, std::nullopt, checks(true, true, true))["server"], group.url());
}

TEST_F(AppWindows, GuideKeyStateFollowsTheProvider) {
    struct Case {
        std::optional<std::string> provider;
        std::string_view stored;  // the one credential in the keyring
        bool key;
        std::string label;
    };
    for (const Case& c : {Case{std::nullopt, vorn::ANTHROPIC_API_KEY, false, ""},
                          Case{"hosted", vorn::ANTHROPIC_API_KEY, false, ""},
                          Case{std::nullopt, vorn::VORN_INVITE_CODE, true, ""},  // present, but no account reply yet
                          Case{"anthropic", vorn::ANTHROPIC_API_KEY, true, "Own key saved \u2713"},
                          Case{"anthropic", vorn::VORN_INVITE_CODE, false, "Own key saved \u2713"},
                          Case{"openai", vorn::ANTHROPIC_API_KEY, true, "Own key saved \u2713"},
                          Case{"openai", vorn::OPENAI_API_KEY, false, "Own key saved \u2713"}}) {
        for (auto name : CREDENTIALS) vorn::keychain_set(name, "");
        ASSERT_TRUE(vorn::keychain_set(c.stored, "secret-value"));
        Json cfg = vorn::load_config();
        if (c.provider)
            cfg["provider"] = *c.provider;
        else
            cfg.erase("provider");
        Guide g(cfg);
        g.logic.open();
        const std::string what = c.provider.value_or("(none)") + " with " + std::string(c.stored);
        EXPECT_EQ(g.state()["key"], c.key) << what;
        EXPECT_EQ(g.state()["key_label"], c.label) << what;
    }
}

TEST_F(AppWindows, GuidePermissionsShortcutsAndLeaving) {
    Guide g(vorn::load_config(), checks(false, true, false));
    g.logic.open();
    EXPECT_EQ(g.state()["ax"], false);
    EXPECT_EQ(g.state()["screen"], true);
    EXPECT_EQ(g.state()["shortcuts_note"], WAYLAND_SHORTCUTS_NOTE);
    EXPECT_NE(std::string(WAYLAND_SHORTCUTS_NOTE).find("tavrin --capture-region"), std::string::npos);
    EXPECT_NE(std::string(WAYLAND_SHORTCUTS_NOTE).find("tavrin --text-card"), std::string::npos);

    // A request tells the learner what to do, then the state is sent afresh.
    g.page.clear();
    g.logic.on_message(msg("req_ax"));
    ASSERT_EQ(g.page.fns(), (std::vector<std::string>{"status", "state"}));
    EXPECT_EQ(g.page.calls[0].args, std::vector<Json>{"Log in to an X11 session."});
    g.page.clear();
    g.logic.on_message(msg("req_screen"));
    EXPECT_EQ(g.page.fns(), std::vector<std::string>{"state"});
    g.page.clear();
    g.logic.on_message(msg("refresh"));
    EXPECT_EQ(g.page.fns(), std::vector<std::string>{"state"});

    // The start-at-login switch answers with the new state.
    g.page.clear();
    g.logic.on_message(msg("set_autostart", {{"enabled", true}}));
    EXPECT_EQ(g.state()["autostart"], true);
    g.logic.on_message(msg("set_autostart", {{"enabled", false}}));
    EXPECT_EQ(g.state()["autostart"], false);

    // "done", "cancel" and the close button hide first, then finish the guide.
    for (const char* a : {"done", "cancel"}) {
        g.page.clear();
        g.logic.on_message(msg(a));
        EXPECT_EQ(g.page.events, (std::vector<std::string>{"hide", "done"})) << a;
    }
}

TEST_F(AppWindows, GuideCheckCanRunElsewhere) {
    StubServer server;
    server.reply(200, R"({"remaining": 3, "name": "Bo"})");
    Json cfg = vorn::load_config();
    cfg["hosted_server"] = server.url();
    Page page;
    std::function<InviteCheck()> pending_work;
    std::function<void(InviteCheck)> pending_done;
    WelcomeLogic logic([cfg] { return cfg; }, [] {}, page.sink(), checks(true, true, true),
                       [&](std::function<InviteCheck()> work, std::function<void(InviteCheck)> done) {
                           pending_work = std::move(work);
                           pending_done = std::move(done);
                       });
    logic.on_message(msg("save_code", {{"code", "inv-bo"}}));
    // Nothing is asked or answered until the runner runs the work and hands back the result.
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(page.calls.empty());
    ASSERT_TRUE(pending_work && pending_done);
    InviteCheck result = pending_work();
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(page.calls.empty());
    pending_done(result);
    ASSERT_EQ(page.fns(), (std::vector<std::string>{"status", "state"}));
    EXPECT_EQ(page.calls[0].args, std::vector<Json>{"Welcome, Bo! 3 captures available."});
    EXPECT_EQ(vorn::keychain_get(vorn::VORN_INVITE_CODE), "inv-bo");
}

// ---------------------------------------------------------------- today's cards

vorn::Card card_at(const std::string& id, int hour, int minute, vorn::CardKind kind = vorn::CardKind::cloze) {
    vorn::Card c;
    c.id = id;
    c.kind = kind;
    c.text = kind == vorn::CardKind::image_occlusion ? "[image occlusion]" : "{{c1::" + id + "}}";
    c.created_at = vorn::LocalDateTime{2025, 1, 2, hour, minute, 0, 0};
    return c;
}

struct Review {
    Page page;
    std::vector<bool> exports;
    std::function<std::string(bool)> exporter = [this](bool open) {
        exports.push_back(open);
        return std::string("Exported vorn-2025-01-02.apkg");
    };
    ReviewLogic logic{[] { return vorn::Session("2025-01-02"); }, [this](bool open) { return exporter(open); },
                      page.sink()};
    Json cards() const {
        for (auto it = page.calls.rbegin(); it != page.calls.rend(); ++it)
            if (it->fn == "init") return it->args.at(0)["cards"];
        return nullptr;
    }
};

std::vector<std::string> ids(const Json& cards) {
    std::vector<std::string> out;
    for (const auto& c : cards) out.push_back(c["id"].get<std::string>());
    return out;
}

TEST_F(AppWindows, ReviewListsTodaysCardsEarliestFirst) {
    vorn::Session day("2025-01-02");
    day.add(card_at("c1005", 10, 5));
    day.add(card_at("c0930a", 9, 30));
    day.add(card_at("c0930b", 9, 30));
    // An occlusion card with its image, one whose image was removed, one pointing outside.
    fs::path png = home->dir() / "figure.png";
    const std::string bytes = std::string("\x89PNG\r\n\x1a\n", 8) + "figure bytes";
    vorn::write_file_atomic(png, bytes);
    vorn::Card io = card_at("io1", 11, 0, vorn::CardKind::image_occlusion);
    io.source.image = day.store_image(png, io.id);
    day.add(io);
    vorn::Card gone = card_at("io2", 11, 1, vorn::CardKind::image_occlusion);
    gone.source.image = "media/io2.png";
    day.add(gone);
    vorn::Card outside = card_at("io3", 11, 2, vorn::CardKind::image_occlusion);
    outside.source.image = "../../../figure.png";
    day.add(outside);
    vorn::Card cloze_with_image = card_at("c1200", 12, 0);
    cloze_with_image.source.image = io.source.image;
    day.add(cloze_with_image);

    Review r;
    r.logic.open();
    ASSERT_EQ(r.page.fns(), std::vector<std::string>{"init"});
    EXPECT_EQ(r.page.last().args[0]["title"], "Cards for 2025-01-02");
    Json cards = r.cards();
    EXPECT_EQ(ids(cards), (std::vector<std::string>{"c0930a", "c0930b", "c1005", "io1", "io2", "io3", "c1200"}));
    EXPECT_EQ(cards[3]["image_data"], "data:image/png;base64," + vorn::base64_encode(bytes));
    for (int i : {0, 1, 2, 4, 5, 6}) EXPECT_FALSE(cards[i].contains("image_data")) << i;
    // Every other member is the card's own JSON form.
    Json plain = cards[3];
    plain.erase("image_data");
    EXPECT_EQ(plain, io.to_object());
}

TEST_F(AppWindows, ReviewStoresEditsAsNewVersions) {
    vorn::Session day("2025-01-02");
    day.add(card_at("first", 9, 0));
    day.add(card_at("second", 9, 5));
    const size_t lines_before = 2;

    Review r;
    r.logic.open();
    const Json shown = r.cards();
    ASSERT_EQ(shown.size(), 2u);
    Json edited = shown[0];
    edited["text"] = "{{c1::changed}}";
    edited["image_data"] = "data:image/png;base64,AAAA";
    edited["unknown_member"] = 1;
    r.page.clear();
    r.logic.on_message(msg("update", {{"card", edited}}));
    EXPECT_EQ(r.page.fns(), std::vector<std::string>{"status"});
    EXPECT_EQ(r.page.last().args, std::vector<Json>{REVIEW_SAVED});

    const std::string file = vorn::read_file(day.cards_path());
    EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), static_cast<long>(lines_before + 1));
    EXPECT_EQ(file.find("image_data"), std::string::npos);

    // Deleting is an update with accepted false; the card keeps its place.
    Json deleted = shown[1];
    deleted["accepted"] = false;
    r.logic.on_message(msg("update", {{"card", deleted}}));

    r.logic.open();
    Json cards = r.cards();
    EXPECT_EQ(ids(cards), (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(cards[0]["text"], "{{c1::changed}}");
    EXPECT_EQ(cards[1]["accepted"], false);

    // Cards that do not validate, or that are not in today's session, store nothing.
    const std::string before = vorn::read_file(day.cards_path());
    Json no_text = cards[0];
    no_text.erase("text");
    Json stranger = cards[0];
    stranger["id"] = "not-today";
    for (const Json& m : {msg("update", {{"card", no_text}}), msg("update", {{"card", "text"}}), msg("update"),
                          msg("update", {{"card", stranger}})}) {
        r.page.clear();
        r.logic.on_message(m);
        ASSERT_EQ(r.page.fns(), std::vector<std::string>{"status"}) << m.dump();
        EXPECT_EQ(r.page.last().args.size(), 2u) << m.dump();
        EXPECT_NE(r.page.last().args[0], REVIEW_SAVED);
    }
    EXPECT_EQ(vorn::read_file(day.cards_path()), before);

    r.page.clear();
    r.logic.on_message(msg("cancel"));
    EXPECT_EQ(r.page.events, std::vector<std::string>{"hide"});
}

TEST_F(AppWindows, ReviewEditsKeepTheAnkiNoteTheCardWasSentAs) {
    vorn::Session day("2025-01-02");
    day.add(card_at("sent", 9, 0));
    Review r;
    r.logic.open();
    Json shown = r.cards()[0];  // the page's copy, from before the send
    ASSERT_FALSE(shown.contains("anki_note_id"));
    vorn::Card sent = day.load()[0];
    sent.anki_note_id = 1700000000042;
    day.update(sent);  // the send writes the note id down meanwhile

    shown["text"] = "{{c1::edited}} after the send";
    r.logic.on_message(msg("update", {{"card", shown}}));
    vorn::Card stored = day.load()[0];
    EXPECT_EQ(stored.text, "{{c1::edited}} after the send");
    EXPECT_EQ(stored.anki_note_id, 1700000000042);
}

TEST_F(AppWindows, ReviewExportsThroughTheApplication) {
    Review r;
    struct Case {
        Json members;
        bool open;
    };
    for (const Case& c : {Case{Json::object(), false}, Case{{{"open", false}}, false}, Case{{{"open", true}}, true},
                          Case{{{"open", 1}}, true}}) {
        r.page.clear();
        r.logic.on_message(msg("export", c.members));
        ASSERT_FALSE(r.exports.empty());
        EXPECT_EQ(r.exports.back(), c.open) << c.members.dump();
        EXPECT_EQ(r.page.last().args, std::vector<Json>{"Exported vorn-2025-01-02.apkg"});
    }
    r.exporter = [](bool) -> std::string { throw vorn::Error("OSError", "disk full"); };
    r.page.clear();
    r.logic.on_message(msg("export", {{"open", true}}));
    EXPECT_EQ(r.page.last().args, (std::vector<Json>{"OSError: disk full", true}));
}

// ---------------------------------------------------------------- start at login

TEST_F(AppWindows, AutostartEntry) {
    const fs::path entry = home->dir() / "config" / "autostart" / "tavrin.desktop";
    EXPECT_EQ(autostart_path(), entry);
    {
        // Without XDG_CONFIG_HOME (or with a relative one) the entry goes under ~/.config.
        ScopedEnv h("HOME", (home->dir() / "me").string());
        for (std::optional<std::string> v : {std::optional<std::string>(), std::optional<std::string>(""),
                                             std::optional<std::string>("relative/dir")}) {
            ScopedEnv x("XDG_CONFIG_HOME", v);
            EXPECT_EQ(autostart_path(), home->dir() / "me" / ".config" / "autostart" / "tavrin.desktop");
        }
    }

    EXPECT_FALSE(autostart_enabled());
    set_autostart(false, "/usr/bin/tavrin");  // removing an absent entry is fine
    set_autostart(true, "/usr/bin/tavrin");
    ASSERT_TRUE(fs::exists(entry));
    EXPECT_TRUE(autostart_enabled());
    const std::string text = vorn::read_file(entry);
    EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
    EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
    EXPECT_NE(text.find("\nExec=/usr/bin/tavrin\n"), std::string::npos);
    set_autostart(false, "/usr/bin/tavrin");
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(autostart_enabled());

    // An entry the desktop's own settings switched off counts as off.
    for (const char* line : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
        vorn::write_file_atomic(entry, std::string("[Desktop Entry]\nType=Application\nExec=tavrin\n") + line + "\n");
        EXPECT_FALSE(autostart_enabled()) << line;
    }
    vorn::write_file_atomic(entry, "[Desktop Entry]\nExec=tavrin\n[Desktop Action x]\nHidden=true\n");
    EXPECT_TRUE(autostart_enabled());

    // Exec values by the desktop-entry quoting rules.
    struct Case {
        std::string program, exec;
    };
    for (const Case& c : {Case{"/usr/bin/tavrin", "/usr/bin/tavrin"}, Case{"/opt/my apps/tavrin", "\"/opt/my apps/tavrin\""},
                          Case{"/opt/100%/tavrin", "/opt/100%%/tavrin"},
                          Case{"/opt/a\"b$c/tavrin", "\"/opt/a\\\\\"b\\\\$c/tavrin\""},
                          Case{"/opt/back\\slash/tavrin", "\"/opt/back\\\\\\\\slash/tavrin\""}}) {
        EXPECT_EQ(desktop_exec_value(c.program), c.exec) << c.program;
    }
    EXPECT_EQ(program_path(), fs::read_symlink("/proc/self/exe"));
}

}  // namespace
