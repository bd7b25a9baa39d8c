#pragma once
// The learner-facing texts of the application that depend on no window: what a failure becomes
// in the capture window, the allowance line of the menu, the status item's title and the
// notification bodies that count cards.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/base/json.hpp"

namespace tavrin {

inline constexpr std::string_view STATUS_SYMBOL = "\u25CE";  // ◎
inline constexpr std::string_view REVIEW_OPEN =
    "Accept or discard the current cards first (Enter / Esc)";
inline constexpr std::string_view TEXT_ONLY_STATUS =
    "Text-only card: paste or type the material, add guidance if you like, then Enter";
inline constexpr std::string_view NEED_MATERIAL = "Paste or type the material first";
inline constexpr std::string_view OCCLUSION_NEEDS_IMAGE =
    "Image occlusion needs a screenshot of a labeled figure";
inline constexpr std::string_view NO_REPLACEMENT = "no replacement card returned";
inline constexpr std::string_view ANTHROPIC_CONSOLE = "https://console.anthropic.com";

// "" for one, "s" for any other count.
std::string plural_s(std::int64_t n);
// "{n} card{s}".
std::string n_cards(std::int64_t n);

// The status item's title for a count of accepted cards: "◎ {n}", or "◎" for none.
std::string status_title(std::int64_t accepted);
// The title during a flash: "◎ {text}".
std::string flash_title(std::string_view text);

// The kind name of a failure: the core's own kind, else a general one ("RuntimeError" for a
// run-time failure, "Exception" for anything else).
std::string kind_name(const std::exception& e);
// "{kind}: {message}", what a window shows for a failure while handling a message.
std::string kind_and_message(const std::exception& e);

// What the capture window shows for a failed generation, revision or occlusion pass: the first
// matching rule among invite code, hosted service, API key, workspace, credits, connection and
// rate limit; else "{kind}: " and the first 200 characters of the message.
std::string friendly(const std::exception& e);

// The allowance line -------------------------------------------------------------------------

inline constexpr std::string_view ALLOWANCE_PENDING = "Captures left: \u2026";
inline constexpr std::string_view ALLOWANCE_OWN_KEY = "Using your own key (no allowance)";
inline constexpr std::string_view ALLOWANCE_NO_CODE =
    "No invite code yet \u2014 open Setup guide";
inline constexpr std::string_view ALLOWANCE_OFFLINE = "Captures left: unavailable (offline?)";

// The line that needs no service: for a provider other than "hosted" (default "hosted") the
// own-key text; with a count "Captures left: {count}"; without an invite code the setup-guide
// text. Nothing when the hosted service has to be asked.
std::optional<std::string> allowance_without_service(const vorn::Json& cfg,
                                                     std::optional<std::int64_t> count,
                                                     std::string_view invite_code);
// The line from the service's `me` reply: "Captures left: {remaining} of {allowance}" ("?" for
// a missing value) and " · {name}" when the reply has a non-empty name.
std::string allowance_from_me(const vorn::Json& reply);

// Credentials the secret store refused ---------------------------------------------------------

// What the learner reads in the window where they typed credentials that no secret store (Secret
// Service) would keep: each still works until the program quits, and how to keep it. `names` are
// the credentials as the learner knows them ("invite code", "Anthropic key"), in the window's order.
std::string unstored_credentials_text(const std::vector<std::string>& names);

}  // namespace tavrin
