/*
 * Turns a draft or a set of masks into a card and adds it to the session. Both paths build the
 * card first, because its id goes into the names of stored pictures, and call add last, so a throw
 * while storing a picture leaves that card unfiled. Between calls the filer keeps only the stored
 * image's name.
 */
#include "vorn/cards/filing.hpp"

#include "vorn/base/error.hpp"
#include "vorn/cards/formulas.hpp"

namespace fs = std::filesystem;

namespace vorn {

// The session is held by reference, so it must outlive the filer.
CardFiler::CardFiler(const Session& session, SourceRef source, CaptureMode mode, std::string hint,
                     std::vector<std::string> tags, std::optional<fs::path> image, ImageCopies copies)
    : session_(session),
      source_(std::move(source)),
      mode_(mode),
      hint_(std::move(hint)),
      tags_(std::move(tags)),
      image_(std::move(image)),
      copies_(copies) {}

Card CardFiler::file(const CardDraft& draft, const std::vector<FigureAttachment>& figures) {
    Card card = Card::from_draft(draft, source_, mode_, hint_, tags_);
    // Formulas as Anki renders them: \(…\) and \[…\] for the model's $…$ and $$…$$.
    for (std::string* text : {&card.text, &card.answer, &card.extra}) *text = anki_math(*text);
    if (image_) {
        // With shared copies, three cards store the image once, under the first card's id; with
        // per_card they store it three times.
        if (!stored_image_ || copies_ == ImageCopies::per_card) stored_image_ = session_.store_image(*image_, card.id);
        card.source.image = *stored_image_;
    }
    // Captions are appended after anki_math has run, so their dollar signs stay as given. Figure
    // ids must differ within a card, or their file names coincide.
    for (const FigureAttachment& fig : figures) {
        const std::string name = "vorn-" + card.id + "-" + fig.id + ".png";
        card.media.push_back(session_.store_media(fig.file, name));
        if (!card.extra.empty()) card.extra += "<br>";
        card.extra += "<img src=\"" + name + "\"><div class=\"source\">" + fig.label + "</div>";
    }
    session_.add(card);
    return card;
}

Card file_occlusion_card(const Session& session, const std::vector<Mask>& masks, const OcclusionCardText& text,
                         const SourceRef& source, const std::optional<fs::path>& image) {
    if (!image) throw Error("ValueError", "no capture image to occlude");
    CardDraft draft;
    draft.kind = CardKind::image_occlusion;
    draft.section_title = text.header.empty() ? "Image occlusion" : text.header;
    draft.text = "[image occlusion]";
    draft.extra = text.extra;
    draft.confidence = 1.0;
    std::vector<std::string> tags;
    for (const auto& t : text.tags)
        if (!t.empty()) tags.push_back(t);
    Card card = Card::from_draft(draft, source, CaptureMode::image_occlusion, "", tags);
    card.masks = masks;
    card.source.image = session.store_image(*image, card.id);
    session.add(card);
    return card;
}

}  // namespace vorn
