/*
 * Sends a session's cards to Anki in two halves: a worker does the network part and keeps a
 * failure as data, then the main loop records the note ids and builds one JSON result. AnkiSender
 * joins the halves and send_notice words that result as a notification. The busy flag and the
 * waiting request have no lock, so send must be called on the thread that runs the posted
 * functions.
 */
#include "app/logic/anki_send_logic.hpp"

#include <utility>

#include "vorn/anki/anki_connect.hpp"
#include "vorn/base/error.hpp"

namespace tavrin {

using vorn::Json;
namespace anki = vorn::anki;

std::string send_menu_title(std::int64_t count) {
    std::string title = "Send today's cards to Anki";
    // Zero and negative counts leave the title bare; 3 adds " (3)".
    if (count > 0) title += " (" + std::to_string(count) + ")";
    return title;
}

bool sends_on_accept(const Json& cfg) {
    auto it = cfg.find("send_to_anki");
    // Just a JSON true counts: a missing key, the string "true" or the number 1 all mean no, and
    // none of them throws.
    return it != cfg.end() && it->is_boolean() && it->get<bool>();
}

SendOutcome send_session_to_anki(const vorn::Session& session, const Json& cfg) {
    SendOutcome out;
    // Options and client are built inside the try, so a configuration they reject becomes an
    // outcome just as a network failure does.
    try {
        const anki::SendOptions options = anki::send_options(cfg);
        const anki::AnkiConnect client = anki::anki_connect_from(cfg);
        out.report = anki::send_cards(client, session.load(), session.dir(), options);
    } catch (const vorn::Error& e) {
        out.error_kind = e.kind();
        out.error = e.message();
    } catch (const std::exception& e) {
        out.error_kind = "Error";
        out.error = e.what();
    }
    return out;
}

Json finish_send(const vorn::Session& session, const SendOutcome& outcome) {
    // The defaults describe a failure, so each return below changes just the members that differ.
    Json result{{"ok", false}, {"text", ""}, {"error", true}, {"offer_export", false}, {"cards", Json::array()}};
    if (!outcome.report) {
        // These two kinds have a message that is shown alone; another kind goes in front of its
        // message, as in "Error: timed out".
        result["text"] = outcome.error_kind == anki::ANKI_UNREACHABLE || outcome.error_kind == anki::ANKI_KEY_REFUSED
                             ? outcome.error
                             : outcome.error_kind + ": " + outcome.error;
        result["offer_export"] = outcome.error_kind == anki::ANKI_UNREACHABLE;
        return result;
    }
    const anki::SendReport& report = *outcome.report;
    // Recorded before the check for a stopped send, so the notes made before it broke off are
    // written down too.
    anki::record_note_ids(session, report);
    Json cards = Json::array();
    for (const auto& r : report.cards)
        cards.push_back(Json{{"id", r.card_id},
                             {"status", anki::status_key(r.status)},
                             {"label", anki::to_string(r.status)},
                             {"note_id", r.note_id ? Json(*r.note_id) : Json(nullptr)},
                             {"reason", r.reason},
                             {"remark", r.remark}});
    result["cards"] = std::move(cards);
    result["ok"] = report.complete();
    if (!report.stopped.empty()) {
        result["text"] = "Sending stopped part way (" + report.stopped + "); " + anki::summary(report) +
                         ". What was sent stays sent: send again for the rest.";
        return result;
    }
    if (report.cards.empty()) {
        result["text"] = "No cards to send";
        result["error"] = false;
        return result;
    }
    result["text"] = "Sent to Anki: " + anki::summary(report);
    result["error"] = !report.complete();
    return result;
}

std::optional<Notice> send_notice(const Json& result, bool after_accept) {
    // A result without "error" counts as failed, so a malformed one is not reported as a success.
    const std::string text = result.value("text", std::string());
    const bool failed = result.value("error", true);
    if (after_accept && !failed) return std::nullopt;
    Notice n;
    n.title = failed ? "Not everything reached Anki" : "Sent to Anki";
    n.message = text;
    if (result.value("offer_export", false)) {
        n.title = "Anki is not reachable";
        n.subtitle = "Your cards are safe in today's session";
        n.message = text + " Or choose \"Export and open in Anki\".";
    }
    return n;
}

AnkiSender::AnkiSender(Post post, StartWorker start_worker)
    : post_(std::move(post)), start_worker_(std::move(start_worker)) {}

void AnkiSender::send(const Json& cfg, Done done) {
    // The newest configuration replaces the waiting one while the callbacks add up: three calls
    // during a run lead to one more send, with the third configuration and all three callbacks.
    if (busy_) {
        next_cfg_ = cfg;
        if (done) next_done_.push_back(std::move(done));
        return;
    }
    std::vector<Done> dones;
    if (done) dones.push_back(std::move(done));
    start(cfg, std::move(dones));
}

void AnkiSender::start(const Json& cfg, std::vector<Done> done) {
    busy_ = true;
    start_worker_([this, cfg, done = std::move(done)] {
        // The worker's session travels on into the posted function, so the note ids are recorded
        // in the same session the cards were read from.
        const vorn::Session session;
        SendOutcome outcome = send_session_to_anki(session, cfg);
        post_([this, session, outcome = std::move(outcome), done] {
            busy_ = false;
            const Json result = finish_send(session, outcome);
            for (const auto& d : done) d(result);
            if (next_cfg_) {
                Json cfg_next = std::move(*next_cfg_);
                next_cfg_.reset();
                start(cfg_next, std::exchange(next_done_, {}));
            }
        });
    });
}

}  // namespace tavrin
