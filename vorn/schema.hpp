#pragma once
// The card records shared by every part of the system, their validation from untrusted JSON,
// and the JSON Schemas that AI models are asked to fill.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/datetime.hpp"
#include "vorn/error.hpp"
#include "vorn/json.hpp"

namespace vorn {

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

struct Figure {
    std::string label;
    std::vector<double> box;
    std::vector<std::int64_t> for_cards;

    Json to_object() const;
    static Figure from_object(const Json& j);
    static const Json& schema();
    bool operator==(const Figure&) const = default;
};

struct CardDraft {
    CardKind kind = CardKind::cloze;
    std::string section_title;
    std::string text;
    std::string answer;
    std::string extra;
    std::vector<std::string> tags;
    double confidence = 0;
    std::string rationale;

    Json to_object() const;
    static CardDraft from_object(const Json& j);
    static const Json& schema();
    bool operator==(const CardDraft&) const = default;
};

struct CardDraftSlim {
    CardKind kind = CardKind::cloze;
    std::string section_title;
    std::string text;
    std::string answer;
    std::string extra;
    std::vector<std::string> tags;
    double confidence = 0;

    Json to_object() const;
    static CardDraftSlim from_object(const Json& j);
    static const Json& schema();
    bool operator==(const CardDraftSlim&) const = default;
};

struct Generation {
    std::vector<CardDraft> cards;
    std::string source_summary;
    bool hint_addressed = false;
    std::vector<Figure> figures;

    Json to_object() const;
    static Generation from_object(const Json& j);
    static Generation from_json(std::string_view text);
    static const Json& schema();
    bool operator==(const Generation&) const = default;
};

struct GenerationSlim {
    std::vector<CardDraftSlim> cards;
    std::string source_summary;
    bool hint_addressed = false;
    std::vector<Figure> figures;

    // Every card becomes a CardDraft with empty rationale; the other fields carry over.
    Generation widen() const;

    Json to_object() const;
    static GenerationSlim from_object(const Json& j);
    static GenerationSlim from_json(std::string_view text);
    static const Json& schema();
    bool operator==(const GenerationSlim&) const = default;
};

struct FigureLabel {
    std::string text;
    std::vector<double> box;

    Json to_object() const;
    static FigureLabel from_object(const Json& j);
    static const Json& schema();
    bool operator==(const FigureLabel&) const = default;
};

struct FigureLabels {
    std::vector<FigureLabel> labels;
    std::string header;
    std::string back_extra;
    std::vector<std::string> tags;

    Json to_object() const;
    static FigureLabels from_object(const Json& j);
    static FigureLabels from_json(std::string_view text);
    static const Json& schema();
    bool operator==(const FigureLabels&) const = default;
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
    std::vector<Json> masks;
    LocalDateTime created_at = LocalDateTime::now();
    bool accepted = true;

    // First 16 hex digits of SHA-1(section_title U+001F text U+001F iso(created_at)).
    static std::string new_id(std::string_view text, std::string_view section_title, const LocalDateTime& created_at);

    // A new card from a model's draft. The source is taken by value; extra tags come first,
    // then the draft's, each tag once.
    static Card from_draft(const CardDraft& draft, SourceRef source, CaptureMode mode = CaptureMode::textbook,
                           std::string hint = {}, const std::vector<std::string>& extra_tags = {});

    // One compact JSON line (a line of cards.jsonl), every field in declared order.
    std::string to_json() const;
    Json to_object() const;
    static Card from_json(std::string_view text);
    static Card from_object(const Json& j);

    bool operator==(const Card&) const = default;
};

}  // namespace vorn
