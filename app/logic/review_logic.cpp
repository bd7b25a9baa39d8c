#include "app/logic/review_logic.hpp"

#include <algorithm>
#include <iostream>

#include "vorn/base/crypto.hpp"
#include "vorn/base/error.hpp"
#include "vorn/base/fsutil.hpp"

namespace tavrin {

using vorn::Json;
namespace fs = std::filesystem;

std::string review_title(const vorn::Session& session) { return "Cards for " + session.day; }

std::string card_image_data(const vorn::Session& session, const vorn::Card& card) {
    if (card.kind != vorn::CardKind::image_occlusion || card.source.image.empty()) return {};
    // The image is named relative to the day folder ("media/{id}.png"); anything that would lead
    // outside it is not read.
    const fs::path rel = fs::path(card.source.image).lexically_normal();
    if (rel.is_absolute() || rel.empty() || *rel.begin() == "..") return {};
    const fs::path file = session.dir() / rel;
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return {};
    try {
        return "data:image/png;base64," + vorn::base64_encode(vorn::read_file(file));
    } catch (const vorn::Error& e) {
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
        if (std::string data = card_image_data(session, card); !data.empty()) obj["image_data"] = std::move(data);
        out.push_back(std::move(obj));
    }
    return out;
}

vorn::Card edited_card(const Json& card) {
    if (!card.is_object()) throw vorn::ValidationError("Card: expected an object");
    Json copy = card;
    copy.erase("image_data");
    return vorn::Card::from_object(copy);
}

ReviewLogic::ReviewLogic(SessionGetter session, ExportCallback export_cb, PageCalls page, SendCallback send_cb)
    : session_(std::move(session)), export_cb_(std::move(export_cb)), page_(std::move(page)), send_cb_(std::move(send_cb)) {}

void ReviewLogic::open() {
    vorn::Session session = session_();
    page_.call("init", {Json{{"cards", review_cards(session)}, {"title", review_title(session)}}});
}

void ReviewLogic::on_message(const Json& msg) {
    dispatch("review", page_, msg, [this](const std::string& action, const Json& m) { handle(action, m); });
}

void ReviewLogic::handle(const std::string& action, const Json& msg) {
    if (action == "cancel") {
        page_.hide();
    } else if (action == "update") {
        auto it = msg.find("card");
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
        session.update(card);
        page_.call("status", {REVIEW_SAVED});
    } else if (action == "export") {
        auto it = msg.find("open");
        bool open_in_anki = it != msg.end() && truthy(&*it);
        page_.call("status", {export_cb_(open_in_anki)});
    } else if (action == "send") {
        if (!send_cb_) throw vorn::Error("NotAvailable", "sending to Anki is not available here");
        send_cb_([page = page_](const Json& result) mutable { page.call("sent", {result}); });
    }
}

}  // namespace tavrin
