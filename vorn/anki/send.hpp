#pragma once
// Sending a day's cards straight into the learner's running Anki through AnkiConnect, the way the
// package carries them: the same note types (made in Anki when missing, with the package's fields,
// templates and style sheet), the same deck, the same media names.
//
// A card sent once remembers the id of its note; sending it again updates that note's fields and
// tags instead of adding one, and leaves it alone when nothing changed, so a day sent twice never
// makes a second note. A card deleted in Tavrin is never deleted from Anki, where its review
// history lives; it is reported. Image-occlusion cards go into Anki's own image-occlusion note type
// (found by its kind, since its name is translated) when the collection has one, and are otherwise
// left for the package.
//
// Calls are batched: a day costs a handful of requests, not one per card. New notes are checked
// first (canAddNotesWithErrorDetail) and only those Anki would take are added, so one refusal never
// costs the others; each refusal is reported with Anki's reason.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vorn/anki/anki_connect.hpp"
#include "vorn/base/json.hpp"
#include "vorn/cards/card.hpp"
#include "vorn/cards/session.hpp"

namespace vorn::anki {

enum class SendStatus {
    sent,              // added as a new note
    updated,           // its note's fields or tags were brought up to date
    unchanged,         // its note already holds what the card holds
    refused,           // Anki would not take it; the reason is Anki's (or names what is missing)
    left_for_package,  // an image-occlusion card for a collection without that note type
    kept_in_anki,      // deleted in Tavrin; its note stays in Anki
    gone_from_anki,    // its note was deleted in Anki; not sent again
    not_sent,          // the run stopped before this card (see SendReport::stopped)
};

// "sent", "updated", "unchanged", "refused", "left for the package", "kept in Anki",
// "deleted in Anki", "not sent".
std::string to_string(SendStatus status);
// The status as a key: "sent", "updated", "unchanged", "refused", "left_for_package",
// "kept_in_anki", "gone_from_anki", "not_sent".
std::string status_key(SendStatus status);

struct CardSendResult {
    std::string card_id;
    SendStatus status = SendStatus::not_sent;
    std::optional<std::int64_t> note_id;
    std::string reason;  // why it was refused, left, kept or not sent
    std::string remark;  // what went wrong without stopping the card (an image not stored)
};

struct SendReport {
    std::string url;
    std::string deck;
    std::vector<CardSendResult> cards;  // every accepted card, and every deleted one Anki has, in session order
    // Set when a failure stopped the run part way ("{kind}: {message}"); cards it did not reach are
    // not_sent, and what was done before stays done.
    std::string stopped;
    std::size_t requests = 0;  // HTTP requests made

    std::size_t count(SendStatus status) const;
    // True when every card that should be in Anki is there (sent, updated or unchanged) and the
    // run was not stopped.
    bool complete() const;
};

struct SendOptions {
    std::string deck_name;
    std::vector<std::string> resource_fields;
    // An Anki on this computer reads the images from the session folder itself; else, or for an
    // image it cannot read, they go as base64, up to this many bytes of it per request.
    bool media_by_path = true;
    std::size_t media_batch_bytes = 1u << 20;
    std::size_t notes_per_request = 500;
};

// The options of the configuration: "deck_name" (or `deck` when given) and "resource_fields".
// Throws ConfigError as the export does.
SendOptions send_options(const Json& cfg, const std::optional<std::string>& deck = {});

// Sends the cards (the session's loaded cards; media paths are relative to `session_dir`). Throws
// before changing anything when Anki cannot be reached, refuses the key, or cannot list its decks
// and note types; once notes are being sent, a failure stops the run and is told in the report.
SendReport send_cards(const AnkiConnect& anki, const std::vector<Card>& cards,
                      const std::filesystem::path& session_dir, const SendOptions& options);

// Makes the cards that now have a note in Anki (sent as new notes, or an image-occlusion card whose
// note was found there) remember it: the latest version of each in the session gets the note id
// and is appended (Session::update), so an edit made while the cards were on their way is kept.
// Returns the number of cards recorded.
std::size_t record_note_ids(const Session& session, const SendReport& report);

// "3 sent, 1 updated, 1 refused" (counts of zero left out), or "nothing to send".
std::string summary(const SendReport& report);

// The report as JSON: url, deck, one count per status (by status_key), stopped, requests, and the
// cards with id, status (its key), note_id, reason and remark.
Json to_json(const SendReport& report);

}  // namespace vorn::anki
