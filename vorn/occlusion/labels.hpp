#pragma once
// Figure label detection: one model pass that lists the printed labels of a figure with rough
// boxes, a header, a line or two of context and tags, for an image-occlusion card.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/ai/generate.hpp"
#include "vorn/ai/hosted.hpp"

namespace vorn {

inline constexpr std::string_view OCCLUSION_NEEDS_SERVER_OR_KEY =
    "Image occlusion needs the Tavrin server or an Anthropic key.";

// How many vocabulary entries the label pass sends.
inline constexpr size_t LABEL_VOCAB_LIMIT = 200;

// The first 200 entries joined with ", ", or "(none: propose Subject::Topic tags)" when empty.
std::string label_vocab_text(const std::vector<std::string>& tag_vocab);

// The label prompt with the vocabulary filled in; a non-empty hint adds one line
// "The learner says: {hint}. List only the labels that fit that."
std::string label_prompt_text(const std::vector<std::string>& tag_vocab, std::string_view hint);

// Routes by config.provider: "hosted" calls labels_hosted (which fills `remaining` and `units`);
// "openai" raises vorn::Error kind "RuntimeError" with OCCLUSION_NEEDS_SERVER_OR_KEY before any
// I/O; anything else sends one structured-output request to the Anthropic Messages API
// (max_tokens 4000, effort "low", the image block then the prompt text, the FigureLabels schema;
// no system prompt, no thinking, no cache marks) and leaves `remaining` and `units` absent.
// Errors of the back ends and of the image library reach the caller unchanged; a refusal raises
// kind "RuntimeError" with "model refused: ...".
LabelsResult detect_labels(const std::filesystem::path& image, const GenConfig& config,
                           std::string_view hint = {});

// The Anthropic pass of detect_labels for an image block already made (the card service receives
// the block, not a file), through `client` (one made by make_client() when null). Every provider
// but "hosted" and "openai" takes it; those two raise as detect_labels does, before any I/O.
LabelsResult detect_labels_in_block(const Json& image_block, const GenConfig& config, std::string_view hint = {},
                                    const AnthropicClient* client = nullptr);

}  // namespace vorn
