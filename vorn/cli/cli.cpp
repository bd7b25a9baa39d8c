// Argument parsing, dispatch and the commands the quick launcher runs itself.
#include "vorn/cli/cli.hpp"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <unistd.h>

#include "vorn/base/error.hpp"
#include "vorn/settings/config.hpp"
#include "vorn/settings/profiles.hpp"

namespace vorn::cli {

namespace {

// Written by hand apart from the subcommands registered in build, so a command added there needs
// its line here as well.
const char* DESCRIPTION =
    "vorn: make Anki cards from captures without the desktop app.\n"
    "\n"
    "Commands:\n"
    "  gen       generate cards from an image or a text (--save files them into today's session),\n"
    "            or from pages of a PDF: gen BOOK.pdf --pages 120-134 | --labels xii-xv | --chapter TITLE\n"
    "  export    export a day's session as an Anki package (.apkg)\n"
    "  context   print the capture context of the active window\n"
    "  profile   list profiles, or apply one: vorn profile medicine\n"
    "  tags      import an Anki tag hierarchy and use it: tags import [PATH] | roots | use ROOT | suggest TEXT\n"
    "  pdf       where a page or a capture sits in a PDF: pdf FILE --page N [--y Y] | --locate IMAGE | --text TEXT\n"
    "  occlude   place image-occlusion masks on a labelled figure (--save files one card)\n"
    "  send      send a day's cards straight into Anki (AnkiConnect); a second send updates them";

// Binds each option to a field of `o`, so parsing writes the values there and `o` has to outlive
// it. The subcommand names are also what parse and run_launcher compare against, so a rename must
// be made in those places too.
void build(CLI::App& app, Options& o) {
    app.description(DESCRIPTION);
    // Exactly one subcommand; parse takes the first one afterwards without checking that it
    // exists.
    app.require_subcommand(1, 1);

    auto* gen = app.add_subcommand("gen", "generate cards from an image file or a text");
    // Not required, because a text alone is enough; parse insists on it for a page range.
    gen->add_option("image", o.gen.image, "image file to generate from (with a page range: the PDF)");
    gen->add_option("--hint", o.gen.hint, "your hint for the model");
    gen->add_option("--text", o.gen.text, "material as text (text-only when no image is given)");
    gen->add_option("--mode", o.gen.mode, "capture mode")
        ->check(CLI::IsMember({"textbook", "missed_question", "other"}))
        ->capture_default_str();
    gen->add_option("--depth", o.gen.depth, "depth")
        ->check(CLI::IsMember({"core", "standard", "exhaustive"}))
        ->capture_default_str();
    gen->add_option("--app", o.gen.app, "source application");
    gen->add_option("--document", o.gen.document, "source document name");
    gen->add_option("--page", o.gen.page, "printed page label");
    gen->add_flag("--json", o.gen.json, "print the result as JSON");
    gen->add_flag("--save", o.gen.save, "file the cards into today's session");
    auto* pages = gen->add_option("--pages", o.gen.pages, "pages of the PDF given as IMAGE, by number: 120-134,140");
    auto* labels = gen->add_option("--labels", o.gen.labels, "pages of the PDF by printed page label: xii-xv");
    auto* chapter = gen->add_option("--chapter", o.gen.chapter, "the pages of a chapter of the PDF's outline");
    // An exclusion in CLI11 holds in both directions, so these three cover every pair and at most
    // one way of choosing pages gets through.
    pages->excludes(labels)->excludes(chapter);
    labels->excludes(chapter);
    // This flag and the next three need any one of the three page options rather than a fixed one,
    // so parse checks that once everything is read.
    gen->add_flag("--dry-run", o.gen.dry_run, "page range: show the requests and their cost, send nothing");
    gen->add_flag("--yes", o.gen.yes, "page range: send more than 20 pages without asking");
    gen->add_flag("--restart", o.gen.restart, "page range: start over instead of continuing a stopped run");
    gen->add_option("--parallel", o.gen.parallel, "page range: requests in flight")
        ->check(CLI::Range(1, 8))
        ->capture_default_str();

    auto* exp = app.add_subcommand("export", "export a day's session as an Anki package");
    exp->add_option("--day", o.exp.day, "day of the session, YYYY-MM-DD (default: today)");
    exp->add_option("--out", o.exp.out, "where to write the package (default: in the day's folder)");

    app.add_subcommand("context", "print the capture context of the active window");

    auto* profile = app.add_subcommand("profile", "list profiles, or apply one: vorn profile medicine");
    profile->add_option("name", o.profile, "built-in profile to apply");

    auto* tags = app.add_subcommand("tags", "import an Anki tag hierarchy and use it");
    // The nested command is required as well, since parse stores its name as the action.
    tags->require_subcommand(1, 1);
    auto* imp = tags->add_subcommand("import", "import tags from PATH (.apkg, .colpkg or a collection file), "
                                               "or from the newest local Anki collection with its decks");
    imp->add_option("path", o.tags.path, "package or collection file");
    tags->add_subcommand("roots", "list candidate framework roots with their counts");
    auto* use = tags->add_subcommand("use", "set the framework root (empty text clears it)");
    use->add_option("root", o.tags.root, "root tag path")->required();
    auto* sug = tags->add_subcommand("suggest", "suggest up to 4 tag paths for a card text");
    sug->add_option("text", o.tags.text, "card text")->required();

    auto* pdf = app.add_subcommand("pdf", "page label, chapter and heading of a PDF page, or where a capture sits");
    pdf->add_option("file", o.pdf.file, "PDF file")->required();
    auto* page = pdf->add_option("--page", o.pdf.page, "1-based page number")
                     ->check(CLI::Validator(
                         [](std::string& v) -> std::string {
                             // Whole numbers only here; whether the page exists is told once the book is open.
                             const size_t digits = v.starts_with('-') ? 1 : 0;
                             // An empty value or a lone "-" has no digits after the sign and is
                             // refused, while "-3" passes this check.
                             if (v.size() > digits && v.find_first_not_of("0123456789", digits) == std::string::npos)
                                 return {};
                             // A validator reports a fault by returning text and accepts by
                             // returning an empty string. The quoted value is cut to 40 bytes.
                             return "takes a page number such as 12, not '" + v.substr(0, 40) + "'";
                         },
                         "PAGE"));
    // A height means nothing without its page, so --y alone is refused during parsing.
    pdf->add_option("--y", o.pdf.y, "vertical position on the page, in points from the top")->needs(page);
    auto* locate = pdf->add_option("--locate", o.pdf.locate, "image of a capture to find in the PDF");
    auto* text = pdf->add_option("--text", o.pdf.text, "text to find in the PDF");
    pdf->add_flag("--json", o.pdf.json, "print JSON");
    // With the exclusion on the next line, at most one of the three questions can be asked; parse
    // makes sure that there is at least one.
    page->excludes(locate)->excludes(text);
    locate->excludes(text);

    auto* occ = app.add_subcommand("occlude", "place image-occlusion masks on a labelled figure");
    occ->add_option("image", o.occlude.image, "figure image")->required();
    occ->add_option("--hint", o.occlude.hint, "your hint for the model");
    occ->add_option("--labels", o.occlude.labels, "labels JSON file instead of the model call");
    occ->add_flag("--json", o.occlude.json, "print the masks as JSON");
    occ->add_flag("--save", o.occlude.save, "file one image-occlusion card into today's session");

    auto* send = app.add_subcommand("send", "send a day's cards into the running Anki (AnkiConnect add-on)");
    send->add_option("--day", o.send.day, "day of the session, YYYY-MM-DD (default: today)");
    send->add_option("--deck", o.send.deck, "deck to add new notes to (default: the configured deck)");
    send->add_flag("--json", o.send.json, "print the result as JSON");
}

}  // namespace

// Returns the status to exit with when there is nothing left to run: 0 after help, 2 after a fault
// in the arguments. An empty result means `opts` is filled in and its command can be started.
std::optional<int> parse(int argc, char** argv, Options& opts) {
    CLI::App app{"", "vorn"};
    build(app, opts);
    try {
        // CLI11 also reports a request for help by throwing, with types derived from ParseError,
        // so the two help handlers have to stand before the general one.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        // Help of the innermost subcommand that was named.
        const CLI::App* shown = &app;
        while (!shown->get_subcommands().empty()) shown = shown->get_subcommands().front();
        std::cout << shown->help();
        return 0;
    } catch (const CLI::CallForAllHelp&) {
        std::cout << app.help("", CLI::AppFormatMode::All);
        return 0;
    } catch (const CLI::ParseError& e) {
        // Finds the innermost command reached, as for help, but prints to stderr so that stdout
        // carries no usage text when the arguments are wrong.
        const CLI::App* shown = &app;
        while (!shown->get_subcommands().empty()) shown = shown->get_subcommands().front();
        std::cerr << shown->help() << "vorn: error: " << e.what() << "\n";
        return 2;
    }
    const CLI::App* sub = app.get_subcommands().front();
    opts.command = sub->get_name();
    if (opts.command == "tags") opts.tags.action = sub->get_subcommands().front()->get_name();
    if (opts.command == "gen") {
        const GenOptions& g = opts.gen;
        // Rules that span several options are checked by hand here; only the first one broken is
        // reported.
        std::string fault;
        if (g.page_range()) {
            if (!g.image) fault = "--pages, --labels and --chapter take the PDF as the first argument";
            else if (!g.text.empty()) fault = "--text cannot be given with a page range: the pages are the material";
            else if (g.page) fault = "--page cannot be given with a page range: each card names its own page";
        } else if (g.dry_run || g.yes || g.restart || sub->count("--parallel")) {
            // --parallel is looked up by count because its field holds a default whether or not it
            // was given; the flags can be read from their fields.
            fault = "--dry-run, --yes, --restart and --parallel go with --pages, --labels or --chapter";
        }
        if (!fault.empty()) {
            std::cerr << sub->help() << "vorn: error: " << fault << "\n";
            return 2;
        }
    }
    if (opts.command == "pdf" && !opts.pdf.page && !opts.pdf.locate && !opts.pdf.text) {
        std::cerr << sub->help() << "vorn: error: pdf needs --page, --locate or --text\n";
        return 2;
    }
    return std::nullopt;
}

std::string bracketed(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        const std::string& s = items[i];
        // Double quotes are used only for text that holds a single quote and no double one: it's
        // becomes "it's". Text with both kinds stays in single quotes, with the inner single ones
        // escaped.
        char q = (s.find('\'') != std::string::npos && s.find('"') == std::string::npos) ? '"' : '\'';
        out += q;
        // Read as unsigned so that bytes from 0x80 up are not negative, which would pass the test
        // for control characters; they are copied unchanged and UTF-8 text survives.
        for (unsigned char c : s) {
            if (c == '\\') out += "\\\\";
            else if (c == static_cast<unsigned char>(q)) out += std::string("\\") + q;
            else if (c == '\n') out += "\\n";
            else if (c == '\r') out += "\\r";
            else if (c == '\t') out += "\\t";
            else if (c < 0x20 || c == 0x7f) {
                // Room enough for the longest result, a backslash, "x", two hex digits and the
                // terminator: byte 0x1b becomes \x1b.
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\x%02x", c);
                out += buf;
            } else out += static_cast<char>(c);
        }
        out += q;
    }
    return out + "]";
}


