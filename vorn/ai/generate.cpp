/*
 * Turns one capture into cards: it checks and builds the user content, then hands it to one of
 * three back ends picked by config.provider. generate builds the content first, so an empty
 * capture fails before a request is made. For "hosted" it passes the capture fields to
 * generate_hosted; other providers go on to generate_from_content, which puts the style guide and
 * tag vocabulary in front as the system prompt. Whichever route runs, the result is a GenResult
 * holding the wide record, with slim replies widened on the way. The one thing kept between calls
 * is the cached style guide text.
 */
#include "vorn/ai/generate.hpp"

#include <chrono>

#include "vorn/ai/hosted.hpp"
#include "vorn/ai/openai_compat.hpp"
#include "vorn/base/data_paths.hpp"
#include "vorn/base/error.hpp"
#include "vorn/base/fsutil.hpp"
#include "vorn/base/unicode.hpp"
#include "vorn/media/image_block.hpp"
#include "vorn/settings/config.hpp"
#include "vorn/settings/credentials.hpp"

namespace vorn {

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Credentials and endpoints are read from the process environment when a request is made, so a
// key saved in the settings takes effect at the next request; the read is synchronised with the
// settings' writes.
std::string env_text(const char* name) { return credential_env(name); }

// A missing, null or non-numeric count gives the fallback instead of an error, so incomplete usage
// data can't lose a finished generation. A float is cut towards zero: 12.9 gives 12.
std::int64_t usage_int(const Json& usage, const char* key, std::int64_t fallback) {
    auto it = usage.find(key);
    if (it == usage.end() || !it->is_number()) return fallback;
    if (it->is_number_float()) return static_cast<std::int64_t>(it->get<double>());
    return it->get<std::int64_t>();
}

// The fallback stands in for a missing or null value and nothing else: an empty string is returned
// as it is, and a number such as 5 comes back as its JSON text "5".
std::string usage_text(const Json& usage, const char* key, const char* fallback) {
    auto it = usage.find(key);
    if (it == usage.end() || it->is_null()) return fallback;
    return it->is_string() ? it->get<std::string>() : it->dump();
}

Json text_block(std::string text) {
    Json b = Json::object();
    b["type"] = "text";
    b["text"] = std::move(text);
    return b;
}

// Tries the most readable form first: a non-empty "explanation" string, then a fixed phrase for
// null, and otherwise the whole value as JSON, so that the error message keeps whatever details
// came with the refusal.
std::string refusal_explanation(const Json& stop_details) {
    if (stop_details.is_object()) {
        auto it = stop_details.find("explanation");
        if (it != stop_details.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
            return it->get<std::string>();
    }
    if (stop_details.is_null()) return "no explanation given";
    return dump_line(stop_details);
}

// Record is the type the reply is parsed into; the slim one is widened afterwards, so both
// instantiations return the same wide record. The caller passes start, so the latency also covers
// the prompt building and client set-up done before this call.
template <typename Record>
GenResult anthropic_route(const AnthropicClient& client, Json body, Clock::time_point start) {
    ParsedMessage<Record> reply = client.parse<Record>(std::move(body));
    // Must stay ahead of the reads of parsed_output below, which dereference it without a test: a
    // refused reply ends here and no record is taken from it.
    if (reply.stop_reason == "refusal")
        throw Error("RuntimeError", "model refused: " + refusal_explanation(reply.stop_details));
    GenResult result;
    if constexpr (std::is_same_v<Record, GenerationSlim>)
        result.generation = reply.parsed_output->widen();
    else
        result.generation = std::move(*reply.parsed_output);
    result.latency_s = seconds_since(start);
    result.input_tokens = reply.input_tokens;
    result.output_tokens = reply.output_tokens;
    result.model = reply.model;
    return result;
}

}  // namespace

std::string capture_text(std::string_view hint, std::string_view text, const SourceRef& source,
                         std::string_view mode, std::string_view depth, std::string_view domain_notes) {
    std::vector<std::string> items;
    if (!source.app.empty()) items.push_back("application: " + source.app);
    if (!source.document.empty()) items.push_back("document: " + source.document);
    // A non-empty label wins over the index: label "iv" with index 3 gives "page: iv", and index 3
    // alone gives "page: 3". Index 0 without a label adds no page item.
    if (source.page_label && !source.page_label->empty())
        items.push_back("page: " + *source.page_label);
    else if (source.page_index && *source.page_index != 0)
        items.push_back("page: " + std::to_string(*source.page_index));
    if (!source.url.empty()) items.push_back("url: " + source.url);
    if (!source.breadcrumb.empty())
        items.push_back("document section (use verbatim as section_title): " + source.breadcrumb);

    std::vector<std::string> lines;
    lines.push_back("capture mode: " + std::string(mode));
    lines.push_back("depth: " + std::string(depth));
    // The context line is left out when the source has nothing to say. Otherwise its items share
    // one line, as in "context: application: Reader; page: 3".
    if (!items.empty()) {
        std::string context = "context: ";
        for (size_t i = 0; i < items.size(); ++i) context += (i ? "; " : "") + items[i];
        lines.push_back(std::move(context));
    }
    if (!domain_notes.empty()) lines.push_back("field notes: " + std::string(domain_notes));
    // The hint line is written in every case, with "(none)" for a hint that is empty or all
    // whitespace. The captured text below is treated differently: when it is blank, its line is
    // dropped.
    const std::string trimmed_hint = uni::trim(hint);
    lines.push_back("user hint: " + (trimmed_hint.empty() ? std::string("(none)") : trimmed_hint));
    const std::string captured = uni::trim(text);
    if (!captured.empty()) lines.push_back("captured text:\n" + captured);

    std::string joined;
    for (size_t i = 0; i < lines.size(); ++i) joined += (i ? "\n" : "") + lines[i];
    return joined;
}

Json build_user_content(const std::optional<std::filesystem::path>& image, std::string_view hint,
                        std::string_view text, const SourceRef& source, std::string_view mode,
                        std::string_view depth, std::string_view domain_notes, int max_px) {
    // Text of nothing but whitespace counts as no text, matching capture_text, which would drop
    // it. An image alone is enough, whatever the text holds.
    if (!image && uni::trim(text).empty()) throw Error("ValueError", std::string(NEED_IMAGE_OR_TEXT));
    Json content = Json::array();
    // The image block has to come first: generate takes content.front() as the image block for the
    // hosted route.
    if (image) content.push_back(_image_block(*image, max_px));
    content.push_back(text_block(capture_text(hint, text, source, mode, depth, domain_notes)));
    return content;
}

std::string vocab_text(const std::vector<std::string>& tag_vocab) {
    if (tag_vocab.empty())
        return "Tag vocabulary: none provided. Propose 1-2 tags of the form Subject::Topic for the learner's field.";
    std::string out = "Tag vocabulary (pick from these; hierarchical with ::):\n";
    // One tag a line with no newline after the last, so {"Bio::Cell", "Bio::Gene"} gives the
    // heading line and two more.
    for (size_t i = 0; i < tag_vocab.size(); ++i) out += (i ? "\n" : "") + tag_vocab[i];
    return out;
}

std::string _styleguide(const std::filesystem::path& data_dir) {
    const std::filesystem::path path = data_dir / "styleguide.md";
    // The error_code overload reports a failed check as false instead of throwing a filesystem
    // exception, so a folder that can't be examined ends in the same error as an absent file.
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) throw Error("FileNotFoundError", std::string(STYLEGUIDE_MISSING));
    return read_file(path);
}

