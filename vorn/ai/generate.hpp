#pragma once
// Card generation for one capture: the user content, the system prompt, and the single entry
// `generate` that routes the request to the hosted service, an OpenAI-compatible endpoint or the
// Anthropic Messages API.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/ai/anthropic.hpp"
#include "vorn/base/json.hpp"
#include "vorn/cards/schema.hpp"

namespace vorn {

// The settings of one generation call. Every field has a default, so an empty GenConfig is a
// valid Anthropic configuration.
struct GenConfig {
    std::string model = "claude-opus-5";
    std::string effort = "low";
    int max_tokens = 4000;
    std::string thinking = "adaptive";   // only "disabled" has an effect
    bool slim = true;
    std::vector<std::string> tag_vocab{};
    std::string domain_notes{};
    int max_image_px = 1600;
    std::string provider = "anthropic";  // "hosted", "openai"; anything else is Anthropic
    std::string server{};                  // hosted service base URL
    std::string invite_code{};             // hosted service credential
    std::string base_url{};                // OpenAI-compatible base URL
    std::string api_key{};                 // OpenAI-compatible key; empty means none
    double timeout_s = 120;                // the most one request to the back end may take
    bool local = false;                    // "openai" route to a model server of the learner's own
                                           // (configuration provider "local"): images go only to a
                                           // model that reads them
};

// The outcome of one generation call.
struct GenResult {
    Generation generation{};               // always the wide record
    double latency_s = 0;
    std::int64_t input_tokens = 0;
    std::int64_t output_tokens = 0;
    std::string model{};
    std::optional<std::int64_t> remaining{};  // hosted route only
    std::int64_t units = 1;                 // hosted route only
};

// The arguments of `generate`, all by name: generate({.image = path, .hint = "...", .config = cfg}).
struct GenerateArgs {
    std::optional<std::filesystem::path> image{};
    std::string hint{};
    std::string text{};
    std::optional<SourceRef> source{};        // absent: an empty SourceRef
    std::string mode = "textbook";
    std::string depth = "standard";         // "core", "standard", "exhaustive"
    std::optional<GenConfig> config{};        // absent: the defaults
    const AnthropicClient* client = nullptr;  // absent: one made by make_client()
    std::string kind = "capture";           // hosted route only: "capture", "regenerate", "revise_card"
};

inline constexpr std::string_view NEED_IMAGE_OR_TEXT = "need an image or text";
inline constexpr std::string_view STYLEGUIDE_MISSING =
    "Generation prompts live on the Vorn server; this install cannot generate locally.";

// Blocks until the back end answers. Raises vorn::Error: kind "ValueError" with "need an image or
// text" before any I/O; the back ends' own errors otherwise (HostedError, APIConnectionError,
// AuthenticationError, ..., ValidationError); "RefusalError" with "model refused: ...".
GenResult generate(const GenerateArgs& args);

// The user content: an optional image block, then the text block of capture lines.
Json build_user_content(const std::optional<std::filesystem::path>& image, std::string_view hint,
                        std::string_view text, const SourceRef& source, std::string_view mode,
                        std::string_view depth = "standard", std::string_view domain_notes = {},
                        int max_px = 1600);

// The text block's lines: capture mode, depth, context, field notes, hint and captured text. Raises
// nothing: whether there is anything to make cards from is the caller's check.
std::string capture_text(std::string_view hint, std::string_view text, const SourceRef& source,
                         std::string_view mode, std::string_view depth = "standard",
                         std::string_view domain_notes = {});

// The model call of `generate` for content that is already built (the card service receives the
// image block and the capture fields, not a file): the OpenAI-compatible route when
// config.provider is "openai", else the Anthropic route through `client` (one made by
// make_client() when null). The hosted route is not taken here: "hosted" raises vorn::Error kind
// "ValueError". Starts the latency clock itself.
GenResult generate_from_content(Json user_content, const GenConfig& config, const AnthropicClient* client = nullptr);

// The second part of the system prompt: the tag vocabulary, or the fixed sentence when empty.
std::string vocab_text(const std::vector<std::string>& tag_vocab);

// The style guide text, read whole from the data folder on every call; raises vorn::Error kind
// "FileNotFoundError" with STYLEGUIDE_MISSING when the file is absent.
std::string _styleguide();
// The same, from another folder.
std::string _styleguide(const std::filesystem::path& data_dir);

// An Anthropic client from the environment: ANTHROPIC_API_KEY, ANTHROPIC_BASE_URL (default
// https://api.anthropic.com) and ANTHROPIC_WORKSPACE_ID (trimmed; sent as a header when not empty).
AnthropicClient make_client(double timeout_s = 120);

}  // namespace vorn