int cmd_profile(const Options& opts) {
    Json cfg = load_config();
    if (!opts.profile) {
        // A profile that is missing or not a string counts as "general", so one line of the list
        // can still be marked as current.
        std::string current = cfg.contains("profile") && cfg["profile"].is_string() ? cfg["profile"].get<std::string>()
                                                                                      : "general";
        for (const auto& p : PROFILES()) {
            std::string key = p.key;
            // Pads short keys to line up the labels; the size test keeps resize from cutting a key
            // longer than 10.
            if (key.size() < 10) key.resize(10, ' ');
            std::cout << (p.key == current ? "*" : " ") << " " << key << " " << p.label << "  fields="
                      << bracketed(p.resource_fields) << "\n";
        }
        return 0;
    }
    // Completed before anything is written: if apply_profile throws, save_config is not reached
    // and guarded reports the error.
    Json applied = apply_profile(cfg, *opts.profile);
    save_config(applied);
    std::cout << "applied profile '" << *opts.profile << "' -> " << CONFIG_PATH().string() << "\n";
    return 0;
}

// Runs a command and turns what it throws into a message on stderr and status 1, distinct from the
// 2 that parse gives for wrong arguments. A command that returns keeps its own status.
int guarded(const std::function<int()>& command) {
    try {
        return command();
    } catch (const Error& e) {
        // Pushes out what the command had already printed, so that it appears ahead of the error
        // when both streams share a terminal.
        std::cout.flush();
        std::cerr << "vorn: " << e.kind() << ": " << e.what() << "\n";
    } catch (const std::exception& e) {
        std::cout.flush();
        std::cerr << "vorn: error: " << e.what() << "\n";
    }
    return 1;
}

