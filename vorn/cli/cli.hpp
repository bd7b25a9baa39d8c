#pragma once
// The `vorn` command line: argument definitions shared by the quick launcher and the full
// program, and the commands of each.
//
// The launcher (`vorn`) links only the light core, so `vorn --help` and `vorn profile` start in a
// few milliseconds; every other command is handed, with the same arguments, to `vorn-full`
// beside it, which links the image, PDF and recognition libraries, or for page lookups in a PDF
// to `vorn-pdf`, which links the PDF library alone.

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vorn::cli {

struct GenOptions {
    std::optional<std::string> image;   // with a page range: the PDF
    std::string hint, text, mode = "textbook", depth = "standard", app, document;
    std::optional<std::string> page;
    bool json = false, save = false;
    // A page range of a PDF: by page numbers, printed labels or an outline chapter (one of them).
    std::optional<std::string> pages, labels, chapter;
    bool dry_run = false, yes = false, restart = false;
    int parallel = 2;

    bool page_range() const { return pages || labels || chapter; }
};

struct ExportOptions {
    std::optional<std::string> day, out;
};

struct TagsOptions {
    std::string action;                 // "import", "roots", "use", "suggest"
    std::optional<std::string> path;    // import
    std::string root;                   // use
    std::string text;                   // suggest
};

struct PdfOptions {
    std::string file;
    std::optional<std::string> page;    // a whole number as given; checked against the book's pages
    std::optional<double> y;
    std::optional<std::string> locate, text;
    bool json = false;
};

struct OccludeOptions {
    std::string image;
    std::string hint;
    std::optional<std::string> labels;
    bool json = false, save = false;
};

struct SendOptions {
    std::optional<std::string> day, deck;
    bool json = false;
};

struct Options {
    std::string command;
    GenOptions gen;
    ExportOptions exp;
    std::optional<std::string> profile;
    TagsOptions tags;
    PdfOptions pdf;
    OccludeOptions occlude;
    SendOptions send;
};

// Parses argv. Returns the exit status when the program should stop here (help printed: 0;
// usage error printed: 2), or nothing when `opts` holds a command to run.
std::optional<int> parse(int argc, char** argv, Options& opts);

// Commands the launcher runs itself.
int cmd_profile(const Options& opts);

// Commands of the full program.
int cmd_gen(const Options& opts);
// `gen` of a page range of a PDF (--pages, --labels or --chapter).
int cmd_gen_pages(const Options& opts);
int cmd_export(const Options& opts);
int cmd_context(const Options& opts);
int cmd_tags(const Options& opts);
// `pdf`; `image_text` gives the text recognized in the image of --locate (the full program's
// recognizer; without it --locate is an error).
using ImageText = std::function<std::string(const std::string& image)>;
int cmd_pdf(const Options& opts, const ImageText& image_text = {});
// Parts of `pdf` that need no PDF library: the words check of a lookup by text (raises NotFound
// with the count), the printing of its result (raises NotFound for none), and the whole lookup by
// --text when the book's page texts are cached (nothing when they are not, or for other forms).
void check_locate_words(const PdfOptions& o, const std::string& text);
int print_located(const PdfOptions& o, const std::optional<std::pair<int, std::optional<double>>>& found);
std::optional<int> cmd_pdf_text_cached(const Options& opts);
int cmd_occlude(const Options& opts);
// `send`: a day's cards into the running Anki through AnkiConnect.
int cmd_send(const Options& opts);

// Runs a command, turning an error into one line on standard error and status 1.
int guarded(const std::function<int()>& command);
// The launcher: runs `profile` and cached `pdf --text` lookups itself, replaces itself with
// `vorn-pdf` for other `pdf` commands without --locate, and with `vorn-full` otherwise, passing
// `argv` on.
int run_launcher(const Options& opts, char** argv);
// The full program: runs any command.
int run_full(const Options& opts);
// The PDF program: runs `pdf` without --locate.
int run_pdf(const Options& opts);
// A number with a fixed count of decimals, as the commands print them.
std::string fixed(double v, int decimals);

// Python-style bracketed list of quoted strings: ['a', 'b'].
std::string bracketed(const std::vector<std::string>& items);

}  // namespace vorn::cli