// The static is initialised once even when several threads arrive together. If reading throws, it
// stays uninitialised and the next call tries again. Callers get their own copy of the text.
std::string _styleguide() {
    // Shipped with the program and unchanged while it runs: read once, not for every request.
    static const std::string guide = _styleguide(data_dir());
    return guide;
}

AnthropicClient make_client(double timeout_s) {
    AnthropicClient::Options options;
    options.timeout_s = timeout_s;
    options.api_key = env_text("ANTHROPIC_API_KEY");
    // Assigned only when the variable has a value; an empty string would otherwise replace the
    // default base URL that Options starts with.
    if (std::string base = env_text("ANTHROPIC_BASE_URL"); !base.empty()) options.base_url = base;
    options.workspace_id = uni::trim(env_text("ANTHROPIC_WORKSPACE_ID"));
    return AnthropicClient(std::move(options));
}

GenResult generate(const GenerateArgs& args) {
    const GenConfig config = args.config.value_or(GenConfig{});
    const SourceRef source = args.source.value_or(SourceRef{});

    Json content = build_user_content(args.image, args.hint, args.text, source, args.mode, args.depth,
                                      config.domain_notes, config.max_image_px);
    // Everything but "hosted" leaves here, unknown provider names included; generate_from_content
    // sends those to Anthropic. args.client therefore has no effect on the hosted route.
    if (config.provider != "hosted") return generate_from_content(std::move(content), config, args.client);

    // Designated initialisers must follow the order in which HostedGenerateArgs declares its
    // fields, so a field moved there has to move here too. content.front() is an image block only
    // if args.image is set; without an image it would be the text block, hence the condition on
    // image_block.
    HostedGenerateArgs hosted{.server = config.server,
                              .code = config.invite_code,
                              .image = args.image,
                              .hint = args.hint,
                              .text = args.text,
                              .source = source,
                              .mode = args.mode,
                              .depth = args.depth,
                              .tag_vocab = config.tag_vocab,
                              .domain_notes = config.domain_notes,
                              .max_px = config.max_image_px,
                              .kind = args.kind,
                              // The image block made above is the one the service receives; it
                              // is not encoded twice.
                              .image_block = args.image ? std::optional<Json>(content.front()) : std::nullopt,
                              .timeout_s = config.timeout_s};
    HostedGeneration reply = generate_hosted(hosted);
    GenResult result;
    result.generation = std::move(reply.generation);
    result.latency_s = reply.latency_s;
    // The token counts fall back to 0 and the model name to "hosted" when the service leaves them
    // out. "units" was put into usage by generate_hosted, which takes it from the top level of the
    // reply.
    result.input_tokens = usage_int(reply.usage, "in", 0);
    result.output_tokens = usage_int(reply.usage, "out", 0);
    result.model = usage_text(reply.usage, "model", "hosted");
    result.remaining = reply.remaining;
    result.units = usage_int(reply.usage, "units", 1);
    return result;
}

