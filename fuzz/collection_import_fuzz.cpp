// An Anki collection file chosen for tag import: its tags and deck names read from a private copy.
#include <cstdint>

#include "fuzz/fuzz_support.hpp"
#include "vorn/base/error.hpp"
#include "vorn/tags/tagtree.hpp"

using namespace vorn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto file = fuzz::write_input("collection.anki2", data, size);
    try {
        (void)tagtree::import_from_collection(file);
    } catch (const Error&) {
    }
    try {
        (void)tagtree::decks_from_collection(file);
    } catch (const Error&) {
    }
    return 0;
}
