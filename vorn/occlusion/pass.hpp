#pragma once
// One image-occlusion pass over a figure, as the desktop and the command line run it: the
// recognizer reads the figure once, the model (or a given list) names the labels, masks are placed
// on them, and every placed box that can be a mask becomes one, in a group of its own.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vorn/ai/generate.hpp"
#include "vorn/cards/mask.hpp"
#include "vorn/cards/schema.hpp"

namespace vorn {

struct OcclusionPass {
    std::vector<Mask> masks;             // in placement order; group n for the n-th mask kept
    std::vector<std::string> left_out;   // "the mask for 'LABEL' is left out: WHY", one per refused box
    FigureLabels labels;                 // the model's labels, header, back extra and tags
    double latency_s = 0;
    std::optional<std::int64_t> remaining;  // the hosted back end's allowance, when it told
    std::optional<std::int64_t> units;
};

// Runs the pass on `image`. A figure whose longer side exceeds config.max_image_px is recognized
// and placed on a copy of that size (masks are fractions of the image, so they fit the original).
// `given` replaces the model's pass (a labels file); otherwise detect_labels asks the configured
// back end. Errors of the image library and the back ends reach the caller unchanged.
OcclusionPass occlusion_pass(const std::filesystem::path& image, const GenConfig& config, const std::string& hint,
                             const std::optional<FigureLabels>& given = std::nullopt);

}  // namespace vorn
