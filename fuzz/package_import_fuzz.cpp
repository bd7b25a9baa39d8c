// An Anki package (.apkg/.colpkg) chosen for tag import: the ZIP container, the zstd-compressed
// or plain collection inside it, and the SQLite database of the collection.
#include <cstdint>

#include "fuzz/fuzz_support.hpp"
#include "vorn/base/error.hpp"
#include "vorn/tags/tagtree.hpp"

using namespace vorn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        auto file = fuzz::write_input("deck.apkg", data, size);
        (void)tagtree::import_from_apkg(file);
    } catch (const Error&) {
    }
    return 0;
}
