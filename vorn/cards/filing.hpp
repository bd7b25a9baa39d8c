#pragma once
// Filing accepted cards into a day's session: the one way the desktop and the command line turn a
// model's drafts, or an occlusion pass's masks, into stored cards.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vorn/cards/mask.hpp"
#include "vorn/cards/schema.hpp"
#include "vorn/cards/session.hpp"

namespace vorn {

// A figure crop filed with a card: its picture, the id it was offered under, and its caption.
struct FigureAttachment {
    std::filesystem::path file;
    std::string id;
    std::string label;
};

// How the capture image is kept for the cards of one capture: stored once under the first card's
// id and named on every card (the desktop), or one copy per card under its own id (the command
// line, whose cards stand alone).
enum class ImageCopies { shared, per_card };

// Files the cards of one capture, one at a time, so that a card that fails leaves the cards before
// it filed. Every card gets the capture's source, mode, hint and tags (Card::from_draft) and, when
// there is a capture image, that image as `copies` says.
class CardFiler {
public:
    CardFiler(const Session& session, SourceRef source, CaptureMode mode, std::string hint,
              std::vector<std::string> tags, std::optional<std::filesystem::path> image,
              ImageCopies copies = ImageCopies::shared);

    // Builds, stores and appends one card. Formulas of its text, answer and extra get Anki's
    // delimiters (anki_math). Each figure is stored as "vorn-{card id}-{figure id}.png",
    // listed in the card's media and shown in its extra with its caption.
    Card file(const CardDraft& draft, const std::vector<FigureAttachment>& figures = {});

private:
    const Session& session_;
    SourceRef source_;
    CaptureMode mode_;
    std::string hint_;
    std::vector<std::string> tags_;
    std::optional<std::filesystem::path> image_;
    ImageCopies copies_;
    std::optional<std::string> stored_image_;
};

// The texts of an image-occlusion card besides its masks.
struct OcclusionCardText {
    std::string header;  // the section title; "Image occlusion" when empty
    std::string extra;
    std::vector<std::string> tags;  // empty tags are dropped
};

// Files an image-occlusion card: the masks as given, the figure stored as the card's image. Throws
// ValueError before filing anything when there is no figure.
Card file_occlusion_card(const Session& session, const std::vector<Mask>& masks, const OcclusionCardText& text,
                         const SourceRef& source, const std::optional<std::filesystem::path>& image);

}  // namespace vorn
