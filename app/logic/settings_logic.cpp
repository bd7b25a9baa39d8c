/*
 * Builds the data the settings page shows and carries out the actions that page sends back. show()
 * sets the working copy and sends init; later messages go through on_message and dispatch to
 * handle, which picks a branch by action name. A profile switch changes the working copy alone,
 * and a save replaces it with the page's object once the save callback has accepted that object.
 * Tag imports are written to storage at once, without waiting for a save, and send_tags then reads
 * them back for the page.
 */
#include "app/logic/settings_logic.hpp"

#include <iostream>

#include "app/logic/autostart.hpp"
#include "app/logic/texts.hpp"
#include "vorn/ai/local_models.hpp"
#include "vorn/base/error.hpp"
#include "vorn/base/fsutil.hpp"
#include "vorn/base/unicode.hpp"
#include "vorn/settings/config.hpp"
#include "vorn/settings/credentials.hpp"
#include "vorn/settings/profiles.hpp"
#include "vorn/cards/duplicates.hpp"
#include "vorn/tags/tagtree.hpp"

namespace tavrin {

using vorn::Json;
namespace fs = std::filesystem;

namespace {

// Gives an empty JSON text when obj is not an object, the member is absent, or its value is not
// text, so a number or null in the file never reaches the page in place of text.
Json text_or_empty(const Json& obj, const char* key) {
    if (obj.is_object()) {
        auto it = obj.find(key);
        if (it != obj.end() && it->is_string()) return *it;
    }
    return "";
}

// A credential as the page sends it: surrounding white space removed (a pasted key often carries
// a line break); absent, not text, or blank counts as not given.
std::string credential_member(const Json& msg, const char* key) {
    auto it = msg.find(key);
    if (it == msg.end() || !it->is_string()) return {};
    return vorn::uni::trim(it->get_ref<const std::string&>());
}

// Stores a credential; the variable makes it work for this run even when the secret store refuses
// it. Returns whether the store kept it.
bool store_credential(std::string_view name, const std::string& value) {
    bool kept = vorn::keychain_set(name, value);
    vorn::set_credential_env(name, value);
    return kept;
}

// The result refers into msg, so msg must outlive its use. A member that is present but null is
// still returned; only an absent one throws, with the key in quotes as the message, such as 'cfg'.
const Json& need(const Json& msg, const char* key) {
    auto it = msg.find(key);
    if (it == msg.end()) throw vorn::Error("KeyError", std::string("'") + key + "'");
    return *it;
}

Json framework_root(const Json& cfg) { return text_or_empty(cfg, "tag_framework_root"); }

}  // namespace

// An empty object is valid input: settings_init_payload passes one to get its fallback summary.
Json tag_summary(const Json& stored) {
    Json decks = Json::array();
    if (stored.is_object() && stored.contains("decks") && stored["decks"].is_array()) decks = stored["decks"];
    return Json{{"count", vorn::tagtree::tags_of(stored).size()},
                {"source", text_or_empty(stored, "source")},
                {"imported_at", text_or_empty(stored, "imported_at")},
                {"decks", decks}};
}

Json roots_list(const std::vector<std::string>& tags) {
    Json out = Json::array();
    for (const auto& [path, count] : vorn::tagtree::roots(tags)) {
        // Nothing is sorted here, so the limit keeps the first entries in the order tagtree::roots
        // gives them. The test comes before the push: with 41 roots, 40 are listed and the loop
        // ends at the 41st.
        if (out.size() == SETTINGS_ROOTS_LIMIT) break;
        out.push_back(Json::array({path, count}));
    }
    return out;
}

// A saved profile's name serves as both key and label, because the page sends the key back in
// apply_profile and the saved profiles are looked up by name there.
Json profile_choices(const Json& cfg) {
    Json out = Json::array();
    for (const auto& p : vorn::PROFILES()) out.push_back(Json::array({p.key, p.label}));
    if (cfg.is_object() && cfg.contains("saved_profiles") && cfg["saved_profiles"].is_object())
        for (const auto& [name, setup] : cfg["saved_profiles"].items()) out.push_back(Json::array({name, name}));
    return out;
}

bool developer_mode(const Json& cfg) {
    const Json* dev = nullptr;
    if (cfg.is_object()) {
        auto it = cfg.find("developer");
        if (it != cfg.end()) dev = &*it;
    }
    // dev stays null when cfg is not an object or lacks the member. Either source is enough, so a
    // false "developer" does not switch the mode off while VORN_DEV is set.
    return truthy(dev) || !vorn::env_or_empty("VORN_DEV").empty();
}

Json settings_init_payload(const Json& cfg, std::string* tag_failure) {
    // Both values start out empty so that a failure while loading the tags still leaves a complete
    // payload to send.
    Json summary = tag_summary(Json::object());
    Json roots = Json::array();
    try {
        Json stored = vorn::tagtree::load();
        summary = tag_summary(stored);
        roots = roots_list(vorn::tagtree::tags_of(stored));
    } catch (...) {
        if (tag_failure) *tag_failure = failure_text(std::current_exception());
    }
    Json anki = Json::array();
    // The folder that holds the collection file names the profile: a path ending in "User
    // 1/collection.anki2" gives "User 1".
    for (const auto& col : vorn::tagtree::anki_profiles()) anki.push_back(col.parent_path().filename().string());
    return Json{{"cfg", cfg},
                {"profiles", profile_choices(cfg)},
                {"tags", summary},
                {"roots", roots},
                {"has_key", !vorn::lookup_credential(vorn::ANTHROPIC_API_KEY).empty()},
                {"has_openai_key", !vorn::lookup_credential(vorn::OPENAI_API_KEY).empty()},
                {"has_code", !vorn::lookup_credential(vorn::VORN_INVITE_CODE).empty()},
                {"has_anki_key", !vorn::lookup_credential(vorn::ANKICONNECT_API_KEY).empty()},
                {"anki_profiles", anki},
                {"dev", developer_mode(cfg)},
                {"workspace", vorn::lookup_credential(vorn::ANTHROPIC_WORKSPACE_ID)},
                {"autostart", autostart_enabled()}};
}

// on_saved must hold a callable, since "save" invokes it directly. choose_package may be empty; an
// import then ends as if the learner had cancelled.
SettingsLogic::SettingsLogic(SaveCallback on_saved, PageCalls page, PackageChooser choose_package)
    : on_saved_(std::move(on_saved)), page_(std::move(page)), choose_package_(std::move(choose_package)) {}

// The second argument is sent only for an error, so the page must treat its absence as a plain
// notice.
void SettingsLogic::status(const std::string& text, bool error) {
    if (error)
        page_.call("status", {text, true});
    else
        page_.call("status", {text});
}

void SettingsLogic::show(const Json& cfg, const Json& shortcuts) {
    // Set before the payload is built, because the payload and all later actions work from this
    // copy and not from the caller's object.
    cfg_ = cfg;
    std::string tag_failure;
    Json payload = settings_init_payload(cfg_, &tag_failure);
    if (shortcuts.is_object()) payload["shortcuts"] = shortcuts;
    page_.call("init", {payload});
    // A tag failure does not stop init; it is told afterwards, when the page has already been sent
    // its data.
    if (!tag_failure.empty()) {
        std::cerr << "[settings] tags: " << tag_failure << "\n";
        status(tag_failure, true);
    }
}

// Loads the stored import again instead of taking lists from the caller, so call it after
// tagtree::save. The framework root comes from the working copy, not from the tag file.
void SettingsLogic::send_tags() {
    Json stored = vorn::tagtree::load();
    page_.call("tags", {tag_summary(stored), roots_list(vorn::tagtree::tags_of(stored)), framework_root(cfg_)});
}

void SettingsLogic::on_message(const Json& msg) {
    dispatch("settings", page_, msg, [this](const std::string& action, const Json& m) { handle(action, m); });
}

// Failures are mostly left to leave this method as exceptions, which on_message reports. An action
// that matches no branch does nothing and sends no reply.
void SettingsLogic::handle(const std::string& action, const Json& msg) {
    if (action == "close" || action == "cancel") {
        page_.hide();
    } else if (action == "apply_profile") {
        const Json& key = need(msg, "key");
        if (key.is_string()) {
            const std::string& name = key.get_ref<const std::string&>();
            // Built-in names are tried first, so a saved profile that shares one is not reached. A
            // key that is not text or matches no profile leaves the working copy as it was, and
            // the page still gets its reply.
            if (vorn::is_builtin_profile(name)) {
                cfg_ = vorn::apply_profile(cfg_, name);
            } else if (cfg_.contains("saved_profiles") && cfg_["saved_profiles"].is_object() &&
                       cfg_["saved_profiles"].contains(name)) {
                cfg_ = vorn::apply_saved_profile(cfg_, name, cfg_["saved_profiles"][name]);
            }
        }
        page_.call("profileApplied", {cfg_});
    } else if (action == "preview_root") {
        Json names = Json::array();
        auto it = msg.find("root");
        // Without a usable root the tags are not loaded, and the page gets an empty list, which
        // clears its preview.
        if (it != msg.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
            for (auto& n : vorn::tagtree::preview(vorn::tagtree::tags_of(vorn::tagtree::load()), it->get<std::string>()))
                names.push_back(n);
        page_.call("preview", {names});
    } else if (action == "refresh_tags") {
        send_tags();
    } else if (action == "import_anki") {
        auto col = vorn::tagtree::default_collection();
        if (!col) {
            status(NO_ANKI_COLLECTION, true);
            return;
        }
        // Tags and decks are both read before save, so a collection that fails to read here leaves
        // the earlier import in place.
        std::vector<std::string> tags = vorn::tagtree::import_from_collection(*col);
        std::vector<std::string> decks = vorn::tagtree::decks_from_collection(*col);
        vorn::tagtree::save(tags, "Anki (" + col->parent_path().filename().string() + ")", decks);
        vorn::save_collection_notes(vorn::tagtree::first_fields_from_collection(*col));
        page_.call("decks", {decks});
        send_tags();
        status("Imported " + std::to_string(tags.size()) + " tags from your Anki collection.");
    } else if (action == "import_apkg") {
        std::string chosen = choose_package_ ? choose_package_() : std::string();
        // Cancelling is no error: nothing is stored and no message is sent.
        if (chosen.empty()) return;
        std::vector<std::string> tags = vorn::tagtree::import_from_apkg(chosen);
        const std::string name = fs::path(chosen).filename().string();
        vorn::tagtree::save(tags, name);
        send_tags();
        status("Imported " + std::to_string(tags.size()) + " tags from " + name + ".");
    } else if (action == "set_autostart") {
        // A message without "enabled" throws here, before the login setting is touched.
        bool on = truthy(&need(msg, "enabled"));
        set_autostart(on);
        status(on ? AUTOSTART_ON_TEXT : AUTOSTART_OFF_TEXT);
    } else if (action == "list_models") {
        auto it = msg.find("base_url");
        std::string base = it != msg.end() && it->is_string() ? vorn::uni::trim(it->get<std::string>()) : std::string();
        // A missing, non-text or blank address falls back to the default local server.
        if (base.empty()) base = std::string(vorn::LOCAL_DEFAULT_BASE_URL);
        Json models = Json::array();
        std::string note;
        // Caught here so that the page still gets its setModels reply, with the error as the note.
        // Models added before the failure stay in the list. Exceptions other than vorn::Error go
        // on to on_message.
        try {
            for (const std::string& id : vorn::list_models(base, {}, 5)) {
                std::optional<bool> images = vorn::model_reads_images(base, id, 5);
                // images has three states: true, false, or null when model_reads_images gives no
                // answer.
                models.push_back({{"id", id}, {"images", images ? Json(*images) : Json(nullptr)}});
            }
            note = models.empty() ? "The server at " + base + " offers no models yet: add one (ollama pull NAME)."
                                  : std::to_string(models.size()) + (models.size() == 1 ? " model" : " models") +
                                        " at " + base + ".";
        } catch (const vorn::Error& e) {
            note = e.message();
        }
        page_.call("setModels", {models, note});
    } else if (action == "save") {
        const Json& given = need(msg, "cfg");
        // Checked before any credential is stored, so a malformed message changes nothing.
        if (!given.is_object()) throw vorn::Error("TypeError", "'cfg' must be an object");
        Json cfg = given;
        // Credentials the secret store would not keep are told here, in the window that took them.
        std::vector<std::string> unstored;
        // A blank field leaves the stored credential alone, as the page never shows the present
        // one. A credential the store refuses is remembered by its readable name, while its
        // variable still serves this run.
        auto take = [&](const char* member, std::string_view name, const char* called) {
            if (std::string v = credential_member(msg, member); !v.empty() && !store_credential(name, v))
                unstored.push_back(called);
        };
        // Credentials are stored before the callback runs, so they are already in place when it
        // does, and a refused configuration does not undo them.
        take("api_key", vorn::ANTHROPIC_API_KEY, "Anthropic key");
        take("invite", vorn::VORN_INVITE_CODE, "invite code");
        take("openai_key", vorn::OPENAI_API_KEY, "OpenAI key");
        take("ankiconnect_key", vorn::ANKICONNECT_API_KEY, "AnkiConnect key");
        // The workspace id is the one credential this window clears: an empty field deletes it.
        std::string workspace = credential_member(msg, "workspace");
        if (!vorn::keychain_set(vorn::ANTHROPIC_WORKSPACE_ID, workspace)) unstored.push_back("Workspace ID");
        // The variable has to follow the field; otherwise a cleared id would stay set for the rest
        // of this run.
        if (workspace.empty())
            vorn::clear_credential_env(vorn::ANTHROPIC_WORKSPACE_ID);
        else
            vorn::set_credential_env(vorn::ANTHROPIC_WORKSPACE_ID, workspace);
        // On refusal the working copy stays unchanged and the window open. Credentials that were
        // not kept are named in the same status, after the reason.
        if (std::optional<std::string> refused = on_saved_(cfg)) {
            status(unstored.empty() ? *refused : *refused + " " + unstored_credentials_text(unstored), true);
            return;
        }
        cfg_ = std::move(cfg);
        if (!unstored.empty()) {
            // Saved; the window stays open so that the learner reads what was not kept.
            status(unstored_credentials_text(unstored), true);
            return;
        }
        page_.hide();
    }
}

}  // namespace tavrin
