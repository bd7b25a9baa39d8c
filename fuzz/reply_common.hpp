#pragma once
// The shared body of the three generation-reply targets: the first byte picks the HTTP status,
// the second whether the slim record is asked for, the rest is the reply body; one generation
// call of a short text goes to the reply server through the chosen back end.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "vorn/ai/anthropic.hpp"
#include "vorn/ai/generate.hpp"
#include "vorn/base/error.hpp"
#include "vorn/cards/schema.hpp"

namespace vorn::fuzz {

inline void generate_against_reply(const std::string& provider, const uint8_t* data, size_t size) {
    if (size < 2) return;
    ReplyServer& server = ReplyServer::get();
    server.set(status_from_byte(data[0]), std::string(as_text(data + 2, size - 2)));
    GenConfig config;
    config.provider = provider;
    config.slim = (data[1] & 1) == 0;
    config.server = server.url();
    config.invite_code = "fuzz-invite";
    config.base_url = server.url();
    config.api_key = "fuzz-key";
    config.tag_vocab = {"Cardio::Valves"};
    AnthropicClient client({.api_key = "fuzz-key", .base_url = server.url(), .workspace_id = {}, .timeout_s = 10});
    try {
        GenResult r = generate({.text = "The mitral valve has two cusps.", .config = config, .client = &client});
        // What the caller does next: each card filed as a line must read back as the same card.
        for (const CardDraft& draft : r.generation.cards) {
            Card card = Card::from_draft(draft, SourceRef{}, CaptureMode::textbook, "hint");
            if (!(Card::from_json(card.to_json()) == card)) __builtin_trap();
        }
    } catch (const Error&) {
        // A clear error is the expected outcome of a bad reply.
    }
}

}  // namespace vorn::fuzz
