// `vorn pdf`: page label, chapter and heading of a page, or the page a capture or a text comes
// from. Built into `vorn-full` and into `vorn-pdf`, which the launcher starts for lookups that need
// no text recognition.
#include <unistd.h>

#include <charconv>
#include <climits>
#include <filesystem>
#include <iostream>

#include "vorn/base/error.hpp"
#include "vorn/base/json.hpp"
#include "vorn/cli/cli.hpp"
#include "vorn/pdf/pdfmeta.hpp"

namespace fs = std::filesystem;

namespace vorn::cli {

int cmd_pdf(const Options& opts, const ImageText& image_text) {
    const PdfOptions& o = opts.pdf;
    if (!fs::is_regular_file(o.file)) throw Error("FileNotFoundError", "no such PDF file: " + o.file);
    if (o.page) {
        auto doc = pdfmeta::_open(o.file);
        const int pages = pdfmeta::page_count(*doc);
        // The number as given (whole, possibly negative or too large for any book), checked here.
        long long wanted = 0;
        const std::string& given = *o.page;
        auto [end, ec] = std::from_chars(given.data(), given.data() + given.size(), wanted);
        if (ec == std::errc::result_out_of_range) wanted = given.starts_with('-') ? -1 : LLONG_MAX;
        if (wanted < 1 || wanted > pages) {
            std::string shown = given.size() > 24 ? given.substr(0, 21) + "..." : given;
            throw Error("IndexError", o.file + " has " + std::to_string(pages) + " page" + (pages == 1 ? "" : "s") +
                                          ": --page takes a number from 1 to " + std::to_string(pages) + ", not " +
                                          shown);
        }
        const int page = static_cast<int>(wanted);
        auto label = pdfmeta::page_label(o.file, page);
        std::string chapter = pdfmeta::chapter_for_page(o.file, page);
        std::string heading = pdfmeta::heading_above(o.file, page, o.y);
        std::string crumb = pdfmeta::breadcrumb(o.file, page, o.y);
        if (o.json) {
            Json j = Json::object();
            j["page"] = page;
            j["label"] = label ? Json(*label) : Json(nullptr);
            j["chapter"] = chapter;
            j["heading"] = heading;
            j["breadcrumb"] = crumb;
            std::cout << dump_config(j) << "\n";
        } else {
            std::cout << "page: " << page << "\nlabel: " << label.value_or("") << "\nchapter: " << chapter
                      << "\nheading: " << heading << "\nbreadcrumb: " << crumb << "\n";
        }
        return 0;
    }
    std::string text = o.text.value_or("");
    if (o.locate) {
        if (!image_text) throw Error("RuntimeError", "reading the text of an image needs vorn-full");
        text = image_text(*o.locate);
    }
    check_locate_words(o, text);
    // The first lookup in a book builds its page texts; tell a learner at a terminal why it waits.
    const bool building = !fs::exists(pdfmeta::page_text_cache_path(o.file)) && isatty(2);
    if (building) std::cerr << "reading the pages of " << fs::path(o.file).filename().string() << " (first use)..." << std::flush;
    auto found = pdfmeta::find_page(o.file, text);
    if (building) std::cerr << " done\n";
    return print_located(o, found);
}

int run_pdf(const Options& opts) {
    return guarded([&] { return cmd_pdf(opts); });
}

}  // namespace vorn::cli