// Rounds to the given number of decimals and keeps trailing zeros: 2.5 with 2 gives "2.50". The
// buffer holds 63 characters, and snprintf cuts anything longer.
std::string fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

int run_launcher(const Options& opts, char** argv) {
    return guarded([&] {
        if (opts.command == "profile") return cmd_profile(opts);
        // An empty result means this attempt gave no answer, and the command goes on to the
        // hand-over below; any status it does return is final.
        if (opts.command == "pdf")
            if (std::optional<int> status = cmd_pdf_text_cached(opts)) return *status;
        // Hand the whole command line to the full program beside this one.
        char path[4096];
        // readlink adds no terminator and returns the length, so the string below is built from
        // that count.
        ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
        std::string self = n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
        // Of the pdf questions, only --locate goes to the full program; --page and --text go to
        // the smaller one.
        const bool pdf_only = opts.command == "pdf" && !opts.pdf.locate;
        // Keeps the directory up to and including the last slash: "/opt/vorn/vorn" with a --text
        // question leads to "/opt/vorn/vorn-pdf".
        std::string target = self.substr(0, self.find_last_of('/') + 1) + (pdf_only ? "vorn-pdf" : "vorn-full");
        // On success this replaces the process and does not return, so the line after it runs only
        // on failure. The target receives the original arguments, not the parsed options.
        execv(target.c_str(), argv);
        throw Error("OSError", "cannot start " + target + ": " + std::strerror(errno));
    });
}

}  // namespace vorn::cli
