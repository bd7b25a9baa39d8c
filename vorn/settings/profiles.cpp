#include "vorn/settings/profiles.hpp"

#include "vorn/base/error.hpp"
#include "vorn/settings/config.hpp"

namespace vorn {

namespace {

using Tags = std::vector<std::string>;

const Tags SOURCE_ONLY = {"Source"};

Profile make(std::string key, std::string label, Tags fields, Json match, Tags vocab, std::string notes) {
    return Profile{std::move(key), std::move(label), std::move(fields), std::move(match), std::move(vocab),
                   std::move(notes)};
}

Json radiology_rules() {
    Json m = Json::object();
    m["Core Radiology"] = Json::array({"core radiology", "core-radiology"});
    m["Crack the Core"] = Json::array({"crack the core"});
    m["War Machine"] = Json::array({"war machine"});
    return m;
}

// The four values a built-in profile sets, as they appear in a configuration.
Json profile_values(const Profile& p) {
    Json v = Json::object();
    v["resource_fields"] = p.resource_fields;
    v["resource_match"] = p.resource_match;
    v["tag_vocab"] = p.tag_vocab;
    v["domain_notes"] = p.domain_notes;
    return v;
}

// Design note: when does a built-in profile's setup count as unchanged, so that switching away
// files nothing? When its resource_fields, resource_match, tag_vocab and domain_notes equal the
// profile's own values exactly (order included: the first matching rule wins, and vocabulary
// order is what the model sees). The tag framework root is not compared. A built-in profile
// never sets a root, and applying one keeps the root the learner chose, so the root belongs to
// the learner's imported hierarchy rather than to the field setup; counting it would file a
// "custom: ..." copy of an untouched built-in profile every time a learner with a tag framework
// switches fields, filling the profile menu with setups that differ from a built-in one only by
// a root that travels along anyway.
bool unchanged_builtin(const Json& cfg, const Profile& p) {
    Json values = profile_values(p);
    for (const auto& [key, value] : values.items()) {
        auto it = cfg.find(key);
        if (it == cfg.end() || *it != value) return false;
    }
    return true;
}

}  // namespace

const std::vector<Profile>& PROFILES() {
    static const std::vector<Profile> profiles = [] {
        std::vector<Profile> v;
        v.push_back(make("general", "General (any subject)", SOURCE_ONLY, Json::object(), {}, ""));
        v.push_back(make("medicine", "Medicine (med school, boards)", SOURCE_ONLY, Json::object(),
                         {"Cardio", "Pulm", "GI", "Renal", "Endo", "Heme/Onc", "ID", "Neuro", "Psych", "MSK", "Derm",
                          "Repro/OB", "Peds", "Pharm", "Path", "Physio", "Anatomy", "Biochem", "Micro", "Immuno",
                          "Biostats"},
                         "Board-style: favor 'most common', 'next best step', mechanisms, and numeric thresholds."));
        v.push_back(make("radiology", "Radiology (CORE / residency)",
                         {"Core Radiology", "Crack the Core", "War Machine", "Question Bank"}, radiology_rules(),
                         {"Thoracic", "Cardiac", "Vascular", "GI", "GU", "MSK", "Neuro::Brain", "Neuro::Spine",
                          "Neuro::HeadNeck", "Breast", "Peds", "OB", "Ultrasound", "Nuclear", "Physics", "IR"},
                         "Imaging findings, modality of choice, and characteristic appearances are the highest-yield "
                         "facts."));
        v.push_back(make("nursing", "Nursing (NCLEX)", SOURCE_ONLY, Json::object(),
                         {"Med-Surg", "Pharm", "Peds", "OB", "Mental Health", "Fundamentals", "Critical Care",
                          "Leadership"},
                         "Prioritization, safety, and nursing interventions matter more than pathophysiology detail."));
        v.push_back(make("law", "Law (bar exam, law school)", SOURCE_ONLY, Json::object(),
                         {"Contracts", "Torts", "Property", "Civ Pro", "Crim Law", "Crim Pro", "Con Law", "Evidence",
                          "Corporations"},
                         "Cards test rules and their elements, exceptions, and the holding of named cases; cloze the "
                         "element or the exception."));
        v.push_back(make("language", "Language learning", SOURCE_ONLY, Json::object(),
                         {"Vocab", "Grammar", "Idioms", "Listening", "Culture"},
                         "Prefer basic cards (prompt in one language, answer in the other) for vocabulary and cloze "
                         "for grammar patterns; include an example sentence in Extra."));
        v.push_back(make("finance", "Finance / accounting (CFA, CPA)", SOURCE_ONLY, Json::object(),
                         {"Ethics", "Quant", "Econ", "FRA", "Corp Finance", "Equity", "Fixed Income", "Derivatives",
                          "Alternatives", "Portfolio"},
                         "Formulas, definitions with their distinguishing conditions, and numeric rules are the core "
                         "facts; cloze the variable or threshold."));
        v.push_back(make("science", "Science / engineering coursework", SOURCE_ONLY, Json::object(), {},
                         "Definitions, governing equations, units, and the conditions under which a result holds."));
        return v;
    }();
    return profiles;
}

const Profile* find_profile(std::string_view key) {
    for (const auto& p : PROFILES())
        if (p.key == key) return &p;
    return nullptr;
}

bool is_builtin_profile(std::string_view key) { return find_profile(key) != nullptr; }

Json setup_of(const Json& cfg) {
    Json setup = Json::object();
    for (std::string_view key : SETUP_KEYS) {
        auto it = cfg.find(std::string(key));
        if (it != cfg.end()) setup[std::string(key)] = *it;
    }
    return setup;
}

Json apply_profile(const Json& cfg, std::string_view name) {
    const Profile* p = find_profile(name);
    if (p == nullptr) throw Error("KeyError", "unknown profile '" + std::string(name) + "'");
    Json out = cfg;
    out["profile"] = std::string(name);
    Json values = profile_values(*p);
    for (auto& [key, value] : values.items()) out[key] = std::move(value);
    return out;
}

Json apply_saved_profile(const Json& cfg, std::string_view name, const Json& setup) {
    if (!setup.is_object())
        throw Error("ConfigError", "saved profile '" + std::string(name) + "' is not a JSON object");
    Json out = cfg;
    for (const auto& [key, value] : setup.items()) out[key] = value;
    out["profile"] = std::string(name);
    return out;
}

Json switch_profile(std::string_view key) {
    Json cfg = load_config();
    const Json current_value = cfg.value("profile", Json("general"));
    // A profile key that is not text (a hand-edited file) is filed under its JSON form.
    const std::string current = current_value.is_string() ? current_value.get<std::string>() : current_value.dump();

    Json saved = cfg.contains("saved_profiles") ? cfg["saved_profiles"] : Json::object();
    if (!saved.is_object()) {
        // Filing into it would replace whatever the learner keeps there.
        throw Error("ConfigError", "saved_profiles in " + CONFIG_PATH().string() +
                                       " is not a JSON object; fix the file before switching profiles");
    }

    const Profile* builtin = current_value.is_string() ? find_profile(current) : nullptr;
    if (builtin == nullptr || !unchanged_builtin(cfg, *builtin)) saved["custom: " + current] = setup_of(cfg);

    if (is_builtin_profile(key)) {
        cfg = apply_profile(cfg, key);
    } else if (auto it = saved.find(std::string(key)); it != saved.end()) {
        cfg = apply_saved_profile(cfg, key, *it);
    }
    cfg["saved_profiles"] = std::move(saved);
    save_config(cfg);
    return cfg;
}

}  // namespace vorn
