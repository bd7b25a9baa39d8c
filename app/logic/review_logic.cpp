/*
 * Prepares a session's cards for the review page and applies what the page sends back. open sends
 * the cards, the sections awaiting review and the title in one init call; on_message passes each
 * message through dispatch to handle, which edits, decides, exports or sends. The session is asked
 * for anew on each use, so it can be another day's than the one the page was filled from. Changes
 * are stored through Session::update, and handle refuses a message by throwing.
 */
#include "app/logic/review_logic.hpp"

#include <algorithm>
#include <iostream>

#include "vorn/base/crypto.hpp"
#include "vorn/base/error.hpp"
#include "vorn/base/fsutil.hpp"
#include "vorn/chapters/page_selection.hpp"

namespace tavrin {

using vorn::Json;
namespace fs = std::filesystem;

std::string review_title(const vorn::Session& session) { return "Cards for " + session.day; }

// Every refusal returns empty text, which review_cards takes as a sign to leave the field out; the
// card itself is still listed.
std::string card_image_data(const vorn::Session& session, const vorn::Card& card) {
    if (card.kind != vorn::CardKind::image_occlusion || card.source.image.empty()) return {};
    // The image is named relative to the day folder ("media/{id}.png"); anything that would lead
    // outside it is not read.
    const fs::path rel = fs::path(card.source.image).lexically_normal();
    // The test works because the path was normalised first: "media/../../x.png" has become
    // "../x.png" and is refused, while "media/../x.png" is just "x.png" and stays within the
    // folder.
    if (rel.is_absolute() || rel.empty() || *rel.begin() == "..") return {};
    const fs::path file = session.dir() / rel;
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return {};
    try {
        return "data:image/png;base64," + vorn::base64_encode(vorn::read_file(file));
    } catch (const vorn::Error& e) {
        // An unreadable image is logged and costs the page the picture, not the whole list.
        std::cerr << "[review] " << e.display() << "\n";
        return {};
    }
}

Json review_cards(const vorn::Session& session) {
    std::vector<vorn::Card> cards = session.load();
    std::stable_sort(cards.begin(), cards.end(),
                     [](const vorn::Card& a, const vorn::Card& b) { return a.created_at < b.created_at; });
    Json out = Json::array();
    for (const auto& card : cards) {
        Json obj = card.to_object();
        // Added to the page's copy only; edited_card takes it off again when the card comes back.
        if (std::string data = card_image_data(session, card); !data.empty()) obj["image_data"] = std::move(data);
        out.push_back(std::move(obj));
    }
    return out;
}

// Collects groups in the order the cards come, then puts them in book order, then words the pages.
// A card without a usable page number still joins its group and its ids; it merely adds no page.
Json awaiting_sections(const std::vector<vorn::Card>& cards) {
    struct Group {
        std::string document, section;
        std::vector<int> pages;
        std::vector<std::pair<int, std::string>> labels;  // page and its printed label
        std::vector<std::string> ids;
    };
    std::vector<Group> groups;
    for (const vorn::Card& card : cards) {
        if (!card.awaiting_review) continue;
        auto g = std::find_if(groups.begin(), groups.end(), [&](const Group& x) {
            return x.document == card.source.document && x.section == card.source.breadcrumb;
        });
        if (g == groups.end()) g = groups.insert(groups.end(), Group{card.source.document, card.source.breadcrumb, {}, {}, {}});
        g->ids.push_back(card.id);
        // The range is checked before the cast, so a number too large for int is skipped instead
        // of being cut down.
        if (card.source.page_index && *card.source.page_index > 0 && *card.source.page_index <= INT32_MAX) {
            const int page = static_cast<int>(*card.source.page_index);
            g->pages.push_back(page);
            if (card.source.page_label) g->labels.emplace_back(page, *card.source.page_label);
        }
    }
    // In book order: the documents as they first came, each one's sections by their first page (the
    // requests of a run may finish in any order).
    std::vector<std::string> documents;
    // Several cards may share a page, so 5, 3, 5 becomes 3, 5. The sort must come before place
    // below, which takes the front element as the section's first page.
    for (Group& g : groups) {
        std::sort(g.pages.begin(), g.pages.end());
        g.pages.erase(std::unique(g.pages.begin(), g.pages.end()), g.pages.end());
        if (std::find(documents.begin(), documents.end(), g.document) == documents.end()) documents.push_back(g.document);
    }
    // The key is the document's position, then the first page. A group without pages gets
    // INT32_MAX and so comes last within its document.
    auto place = [&](const Group& g) {
        const auto doc = std::find(documents.begin(), documents.end(), g.document) - documents.begin();
        return std::make_pair(doc, g.pages.empty() ? INT32_MAX : g.pages.front());
    };
    std::stable_sort(groups.begin(), groups.end(), [&](const Group& a, const Group& b) { return place(a) < place(b); });
    Json out = Json::array();
    for (Group& g : groups) {
        std::string pages;
        if (!g.pages.empty()) {
            pages = (g.pages.size() == 1 ? "page " : "pages ") + vorn::chapters::describe_pages(g.pages);
            // Sorting the pairs orders the labels by page, not by their text. Page 10 labelled
            // "viii" and page 12 labelled "x" give "(p. viii-x)", where sorting by text could go
            // wrong with roman numerals.
            std::sort(g.labels.begin(), g.labels.end());
            if (!g.labels.empty()) {
                const std::string& first = g.labels.front().second;
                const std::string& last = g.labels.back().second;
                pages += " (p. " + first + (first == last ? "" : "-" + last) + ")";
            }
        }
        out.push_back(Json{{"document", g.document}, {"section", g.section}, {"pages", pages}, {"ids", g.ids}});
    }
    return out;
}

// Both answers end the waiting; accepted records which one was given, so a card left out stays in
// the session. Unknown ids and cards already decided are passed over, and repeating the same call
// returns 0.
size_t decide_awaiting(const vorn::Session& session, const std::vector<std::string>& ids, bool accept) {
    size_t changed = 0;
    for (vorn::Card card : session.load()) {
        if (!card.awaiting_review || std::find(ids.begin(), ids.end(), card.id) == ids.end()) continue;
        card.awaiting_review = false;
        card.accepted = accept;
        session.update(card);
        ++changed;
    }
    return changed;
}

// Works on a copy because the message is const. The image data is a display extra from
// review_cards and must not reach the stored card.
vorn::Card edited_card(const Json& card) {
    if (!card.is_object()) throw vorn::ValidationError("Card: expected an object");
    Json copy = card;
    copy.erase("image_data");
    return vorn::Card::from_object(copy);
}

ReviewLogic::ReviewLogic(SessionGetter session, ExportCallback export_cb, PageCalls page, SendCallback send_cb,
                         std::function<void()> changed)
    : session_(std::move(session)),
      export_cb_(std::move(export_cb)),
      page_(std::move(page)),
      send_cb_(std::move(send_cb)),
      changed_(std::move(changed)) {}

void ReviewLogic::open() {
    // One session value serves the cards, sections and title, so they belong to the same day even
    // around midnight.
    vorn::Session session = session_();
    page_.call("init", {Json{{"cards", review_cards(session)},
                             {"sections", awaiting_sections(session.load())},
                             {"title", review_title(session)}}});
}

void ReviewLogic::on_message(const Json& msg) {
    dispatch("review", page_, msg, [this](const std::string& action, const Json& m) { handle(action, m); });
}

void ReviewLogic::handle(const std::string& action, const Json& msg) {
    if (action == "cancel") {
        page_.hide();
    } else if (action == "update") {
        auto it = msg.find("card");
        // Turned down before any session is loaded, so nothing has been stored at this point.
        if (it == msg.end()) throw vorn::Error("KeyError", "'card'");
        vorn::Card card = edited_card(*it);
        vorn::Session session = session_();
        // Only a card of today's session is edited: a window left open past midnight must not
        // file a stray copy into the new day.
        std::vector<vorn::Card> today = session.load();
        auto stored = std::find_if(today.begin(), today.end(), [&](const vorn::Card& c) { return c.id == card.id; });
        if (stored == today.end())
            throw vorn::Error("KeyError", "card " + card.id + " is not in the session of " + session.day);
        // The page may hold the card as it was before it was sent to Anki: the edit keeps the note
        // it became, so that the next send updates that note instead of adding a second one.
        if (!card.anki_note_id) card.anki_note_id = stored->anki_note_id;
        // The page hears "Saved" only after update has returned; if it throws, that call is not
        // reached.
        session.update(card);
        page_.call("status", {REVIEW_SAVED});
    } else if (action == "review_section") {
        auto it = msg.find("ids");
        if (it == msg.end() || !it->is_array()) throw vorn::Error("KeyError", "'ids'");
        std::vector<std::string> ids;
        // Entries that are not text are skipped without failing the whole request.
        for (const Json& id : *it)
            if (id.is_string()) ids.push_back(id.get<std::string>());
        auto accept = msg.find("accept");
        // A message without "accept" counts as leaving the cards out.
        const bool accepting = accept != msg.end() && truthy(&*accept);
        const size_t n = decide_awaiting(session_(), ids, accepting);
        // The page is refilled first, so the decided cards are gone from its sections before the
        // status arrives. The count is what really changed, which may be lower than the number of
        // ids sent: "Left out 1 card" for two ids if one was decided already.
        open();
        if (changed_) changed_();
        page_.call("status", {std::string(accepting ? "Accepted " : "Left out ") + std::to_string(n) +
                              (n == 1 ? " card" : " cards")});
    } else if (action == "export") {
        auto it = msg.find("open");
        // Without "open" the export is made but not opened in Anki.
        bool open_in_anki = it != msg.end() && truthy(&*it);
        page_.call("status", {export_cb_(open_in_anki)});
    } else if (action == "send") {
        // The send callback is optional in the constructor, so it is tested before use.
        if (!send_cb_) throw vorn::Error("NotAvailable", "sending to Anki is not available here");
        // The callback holds its own copy of page_, because the result may come after handle has
        // returned.
        send_cb_([page = page_](const Json& result) mutable { page.call("sent", {result}); });
    }
}

}  // namespace tavrin
