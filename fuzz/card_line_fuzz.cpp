// A day's card file as it may be found on disk (damaged, edited by hand, written by another
// version): loading it, and exporting what loads.
#include <cstdint>
#include <filesystem>

#include "fuzz/fuzz_support.hpp"
#include "vorn/anki/export.hpp"
#include "vorn/base/error.hpp"
#include "vorn/base/fsutil.hpp"
#include "vorn/cards/session.hpp"
#include "vorn/settings/config.hpp"

using namespace vorn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::work_dir();
    Session session("2026-03-14");
    try {
        write_file_atomic(session.cards_path(), fuzz::as_text(data, size));
        std::vector<Card> cards = session.load();
        // A card that loaded writes back as a line that loads as the same card.
        for (const Card& card : cards)
            if (!(Card::from_json(card.to_json()) == card)) __builtin_trap();
        if (!cards.empty()) export_session(session, cards, DEFAULT_CONFIG());
    } catch (const Error&) {
    }
    return 0;
}
