/*
 * Asks a vision model which labels appear in a figure. A call with an image path is routed by
 * provider: "hosted" forwards the path and settings to a server, "openai" throws, and any other
 * value has the image built into a block and sent through an Anthropic client. Both working routes
 * cap the tag vocabulary at the same limit, so a long list cannot inflate the request.
 */
#include "vorn/occlusion/labels.hpp"

#include "vorn/ai/prompts.hpp"
#include "vorn/base/error.hpp"
#include "vorn/media/image_block.hpp"

namespace vorn {

namespace {

std::vector<std::string> first_entries(const std::vector<std::string>& tag_vocab) {
    // Taking the smaller size keeps the end iterator in range when the list is shorter than the
    // limit.
    const size_t n = std::min(tag_vocab.size(), LABEL_VOCAB_LIMIT);
    return {tag_vocab.begin(), tag_vocab.begin() + static_cast<std::ptrdiff_t>(n)};
}

std::string refusal_text(const Json& stop_details) {
    if (stop_details.is_object()) {
        auto it = stop_details.find("explanation");
        // An empty explanation counts as absent, so {"explanation": ""} falls through and is
        // dumped whole instead of giving a blank reason.
        if (it != stop_details.end() && it->is_string() && !it->get<std::string>().empty())
            return it->get<std::string>();
    }
    return stop_details.is_null() ? std::string("no explanation given") : dump_line(stop_details);
}

}  // namespace

std::string label_vocab_text(const std::vector<std::string>& tag_vocab) {
    // An empty vocabulary still fills the prompt's slot with an instruction, so the model isn't
    // shown a blank list.
    if (tag_vocab.empty()) return "(none: propose Subject::Topic tags)";
    std::string out;
    for (const std::string& tag : first_entries(tag_vocab)) {
        if (!out.empty()) out += ", ";
        out += tag;
    }
    return out;
}

std::string label_prompt_text(const std::vector<std::string>& tag_vocab, std::string_view hint) {
    std::string text(prompts::LABEL_PROMPT);
    const std::string_view slot = "{vocab}";
    const std::string vocab = label_vocab_text(tag_vocab);
    // Searching resumes after the inserted text, so a tag that itself contains "{vocab}" is not
    // expanded again and the loop ends.
    for (size_t at = text.find(slot); at != std::string::npos; at = text.find(slot, at + vocab.size()))
        text.replace(at, slot.size(), vocab);
    if (!hint.empty()) {
        text += "\nThe learner says: ";
        text += hint;
        text += ". List only the labels that fit that.";
    }
    return text;
}

LabelsResult detect_labels(const std::filesystem::path& image, const GenConfig& config,
                           std::string_view hint) {
    if (config.provider == "hosted") {
        return labels_hosted({.server = config.server,
                              .code = config.invite_code,
                              .image = image,
                              .hint = std::string(hint),
                              .tag_vocab = first_entries(config.tag_vocab),
                              .max_px = config.max_image_px});
    }
    // Checked before the image block is built, so an unsupported provider fails without that work.
    if (config.provider == "openai") throw Error("RuntimeError", std::string(OCCLUSION_NEEDS_SERVER_OR_KEY));
    return detect_labels_in_block(_image_block(image, config.max_image_px), config, hint);
}

LabelsResult detect_labels_in_block(const Json& image_block, const GenConfig& config, std::string_view hint,
                                    const AnthropicClient* client) {
    if (config.provider == "hosted")
        throw Error("ValueError", "the hosted route sends the image itself, not a built block");
    if (config.provider == "openai") throw Error("RuntimeError", std::string(OCCLUSION_NEEDS_SERVER_OR_KEY));

    // Declared at function scope so that a client made here outlives the request; a caller's
    // client is only borrowed and must stay alive until this returns.
    std::optional<AnthropicClient> own;
    if (!client) own.emplace(make_client(config.timeout_s));
    Json body = Json::object();
    body["model"] = config.model;
    body["max_tokens"] = 4000;
    body["output_config"] = {{"effort", "low"}};
    Json content = Json::array();
    content.push_back(image_block);
    content.push_back({{"type", "text"}, {"text", label_prompt_text(config.tag_vocab, hint)}});
    body["messages"] = Json::array({{{"role", "user"}, {"content", std::move(content)}}});

    ParsedMessage<FigureLabels> reply = (client ? *client : *own).parse<FigureLabels>(std::move(body));
    // No parsed output is treated as a refusal, and this check must precede the dereference below.
    if (!reply.parsed_output) throw Error("RuntimeError", "model refused: " + refusal_text(reply.stop_details));
    return {std::move(*reply.parsed_output), std::nullopt, std::nullopt};
}

}  // namespace vorn
