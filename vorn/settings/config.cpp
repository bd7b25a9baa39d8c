/*
 * Supplies the settings as one JSON object, built from fixed defaults with the stored file laid
 * over them. Loading starts from a copy of the defaults, so callers can change the result freely
 * and pass it to the save function, which writes the whole object, defaults included. Nothing is
 * cached between calls: each load reads the file again. The two lookups at the end work only on
 * the object they are given.
 */
#include "vorn/settings/config.hpp"


#include "vorn/base/data_paths.hpp"
#include "vorn/base/error.hpp"
#include "vorn/base/fsutil.hpp"
#include "vorn/base/unicode.hpp"

namespace fs = std::filesystem;

namespace vorn {

fs::path CONFIG_PATH() { return APP_DIR() / "config.json"; }

const Json& DEFAULT_CONFIG() {
    static const Json defaults = [] {
        Json d = Json::object();
        d["profile"] = "general";
        d["deck_name"] = "Tavrin Inbox";
        d["resource_fields"] = Json::array({"Source"});
        d["resource_match"] = Json::object();
        d["domain_notes"] = "";
        d["model"] = "claude-opus-5";
        d["effort"] = "low";
        d["tag_vocab"] = Json::array();
        d["max_image_px"] = 1600;
        d["default_depth"] = "standard";
        d["provider"] = "hosted";
        d["hosted_server"] = std::string(DEFAULT_HOSTED_SERVER);
        d["openai_base_url"] = std::string(DEFAULT_OPENAI_BASE_URL);
        d["openai_model"] = "";
        d["tag_framework_root"] = "";
        d["saved_profiles"] = Json::object();
        d["hotkey"] = "<ctrl>+<alt>+s";
        d["text_hotkey"] = "<ctrl>+<alt>+t";
        d["anki_connect_url"] = std::string(DEFAULT_ANKI_CONNECT_URL);
        d["send_to_anki"] = false;
        return d;
    }();
    return defaults;
}

Json load_config() {
    Json cfg = DEFAULT_CONFIG();
    fs::path path = CONFIG_PATH();
    std::error_code ec;
    if (!fs::exists(path, ec)) return cfg;
    Json stored;
    try {
        stored = read_json_file(path);
    } catch (const Error& e) {
        // Only a parse failure is reworded as ConfigError; other read errors keep their own kind
        // for the caller.
        if (e.kind() != "JSONDecodeError") throw;
        throw Error("ConfigError", "cannot read the configuration " + path.string() +
                                       ": it is not valid JSON; fix or remove the file (" + e.message() + ")");
    }
    if (!stored.is_object()) {
        throw Error("ConfigError", "cannot read the configuration " + path.string() + ": it holds a JSON " +
                                       stored.type_name() + ", not an object; fix or remove the file");
    }
    // A stored {"effort": "high"} changes that one key and leaves the other 19 defaults, while a
    // stored "resource_match" replaces the default object without merging.
    for (auto& [key, value] : stored.items()) cfg[key] = std::move(value);
    return cfg;
}

void save_config(const Json& cfg) {
    fs::path dir = APP_DIR();
    std::error_code ec;
    // A folder that already exists sets no error here, so repeated saves pass.
    fs::create_directories(dir, ec);
    if (ec) throw Error("OSError", "cannot create folder " + dir.string() + ": " + ec.message());
    write_file_atomic(dir / "config.json", dump_config(cfg));
}

std::string recognition_languages_of(const Json& cfg) {
    auto it = cfg.find("recognition_languages");
    return it != cfg.end() && it->is_string() ? uni::trim(it->get_ref<const std::string&>()) : std::string();
}

std::string resource_field_for(std::string_view document, const Json& cfg) {
    auto rules = cfg.find("resource_match");
    if (rules == cfg.end() || !rules->is_object()) return {};
    std::string name = uni::lower(document);
    for (const auto& [field, needles] : rules->items()) {
        if (!needles.is_array()) continue;
        for (const auto& needle : needles) {
            // "Core-Radiology.pdf" is lower-cased before this test, so the needle "core-radiology"
            // matches and its field is returned. A needle with a capital letter cannot match, and
            // an empty one matches every name.
            if (needle.is_string() && name.find(needle.get_ref<const std::string&>()) != std::string::npos) {
                return field;
            }
        }
    }
    return {};
}

}  // namespace vorn
