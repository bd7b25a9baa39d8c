#pragma once
// The system's two Anki note types, cloze and basic: a few fixed fields, the learner's resource
// fields in the middle, two fixed fields at the end, one dark style sheet, and collapsible hint
// blocks on the answer side. Identifiers derive from a name seed and the field list, so one field
// layout always gives the same note type in Anki and a different layout a different one.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/anki/package.hpp"

namespace vorn {

inline constexpr std::array<std::string_view, 4> FIXED_HEAD{"Text", "Extra", "Personal Notes", "Missed Questions"};
inline constexpr std::array<std::string_view, 2> FIXED_TAIL{"Additional Resources", "Section Title"};

// The style sheet shared by both note types.
extern const std::string_view CSS;

// SHA-1 of the parts joined by U+001F; the first 12 hex digits modulo 2^30, plus 2^30.
// Always within 1073741824 ..= 2147483647.
std::int64_t _stable_id(const std::vector<std::string>& parts);

// One collapsible block per field, joined by line breaks; only "Missed Questions" starts collapsed.
std::string _hint_blocks(const std::vector<std::string>& fields);

// The fields shown as hint blocks: Personal Notes, Missed Questions, the resource fields,
// Additional Resources.
std::vector<std::string> hint_fields(const std::vector<std::string>& resource_fields);

// FIXED_HEAD, the resource fields, FIXED_TAIL.
std::vector<std::string> cloze_fields(const std::vector<std::string>& resource_fields);
// Front, Back, Extra, Personal Notes, Missed Questions, the resource fields, FIXED_TAIL.
std::vector<std::string> basic_fields(const std::vector<std::string>& resource_fields);

anki::NoteTypePtr cloze_model(const std::vector<std::string>& resource_fields, const std::string& name = "Tavrin Cloze");
anki::NoteTypePtr basic_model(const std::vector<std::string>& resource_fields, const std::string& name = "Tavrin Basic");

// HTML escaping of text: & < > " ' as character references.
std::string html_escape(std::string_view text);

}  // namespace vorn
