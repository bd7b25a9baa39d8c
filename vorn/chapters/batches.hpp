#pragma once
// Batching a page range by meaning, and the material of one batch. Consecutive pages of one section
// (the deepest outline entry above them) go into one request, so the model sees whole sections;
// sections of one chapter are packed together while they fit; a section too long for one request
// is cut between pages, never inside one. Each page opens with a marker the model is asked to copy
// onto the cards it draws from that page, which is how every card keeps the page it cites.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/cards/card.hpp"
#include "vorn/cards/schema.hpp"
#include "vorn/chapters/book.hpp"

namespace vorn::chapters {

// How much one request may carry: characters of page material, and images (the capture request
// carries one).
struct BatchLimits {
    size_t max_chars = 12000;
    int max_images = 1;
};

// The limits for a depth: deeper generation writes more cards per page, so its requests carry
// fewer pages and the answers stay within the model's output.
BatchLimits limits_for_depth(std::string_view depth);

struct Batch {
    std::vector<BookPage> pages;  // in page order; never a blank page

    std::vector<int> page_numbers() const;
    size_t chars() const;          // characters of the page blocks (page_block)
    int images() const;            // scanned pages
    std::vector<std::string> sections() const;  // distinct, in page order
};

// The batches of the pages (ascending), blank pages left out: runs of consecutive pages of one
// section, packed with the next runs of the same top-level chapter while the limits allow, and cut
// between pages when one run alone exceeds them (a page larger than the limits is a batch of its own).
std::vector<Batch> make_batches(const std::vector<BookPage>& pages, const BatchLimits& limits);

// A batch cut in two between pages, for a request refused as too large: at the section boundary
// nearest the middle of its characters, else at the page nearest it. The batch must hold at least
// two pages.
std::pair<Batch, Batch> split_batch(const Batch& batch);

// The marker that opens a page in the material: "[[page 120]]".
std::string page_marker(int page);

// One page as it appears in the material: its marker line (marker, printed label, section), its
// text, and for a scanned page a note that its image is attached; followed by an empty line.
std::string page_block(const BookPage& page);

// What a batch sends: the captured text (a note on the page markers, then the page blocks), the
// source it is described by (document, first page, its label or the labels' range, the section when
// the batch holds one), and the scanned page whose image goes with it.
struct Material {
    std::string text;
    SourceRef source;
    std::optional<int> image_page;
};
Material batch_material(const Batch& batch, const std::string& document);

// The page of the batch a card comes from: the first page marker of the batch found in its extra,
// text, answer or section title; else the first page whose section is the card's section title;
// else the batch's first page. Every page marker is taken out of those fields.
int card_page(CardDraft& draft, const Batch& batch);

}  // namespace vorn::chapters
