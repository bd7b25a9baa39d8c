/*
 * Recognizes text and places masks on one working copy of the figure, while the label request gets
 * the original path; the results fit together because boxes are fractions, not pixels. Placed
 * boxes become masks one at a time, so a refused box does not cost the others.
 */
#include "vorn/occlusion/pass.hpp"

#include <chrono>

#include "vorn/base/error.hpp"
#include "vorn/media/scaled_image.hpp"
#include "vorn/occlusion/labels.hpp"
#include "vorn/occlusion/place.hpp"

namespace fs = std::filesystem;

namespace vorn {

OcclusionPass occlusion_pass(const fs::path& image, const GenConfig& config, const std::string& hint,
                             const std::optional<FigureLabels>& given) {
    const auto started = std::chrono::steady_clock::now();
    const ScaledImage work(image, config.max_image_px);
    const std::vector<OcrBox> ocr = vision_boxes(work.path());

    OcclusionPass pass;
    if (given) {
        pass.labels = *given;
    } else {
        LabelsResult labels = detect_labels(image, config, hint);
        pass.labels = std::move(labels.labels);
        pass.remaining = labels.remaining;
        pass.units = labels.units;
    }
    std::vector<ModelLabel> model;
    for (const auto& l : pass.labels.labels) model.push_back({l.text, l.box});

    // Passing ocr, even when it is empty, keeps place_masks from running recognition again.
    for (const Placed& p : place_masks(work.path(), model, ocr)) {
        const Json raw{{"label", p.label}, {"left", p.left}, {"top", p.top}, {"width", p.right - p.left},
                       {"height", p.bottom - p.top}};
        try {
            // Numbers count kept masks: if the second of three boxes is refused, the third gets 2.
            // A throw here leaves masks unchanged.
            pass.masks.push_back(Mask::from_json(raw, static_cast<std::int64_t>(pass.masks.size()) + 1));
        } catch (const Error& e) {
            pass.left_out.push_back("the mask for '" + p.label + "' is left out: " + e.message());
        }
    }
    pass.latency_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return pass;
}

}  // namespace vorn