GenResult generate_from_content(Json content, const GenConfig& config, const AnthropicClient* client) {
    // Refused before the style guide is read or a client made: the hosted service wants the
    // separate capture fields, which can't be recovered from built content.
    if (config.provider == "hosted")
        throw Error("ValueError", "the hosted route sends the capture itself, not built content");
    const Clock::time_point start = Clock::now();
    const std::string vocab = vocab_text(config.tag_vocab);

    if (config.provider == "openai") {
        OpenAIResult reply = generate_openai({.base_url = config.base_url,
                                              .api_key = config.api_key,
                                              .model = config.model,
                                              .system_text = _styleguide() + "\n\n" + vocab,
                                              .user_content = std::move(content),
                                              .slim = config.slim,
                                              .max_tokens = config.max_tokens,
                                              .timeout_s = config.timeout_s,
                                              .check_image_support = config.local});
        GenResult result;
        result.generation = std::move(reply.generation);
        // This latency is measured inside generate_openai around its requests, so start is not
        // used on this route.
        result.latency_s = reply.latency_s;
        result.input_tokens = usage_int(reply.usage, "in", 0);
        result.output_tokens = usage_int(reply.usage, "out", 0);
        result.model = usage_text(reply.usage, "model", config.model.c_str());
        return result;
    }

    Json system = Json::array();
    system.push_back(text_block(_styleguide()));
    Json vocab_block = text_block(vocab);
    // The cache mark sits on the last system block because Anthropic's prompt caching covers the
    // whole prefix up to the marked block. Style guide and vocabulary are cached together, and the
    // capture, which differs between requests, stays outside. Text that varies by request must not
    // be put before this point.
    vocab_block["cache_control"] = Json{{"type", "ephemeral"}};
    system.push_back(std::move(vocab_block));

    Json message = Json::object();
    message["role"] = "user";
    message["content"] = std::move(content);

    Json body = Json::object();
    body["model"] = config.model;
    body["max_tokens"] = config.max_tokens;
    body["system"] = std::move(system);
    body["messages"] = Json::array({std::move(message)});
    // Matched as a substring, so a longer id that contains "haiku-4-5" also goes without the
    // effort setting.
    if (config.model.find("haiku-4-5") == std::string::npos) body["output_config"] = Json{{"effort", config.effort}};
    if (config.thinking == "disabled") body["thinking"] = Json{{"type", "disabled"}};

    // Declared out here so that a client made for this call outlives the reference chosen. With a
    // client passed in, make_client is not run and the environment is not read.
    std::optional<AnthropicClient> own;
    if (!client) own.emplace(make_client(config.timeout_s));
    const AnthropicClient& chosen = client ? *client : *own;
    if (config.slim) return anthropic_route<GenerationSlim>(chosen, std::move(body), start);
    return anthropic_route<Generation>(chosen, std::move(body), start);
}

}  // namespace vorn
