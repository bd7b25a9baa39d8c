#pragma once
// Today's-cards window without its window: the list it shows (today's cards, earliest first, an
// image-occlusion card with its image as a PNG data URL), storing an edited card as a new version,
// and exporting through the application's export.

#include <functional>
#include <string>

#include "app/logic/page_calls.hpp"
#include "vorn/base/json.hpp"
#include "vorn/cards/schema.hpp"
#include "vorn/cards/session.hpp"

namespace tavrin {

inline constexpr const char* REVIEW_SAVED = "Saved";

// "Cards for {day}".
std::string review_title(const vorn::Session& session);

// The latest version of each card of the session, sorted by created_at (equal times keep load
// order), each as its JSON object; an image-occlusion card whose image file lies in the session
// folder also carries "image_data" ("data:image/png;base64," and the file's bytes).
vorn::Json review_cards(const vorn::Session& session);

// The "image_data" of a card: empty text unless it is an image-occlusion card whose image is a
// file inside the session folder.
std::string card_image_data(const vorn::Session& session, const vorn::Card& card);

// The cards awaiting review (filed by a page-range run), grouped by section: one group per document
// and breadcrumb, the documents in the order of their first cards and each one's sections by page,
// each as {"document", "section" (the
// breadcrumb), "pages" ("pages 3-5 (p. 1-3)"), "ids"}.
vorn::Json awaiting_sections(const std::vector<vorn::Card>& cards);

// Accepts (or leaves out) the cards of `ids` that await review, as new versions in the session;
// returns how many changed. Cards that do not await review are left as they are.
size_t decide_awaiting(const vorn::Session& session, const std::vector<std::string>& ids, bool accept);

// The card the page sent back, without "image_data", validated. Throws ValidationError.
vorn::Card edited_card(const vorn::Json& card);

class ReviewLogic {
public:
    using SessionGetter = std::function<vorn::Session()>;
    // Exports today's session (opening it in Anki when true) and returns the text to show.
    using ExportCallback = std::function<std::string(bool open_in_anki)>;
    // Sends today's cards to Anki; calls `done` on the main loop with the result the page shows
    // (finish_send).
    using SendCallback = std::function<void(std::function<void(const vorn::Json& result)> done)>;

    // `changed` is called after cards were accepted or left out (the application's count changes).
    ReviewLogic(SessionGetter session, ExportCallback export_cb, PageCalls page, SendCallback send_cb = {},
                std::function<void()> changed = {});

    // Sends init with today's cards, the sections awaiting review and the title. The caller then
    // shows the window.
    void open();
    // "cancel" hides; "update" stores the card and answers status("Saved"); "export" answers
    // status with the export's text; "review_section" ({"ids", "accept"}) accepts or leaves out
    // those cards awaiting review, sends init afresh and answers status; "send" sends the day to Anki and answers sent(result). A
    // failure stores nothing and answers status("{kind}: {message}", true).
    void on_message(const vorn::Json& msg);

private:
    void handle(const std::string& action, const vorn::Json& msg);

    SessionGetter session_;
    ExportCallback export_cb_;
    PageCalls page_;
    SendCallback send_cb_;
    std::function<void()> changed_;
};

}  // namespace tavrin
