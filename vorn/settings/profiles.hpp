#pragma once
// Study profiles: the eight built-in setups that seed the field-dependent part of the
// configuration, saved setups of the learner's own, and the switch behind the profile menu.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/base/json.hpp"

namespace vorn {

struct Profile {
    std::string key;
    std::string label;
    std::vector<std::string> resource_fields;
    Json resource_match;  // object: field name -> list of lower-case needles, in rule order
    std::vector<std::string> tag_vocab;
    std::string domain_notes;
};

// The built-in profiles in menu order: general, medicine, radiology, nursing, law, language,
// finance, science. Constant; applying a profile hands out copies.
const std::vector<Profile>& PROFILES();

// The built-in profile of that key, or nullptr.
const Profile* find_profile(std::string_view key);
bool is_builtin_profile(std::string_view key);

// The keys that make up a setup (what a saved profile stores), in order.
inline constexpr std::array<std::string_view, 5> SETUP_KEYS = {
    "resource_fields", "resource_match", "tag_vocab", "domain_notes", "tag_framework_root"};

// The setup of a configuration: those SETUP_KEYS that `cfg` holds, in SETUP_KEYS order.
Json setup_of(const Json& cfg);

// A copy of `cfg` with the built-in profile `name` applied: `profile` = name, and copies of its
// resource_fields, resource_match, tag_vocab and domain_notes. Every other key keeps its value.
// A name that is not built in throws vorn::Error of kind "KeyError"; `cfg` is never changed.
Json apply_profile(const Json& cfg, std::string_view name);

// A copy of `cfg` with every member of the saved `setup` laid over it and `profile` = name.
// A setup that is not a JSON object throws vorn::Error of kind "ConfigError".
Json apply_saved_profile(const Json& cfg, std::string_view name, const Json& setup);

// The profile menu's switch: loads config.json, files the current setup as
// "custom: {current profile}" in saved_profiles (unless it is an unchanged built-in setup),
// applies `key` (built-in key or saved name; anything else changes nothing but the filing),
// saves and returns the new configuration. A saved_profiles that is not an object throws
// "ConfigError" and nothing is written.
Json switch_profile(std::string_view key);

}  // namespace vorn
