// What a learner types to choose pages, and the journal a stopped page-range run leaves: the page
// list, label ranges and chapter titles against a fixed small book, and the input as a journal
// file that a run reads before it continues. The first byte chooses which.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "vorn/base/error.hpp"
#include "vorn/cards/session.hpp"
#include "vorn/chapters/journal.hpp"
#include "vorn/chapters/page_selection.hpp"

using namespace vorn;
using namespace vorn::chapters;

namespace {

const std::vector<std::optional<std::string>>& labels() {
    static const std::vector<std::optional<std::string>> l = {
        std::nullopt, "i", "ii", "iii", "1", "2", "3", "A-1", "A-2", "1", "2", std::nullopt};
    return l;
}

const std::vector<pdfmeta::OutlineRow>& rows() {
    static const std::vector<pdfmeta::OutlineRow> r = {
        {1, "Preface", 2}, {1, "1. Heart", 5}, {2, "1.1 Valves", 5}, {3, "Exercises", 6},
        {1, "2. Lungs", 8}, {2, "Exercises", 9}, {1, "Index", 0}, {4, "iv. Deep", 11}};
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string text(fuzz::as_text(data + 1, size - 1));
    try {
        switch (data[0] % 4) {
            case 0: (void)pages_by_number(text, 12); break;
            case 1: (void)pages_by_label(text, labels()); break;
            case 2: (void)pages_of_chapter(text, rows(), 12); break;
            default: {
                const RunIdentity id = RunIdentity::of("/fuzz/book.pdf", {1, 2, 3}, "textbook", "standard", "", true);
                const std::filesystem::path file =
                    fuzz::work_dir() / "home" / "sessions" / today() / "page_runs" / (id.key() + ".jsonl");
                std::filesystem::create_directories(file.parent_path());
                std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
                Journal journal = Journal::open(id, true);
                (void)journal.finish_unfinished(Session());
                journal.done({1}, 0);
                break;
            }
        }
    } catch (const Error&) {
    }
    return 0;
}
