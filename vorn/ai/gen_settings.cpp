#include "vorn/ai/gen_settings.hpp"

#include <cmath>

#include "vorn/ai/local_models.hpp"
#include "vorn/base/error.hpp"
#include "vorn/settings/config.hpp"
#include "vorn/settings/credentials.hpp"
#include "vorn/tags/tagtree.hpp"

namespace vorn {

namespace {

[[noreturn]] void refuse(const char* key, const std::string& expected, const Json& found) {
    std::string shown = dump_line(found);
    if (shown.size() > 60) shown = shown.substr(0, 57) + "...";
    throw Error("ConfigError", std::string("the configuration's ") + key + " must be " + expected + " (found " +
                                   shown + ")");
}

// A text setting; the fallback when the key is missing. Any other kind of value is refused: used
// silently, it would send requests somewhere the learner never chose.
std::string text_or(const Json& cfg, const char* key, const std::string& fallback) {
    auto it = cfg.find(key);
    if (it == cfg.end()) return fallback;
    if (!it->is_string()) refuse(key, "a text", *it);
    return it->get<std::string>();
}

// A text setting where an empty value also means "use the fallback".
std::string nonempty_or(const Json& cfg, const char* key, const std::string& fallback) {
    std::string v = text_or(cfg, key, "");
    return v.empty() ? fallback : v;
}

std::vector<std::string> texts_of(const Json& cfg, const char* key) {
    std::vector<std::string> out;
    auto it = cfg.find(key);
    if (it == cfg.end() || !it->is_array()) return out;
    for (const auto& v : *it)
        if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}

}  // namespace

std::vector<std::string> effective_tag_vocab(const Json& cfg) {
    std::string root = text_or(cfg, "tag_framework_root", "");
    if (!root.empty()) {
        auto vocab = tagtree::vocab_under(tagtree::tags_of(tagtree::load()), root);
        if (!vocab.empty()) return vocab;
    }
    return texts_of(cfg, "tag_vocab");
}

GenConfig gen_config(const Json& cfg) {
    GenConfig g;
    g.effort = text_or(cfg, "effort", "low");
    g.tag_vocab = effective_tag_vocab(cfg);
    g.domain_notes = text_or(cfg, "domain_notes", "");
    g.max_image_px = 1600;
    if (auto px = cfg.find("max_image_px"); px != cfg.end()) {
        const double v = px->is_number() ? px->get<double>() : 0;
        if (!(v >= MIN_IMAGE_PX && v <= MAX_IMAGE_PX) || std::floor(v) != v)
            refuse("max_image_px",
                   "a whole number of pixels from " + std::to_string(MIN_IMAGE_PX) + " to " + std::to_string(MAX_IMAGE_PX),
                   *px);
        g.max_image_px = static_cast<int>(v);
    }

    // Every back end's settings are checked, not only the chosen one's: a switch of provider in the
    // settings must not meet a value that was wrong all along.
    for (const char* key : {"provider", "model", "hosted_server", "openai_base_url", "openai_model", "local_base_url",
                            "local_model"}) {
        auto it = cfg.find(key);
        if (it == cfg.end() || it->is_string()) continue;
        refuse(key, std::string(key) == "provider" ? "\"hosted\", \"openai\", \"local\" or \"anthropic\"" : "a text",
               *it);
    }
    const std::string provider = text_or(cfg, "provider", "anthropic");
    if (provider == "hosted") {
        g.model = "hosted";
        g.provider = "hosted";
        g.server = text_or(cfg, "hosted_server", "");
        g.invite_code = lookup_credential("VORN_INVITE_CODE");
    } else if (provider == "openai") {
        g.model = nonempty_or(cfg, "openai_model", "gpt-5-mini");
        g.provider = "openai";
        g.base_url = nonempty_or(cfg, "openai_base_url", std::string(DEFAULT_OPENAI_BASE_URL));
        g.api_key = lookup_credential("OPENAI_API_KEY");
    } else if (provider == "local") {
        // A model server on this machine through its OpenAI-compatible API: no key.
        g.provider = "openai";
        g.local = true;
        g.model = text_or(cfg, "local_model", "");
        g.base_url = nonempty_or(cfg, "local_base_url", std::string(LOCAL_DEFAULT_BASE_URL));
    } else {
        g.model = text_or(cfg, "model", "");
    }
    return g;
}

}  // namespace vorn
