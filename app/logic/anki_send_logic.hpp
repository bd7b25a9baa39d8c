#pragma once
// "Send to Anki" on the desktop without its windows: sending today's cards through AnkiConnect
// (on a worker: it waits on the network), then, back on the main loop, writing down the notes the
// cards became and the texts the today's-cards window, the menu and the notifications show.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/logic/shell_logic.hpp"
#include "vorn/anki/send.hpp"
#include "vorn/base/json.hpp"
#include "vorn/cards/session.hpp"

namespace tavrin {

// The menu item: "Send today's cards to Anki", with " (N)" for N accepted cards today.
std::string send_menu_title(std::int64_t count);

// Whether the configuration asks for each accepted card to go to Anki at once ("send_to_anki").
bool sends_on_accept(const vorn::Json& cfg);

// What a send came to: the report, or the failure that stopped it before anything was sent.
struct SendOutcome {
    std::optional<vorn::anki::SendReport> report;
    std::string error_kind;
    std::string error;
};

// The worker's part: today's cards sent with the configuration's deck, resource fields, address
// and key. Reads the session, writes nothing. Never throws.
SendOutcome send_session_to_anki(const vorn::Session& session, const vorn::Json& cfg);

// The main loop's part: writes down the notes the cards became (record_note_ids), and answers the
// object the today's-cards window shows (its "sent" call):
//   "ok"      true when every card is in Anki
//   "text"    one line: "Sent to Anki: 3 sent, 1 updated", or what went wrong
//   "error"   true when the text reports a failure
//   "offer_export"  true when Anki could not be reached: the package is the way instead
//   "cards"   per card: "id", "status" (its key), "label" ("sent", "refused", ...), "note_id",
//             "reason", "remark"
vorn::Json finish_send(const vorn::Session& session, const SendOutcome& outcome);

// The notification for a send started from the menu, or after an accept (nothing when that send
// went through without a word to say).
std::optional<Notice> send_notice(const vorn::Json& result, bool after_accept);

// Runs sends one at a time: each on a worker, its result handed over on the main loop after the
// notes were written down. Sends asked for while one runs are made once, together, after it (so
// cards accepted meanwhile go too); each of their callers gets that send's result.
class AnkiSender {
public:
    using Post = std::function<void(std::function<void()>)>;         // to the main loop
    using StartWorker = std::function<void(std::function<void()>)>;  // on a new worker thread
    using Done = std::function<void(const vorn::Json& result)>;

    AnkiSender(Post post, StartWorker start_worker);

    // Sends today's cards with `cfg`; `done` gets finish_send's result on the main loop.
    void send(const vorn::Json& cfg, Done done);
    bool busy() const { return busy_; }

private:
    Post post_;
    StartWorker start_worker_;
    bool busy_ = false;
    std::optional<vorn::Json> next_cfg_;
    std::vector<Done> next_done_;
    void start(const vorn::Json& cfg, std::vector<Done> done);
};

}  // namespace tavrin
