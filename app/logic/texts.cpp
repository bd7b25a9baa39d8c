/*
 * Turns counts, exceptions and JSON values into the sentences the learner reads. The functions
 * work from their arguments alone and keep no state, so they can be called in any order. A failure
 * passes through kind_name, whose result serves both the plain kind-and-message form and the
 * advice chosen in friendly. The allowance line has two stages: one function answers from what is
 * already at hand, and when it returns nothing, the other formats the service's reply.
 */
#include "app/logic/texts.hpp"

#include <typeinfo>

#include "vorn/ai/hosted.hpp"
#include "vorn/base/error.hpp"
#include "vorn/base/unicode.hpp"

namespace tavrin {

namespace uni = vorn::uni;

std::string plural_s(std::int64_t n) { return n == 1 ? "" : "s"; }

std::string n_cards(std::int64_t n) { return std::to_string(n) + " card" + plural_s(n); }

std::string status_title(std::int64_t accepted) {
    std::string title(STATUS_SYMBOL);
    if (accepted > 0) title += " " + std::to_string(accepted);
    return title;
}

std::string flash_title(std::string_view text) { return std::string(STATUS_SYMBOL) + " " + std::string(text); }

// The first match wins. Types derived from std::runtime_error, such as std::overflow_error, come
// out as RuntimeError, while std::invalid_argument and std::out_of_range derive from
// std::logic_error and need their own test.
std::string kind_name(const std::exception& e) {
    if (auto* err = dynamic_cast<const vorn::Error*>(&e)) return err->kind();
    if (dynamic_cast<const std::runtime_error*>(&e)) return "RuntimeError";
    if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError";
    if (dynamic_cast<const std::invalid_argument*>(&e) || dynamic_cast<const std::out_of_range*>(&e))
        return "ValueError";
    return "Exception";
}

std::string kind_and_message(const std::exception& e) { return kind_name(e) + ": " + e.what(); }

namespace {
bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }
}  // namespace

std::string friendly(const std::exception& e) {
    const std::string message = e.what();
    const std::string kind = kind_name(e);
    const std::string low = uni::lower(message);
    // Tested first so that a hosted failure keeps its own wording: its message is returned
    // unchanged even when it contains a word, such as billing, that a later rule would match.
    if (dynamic_cast<const vorn::HostedError*>(&e)) {
        if (contains(message, "not recognized"))
            return "Invite code not recognized. Open the Setup guide (\u25CE menu) and paste the code Tamsel gave "
                   "you.";
        return message;
    }
    // Searches in low ignore case, those in message need the exact spelling. Order decides when
    // several rules match: a text with both api_key and connect gets the key advice.
    if (contains(low, "authentication") || contains(low, "api_key") || contains(low, "invalid x-api-key") ||
        contains(message, "API key is invalid"))
        return "No working API key yet. Open Settings (\u25CE menu) and paste your Anthropic key.";
    if (contains(message, "anthropic-workspace-id"))
        return "This key needs a Workspace ID. Open Settings \u2192 Advanced and paste it (wrkspc_\u2026).";
    if (contains(low, "credit balance") || contains(low, "billing"))
        return "Your Anthropic account is out of credits. Top up at " + std::string(ANTHROPIC_CONSOLE) + ".";
    // The kind counts as well as the text, so an error whose kind contains Connection is caught
    // even if its message never says connect.
    if (contains(kind, "Connection") || contains(low, "connect"))
        return "Could not reach the AI service. Check your internet connection and try again.";
    if (contains(low, "rate") && contains(low, "limit"))
        return "Rate limited by the AI service. Wait a few seconds and press Enter again.";
    return kind + ": " + uni::prefix(message, 200);
}

std::optional<std::string> allowance_without_service(const vorn::Json& cfg, std::optional<std::int64_t> count,
                                                     std::string_view invite_code) {
    std::string provider = "hosted";
    if (cfg.is_object() && cfg.contains("provider") && cfg["provider"].is_string())
        provider = cfg["provider"].get<std::string>();
    if (provider != "hosted") return std::string(ALLOWANCE_OWN_KEY);
    // A count of 0 is still a count and gives "Captures left: 0"; only an absent one lets the
    // invite code be looked at.
    if (count) return "Captures left: " + std::to_string(*count);
    if (invite_code.empty()) return std::string(ALLOWANCE_NO_CODE);
    return std::nullopt;
}

namespace {
std::string shown(const vorn::Json& reply, const char* key) {
    if (!reply.is_object() || !reply.contains(key) || reply[key].is_null()) return "?";
    const vorn::Json& v = reply[key];
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
    return v.dump();
}
}  // namespace

std::string allowance_from_me(const vorn::Json& reply) {
    std::string text = "Captures left: " + shown(reply, "remaining") + " of " + shown(reply, "allowance");
    if (reply.is_object() && reply.contains("name") && reply["name"].is_string() &&
        !reply["name"].get<std::string>().empty())
        text += " \u00B7 " + reply["name"].get<std::string>();
    return text;
}

std::string unstored_credentials_text(const std::vector<std::string>& names) {
    std::string list;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) list += i + 1 == names.size() ? " and " : ", ";
        list += "the " + names[i];
    }
    const bool one = names.size() == 1;
    std::string sentence = list;
    // Each item starts with "the ", so overwriting the first byte capitalises the sentence:
    // "invite code" and "Anthropic key" give "The invite code and the Anthropic key". The guard
    // keeps an empty list from being indexed.
    if (!sentence.empty()) sentence[0] = 'T';
    return sentence + " could not be kept: no keyring (Secret Service) answered. " +
           (one ? "It works" : "They work") +
           " until Tavrin quits; start your desktop's keyring (GNOME Keyring or KWallet) and save again to keep " +
           (one ? "it." : "them.");
}

}  // namespace tavrin
