#pragma once
// Prompt texts shared with the hosted card service.

#include <string_view>

namespace vorn::prompts {

// The figure-label pass; {vocab} is replaced by the tag vocabulary text.
inline constexpr std::string_view LABEL_PROMPT =
    "List EVERY text label printed inside this figure: abbreviations, anatomical names, numbers, "
    "arrows' captions. Each with a tight bounding box as fractions of the image. Include repeated "
    "labels separately. Exclude the figure title, axis names in the margins, and caption "
    "sentences. Also give a short header for a flashcard made from this figure, one or two lines "
    "of context for the answer side, and 1-2 tags. Tag vocabulary: {vocab}";

}  // namespace vorn::prompts
