// `vorn send`: a day's cards straight into the running Anki through the AnkiConnect add-on.
#include <algorithm>
#include <iostream>
#include <unordered_map>

#include "vorn/anki/anki_connect.hpp"
#include "vorn/anki/send.hpp"
#include "vorn/base/datetime.hpp"
#include "vorn/base/error.hpp"
#include "vorn/base/unicode.hpp"
#include "vorn/cards/session.hpp"
#include "vorn/cli/cli.hpp"
#include "vorn/settings/config.hpp"

namespace vorn::cli {

namespace {

// The card's text on one line, cut to `n` characters.
std::string glimpse(const std::string& text, size_t n = 48) {
    std::string flat;
    for (char c : text) flat += (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;
    flat = uni::trim(flat);
    // The result never exceeds `n` characters, ellipsis included: with n = 48, a text of 49
    // characters keeps its first 47 and gains the mark, while one of 48 stays whole.
    return uni::length(flat) > n ? uni::prefix(flat, n - 1) + "\u2026" : flat;
}

}  // namespace

// The date and the deck name are checked before the client is built or the session opened, so a
// wrong argument fails with nothing sent. Returns 1 for an empty session or an incomplete report,
// otherwise 0; other failures leave as exceptions.
int cmd_send(const Options& opts) {
    const SendOptions& o = opts.send;
    Json cfg = load_config();
    const std::string day = o.day.value_or(today());
    if (!is_valid_date(day)) throw Error("ValueError", "invalid date '" + day + "': expected YYYY-MM-DD");
    if (o.deck && uni::trim(*o.deck).empty()) throw Error("ValueError", "--deck was given an empty name");
    const anki::SendOptions send_options = anki::send_options(cfg, o.deck);
    const anki::AnkiConnect client = anki::anki_connect_from(cfg);

    Session session(day);
    const std::vector<Card> cards = session.load();
    if (cards.empty()) {
        std::cout << "no cards in session " << session.dir().string() << "\n";
        return 1;
    }
    // When Anki cannot be reached this throws before anything is sent; the cards stay as they are.
    anki::SendReport report;
    try {
        report = anki::send_cards(client, cards, session.dir(), send_options);
    } catch (const Error& e) {
        // Only an unreachable Anki gains the export hint; an error of another kind passes on
        // unchanged.
        if (e.kind() != anki::ANKI_UNREACHABLE) throw;
        throw Error(e.kind(), e.message() + " To write the package: vorn export --day " + day);
    }
    // Done before any printing, and also for a send that stopped part way, since `stopped` is
    // looked at only further down.
    anki::record_note_ids(session, report);

    if (o.json) {
        std::cout << dump_config(anki::to_json(report)) << "\n";
    } else {
        std::cout << "Anki at " << report.url << ", deck \"" << report.deck << "\": " << anki::summary(report) << "\n";
        std::unordered_map<std::string, const Card*> by_id;
        // The map points into `cards`, which is const and outlives it, so no card is copied.
        for (const Card& c : cards) by_id[c.id] = &c;
        for (const auto& r : report.cards) {
            std::string status = anki::to_string(r.status);
            // Pads the status to 10 columns; without the max, resize would cut a longer one.
            status.resize(std::max<size_t>(status.size(), 10), ' ');
            std::cout << "  " << status << " " << r.card_id << "  " << glimpse(by_id.at(r.card_id)->text);
            if (r.note_id) std::cout << "  (note " << *r.note_id << ")";
            if (!r.reason.empty()) std::cout << ": " << r.reason;
            std::cout << "\n";
            // Thirteen spaces put the remark under the card id: two of indent, ten of status, one
            // of gap.
            if (!r.remark.empty()) std::cout << "             " << r.remark << "\n";
        }
        if (report.count(anki::SendStatus::left_for_package) > 0)
            std::cout << "Cards left for the package: vorn export --day " << day << "\n";
    }
    if (!report.stopped.empty()) {
        // Standard output is flushed first so that on a shared terminal the notice follows the
        // report.
        std::cout.flush();
        std::cerr << "vorn: the send stopped part way: " << report.stopped
                  << "\nWhat was sent stays sent; send again to bring the rest.\n";
    }
    return report.complete() ? 0 : 1;
}

}  // namespace vorn::cli
