#pragma once
// The card records shared by every part of the system: a card, where its material came from, and
// their stored form (one line of a day's cards.jsonl), validated when read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/base/datetime.hpp"
#include "vorn/base/error.hpp"
#include "vorn/base/json.hpp"
#include "vorn/cards/mask.hpp"

namespace vorn {

struct CardDraft;

enum class CardKind { cloze, basic, image_occlusion };
enum class CaptureMode { textbook, missed_question, image_occlusion, other };

std::string to_string(CardKind kind);
std::string to_string(CaptureMode mode);
// Throw ValidationError naming `field` when the text is not a member of the enumeration.
CardKind card_kind_from(std::string_view text, std::string_view field = "kind");
CaptureMode capture_mode_from(std::string_view text, std::string_view field = "mode");
const std::vector<std::string>& card_kind_values();
const std::vector<std::string>& capture_mode_values();

struct SourceRef {
    std::string app;
    std::string document;
    std::optional<std::int64_t> page_index;
    std::optional<std::string> page_label;
    std::string url;
    std::string breadcrumb;
    LocalDateTime captured_at = LocalDateTime::now();
    std::string image;
    std::string resource_field;

    // One line naming the source: document · p. label (or page n) · URL · "YYYY-MM-DD HH:MM".
    std::string citation() const;

    Json to_object() const;
    static SourceRef from_object(const Json& j);

    bool operator==(const SourceRef&) const = default;
};

struct Card {
    std::string id;
    CardKind kind = CardKind::cloze;
    std::string section_title;
    std::string text;
    std::string answer;
    std::string extra;
    std::string personal_notes;
    std::vector<std::string> tags;
    CaptureMode mode = CaptureMode::textbook;
    SourceRef source;
    std::string hint;
    std::vector<std::string> media;
    std::vector<Mask> masks;  // image-occlusion cards only
    LocalDateTime created_at = LocalDateTime::now();
    bool accepted = true;
    // The id of the note this card became in the learner's Anki collection, once sent there; a
    // second send updates that note instead of adding one. Written only when set, after
    // "accepted", so the lines of cards never sent keep their form.
    std::optional<std::int64_t> anki_note_id;
    // Filed by a page-range run of the desktop app and not yet looked at: such a card is filed with
    // `accepted` false and waits in today's cards until the learner accepts or leaves out its
    // section. Written only when true, last, so that other cards' lines keep their form.
    bool awaiting_review = false;

    // First 16 hex digits of SHA-1(section_title U+001F text U+001F iso(created_at)).
    static std::string new_id(std::string_view text, std::string_view section_title, const LocalDateTime& created_at);

    // A new card from a model's draft. The source is taken by value; extra tags come first,
    // then the draft's, each tag once.
    static Card from_draft(const CardDraft& draft, SourceRef source, CaptureMode mode = CaptureMode::textbook,
                           std::string hint = {}, const std::vector<std::string>& extra_tags = {});

    // One compact JSON line (a line of cards.jsonl), every field in declared order (anki_note_id
    // only when set).
    std::string to_json() const;
    Json to_object() const;
    static Card from_json(std::string_view text);
    static Card from_object(const Json& j);

    bool operator==(const Card&) const = default;
};

}  // namespace vorn
