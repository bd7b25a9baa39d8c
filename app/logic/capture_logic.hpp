#pragma once
// The capture window's decisions that need no window: reading its messages, the context line and
// tag list shown for a capture, the payloads sent to the page, the revision instruction, and
// filing accepted cards (with their image and figure crops) into a session.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/ai/generate.hpp"
#include "vorn/base/json.hpp"
#include "vorn/cards/duplicates.hpp"
#include "vorn/cards/schema.hpp"
#include "vorn/cards/session.hpp"
#include "vorn/occlusion/pass.hpp"

namespace tavrin {

namespace fs = std::filesystem;

// ---- Reading page messages ------------------------------------------------------------------

// A text member trimmed of surrounding white space; `fallback` when absent, null or (with
// `empty_is_default`) empty. A member that is not text throws vorn::Error kind "TypeError".
std::string text_member(const vorn::Json& msg, std::string_view key, std::string_view fallback = {},
                        bool empty_is_default = false);
// A list of texts without its empty entries; empty when absent. Throws "TypeError" for a value
// that is not a list of texts.
std::vector<std::string> texts_member(const vorn::Json& msg, std::string_view key);

// ---- What a capture shows -------------------------------------------------------------------

// The non-empty items among application, document, the web page's host, "p.{page label}" and
// breadcrumb, joined by " · ".
std::string context_line(const vorn::SourceRef& source);

// Every tag of today's cards, the configuration's tag vocabulary and the topical tags of the
// imported hierarchy: each once, sorted by code point.
std::vector<std::string> tag_list(const vorn::Session& session, const vorn::Json& cfg);

// "data:image/png;base64," and the file's bytes; empty text when there is no such file.
std::string image_data_url(const std::optional<fs::path>& image);

struct InitArgs {
    std::optional<fs::path> image;
    std::string ctx;
    std::vector<std::string> pinned;
    std::string mode = "textbook";
    std::vector<std::string> taglist;
    std::string status;
    std::string depth = "standard";
    std::string url;  // the page the capture came from, shown in full when the context line is pointed at
};
// The payload of the page's `init`: thumb, ctx, pinned, mode, taglist, status, depth, and url
// when the capture came from a web page.
vorn::Json init_payload(const InitArgs& args);

// The mode and depth to preselect: the preferences' "mode" (default "textbook") and "depth"
// (default the configuration's "default_depth", else "standard").
std::pair<std::string, std::string> preselected_mode_depth(const vorn::Json& prefs, const vorn::Json& cfg);

// The script that focuses the material box when it is shown, else the hint field.
std::string focus_script();

// ---- Asking for cards -----------------------------------------------------------------------

struct GenerateRequest {
    std::string hint;        // as typed, trimmed: stored on accepted cards
    std::string note;        // a revision request for all cards
    std::string mode;
    std::string depth;       // as asked, "exhaustive" included
    std::string kind;        // "capture" or "regenerate"
    std::string model_hint;  // what the model is told
    std::string text;        // the material of a text-only capture
};
// Reads a "generate" message; "text" only when there is no image.
GenerateRequest generate_request(const vorn::Json& msg, bool has_image);
// The preferences a "generate" saves: mode, and depth with "exhaustive" kept as "standard".
vorn::Json generate_prefs(const GenerateRequest& request);

struct ReviseRequest {
    std::int64_t index = 0;
    std::string note;
    vorn::Json card = vorn::Json::object();
    std::string mode;
    std::string instruction;  // the three lines sent to the model as the hint
};
ReviseRequest revise_request(const vorn::Json& msg);

// The JSON form of a window call's argument (", " and ": ", non-ASCII escaped).
std::string call_json(const vorn::Json& value);

// ---- Receiving cards ------------------------------------------------------------------------

// The cards payload without figure offers: the generation with latency, remaining and units,
// "figures" empty.
vorn::Json cards_payload(const vorn::GenResult& result);

// For each card of a generation, in order: null, or what it repeats, as the capture window marks
// it: {"label": "Already in your collection" | "Already filed on DAY", "text": the earlier text,
// "exact": whether it is the same to Anki's eye, "similarity"}.
vorn::Json duplicate_marks(const vorn::Generation& generation, const vorn::DuplicateSources& index);

// Adds "framework_tags" (up to 4 suggestions under the configuration's "tag_framework_root")
// to a card object when the imported hierarchy holds tags.
void add_framework_tags(vorn::Json& card, const std::vector<std::string>& hierarchy, const vorn::Json& cfg);

// A figure crop offered for attaching.
struct FigureCrop {
    fs::path file;
    std::vector<std::int64_t> for_cards;
    std::string label;
};
using FigureCrops = std::map<std::string, FigureCrop>;

// ---- Accepting ------------------------------------------------------------------------------

struct AcceptContext {
    const vorn::Session& session;
    const vorn::SourceRef& source;
    const std::optional<fs::path>& image;
    const std::string& last_hint;
    const FigureCrops& figs;
};

// Files the cards of an "accept" message: saves the pinned tags, then builds, stores and appends
// each card in order (one stored capture image for all, chosen figure crops attached by "idx").
// Returns the number filed. A failing card throws; the cards before it stay filed.
std::int64_t accept_cards(const vorn::Json& msg, const AcceptContext& ctx);

// ---- Image occlusion ------------------------------------------------------------------------

// The masks payload for one occlusion pass.
vorn::Json masks_payload(const std::optional<fs::path>& image, const vorn::OcclusionPass& pass);

// Files the card of an "io_accept" message; returns the number of distinct groups among its
// masks. Throws before filing when a mask cannot be made (Mask::from_json, naming the mask) or
// there is no capture image (the pinned tags are saved first).
std::int64_t accept_occlusion(const vorn::Json& msg, const vorn::Session& session, const vorn::SourceRef& source,
                              const std::optional<fs::path>& image);

}  // namespace tavrin
