/*
 * Gives the shape of what a model answers with, as plain value types that turn into JSON and back
 * and supply their own schema. Answers come in as text through the static from_json of Generation,
 * GenerationSlim or FigureLabels, while the records nested in them have only from_object. A slim
 * answer passes through widen, so later code can work on Generation alone.
 */
#pragma once
// The records AI models fill (drafts of cards, generations, figure labels), their validation
// from untrusted JSON, and the JSON Schemas the models are asked to fill.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/base/error.hpp"
#include "vorn/base/json.hpp"
#include "vorn/cards/card.hpp"

namespace vorn {

struct Figure {
    std::string label;
    std::vector<double> box;
    std::vector<std::int64_t> for_cards;

    Json to_object() const;
    static Figure from_object(const Json& j);
    // Hands out a reference to a constant, so a caller that needs a variant of the schema must
    // change a copy.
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
    // Memberwise comparison, so confidence must match exactly; two drafts that differ only in
    // rationale are unequal.
    bool operator==(const CardDraft&) const = default;
};

// Has the fields of CardDraft except rationale. A field added to one and not the other would have
// to be accounted for in GenerationSlim::widen.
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
    // Stays false unless it is set, so a default-built record claims nothing about the hint.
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

}  // namespace vorn
