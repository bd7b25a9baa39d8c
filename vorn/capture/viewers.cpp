#include "vorn/capture/viewers.hpp"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string_view>

#include "vorn/base/processes.hpp"
#include "vorn/base/viewer_state.hpp"
#include "vorn/pdf/pdfmeta.hpp"

namespace fs = std::filesystem;

namespace vorn::viewers {
namespace {

std::string ascii_lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// "zathura", "mupdf-gl", "org.pwmt.zathura", "org.gnome.Evince" all name a viewer.
std::string viewer_named(const std::string& name) {
    if (name.empty()) return {};
    std::string n = ascii_lower(name);
    size_t dot = n.rfind('.');
    std::string last = dot == std::string::npos ? n : n.substr(dot + 1);
    for (const std::string& v : known_pdf_viewers())
        if (n == v || n.rfind(v + "-", 0) == 0 || last == v) return v;
    return {};
}

bool has_pdf_extension(const fs::path& p) { return ascii_lower(p.extension().string()) == ".pdf"; }

bool starts_like_pdf(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    char head[5] = {0};
    return in.read(head, sizeof head) && std::memcmp(head, "%PDF-", 5) == 0;
}

// A local file URI as viewers receive it from file managers, or the argument unchanged.
std::string local_path_of(const std::string& arg) {
    if (arg.rfind("file://", 0) != 0) return arg;
    std::string rest = arg.substr(7);
    size_t slash = rest.find('/');
    if (slash == std::string::npos) return {};
    std::string host = rest.substr(0, slash);
    if (!host.empty() && host != "localhost") return {};
    auto hex = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (size_t i = slash; i < rest.size(); ++i) {
        if (rest[i] == '%' && i + 2 < rest.size() && hex(rest[i + 1]) >= 0 && hex(rest[i + 2]) >= 0) {
            out += static_cast<char>(hex(rest[i + 1]) * 16 + hex(rest[i + 2]));
            i += 2;
        } else {
            out += rest[i];
        }
    }
    return out;
}

// The PDFs a viewer's process holds open (those it shows); for a viewer that holds none open
// (it read its documents whole), those its command line names.
std::vector<std::string> held_pdfs(long pid) {
    std::vector<std::string> found;
    std::set<std::string> seen;
    auto add = [&](const fs::path& p) {
        std::string s = p.lexically_normal().string();
        if (seen.insert(s).second) found.push_back(s);
    };
    for (const std::string& file : process_open_files(pid))
        if (has_pdf_extension(file) || starts_like_pdf(file)) add(file);
    if (!found.empty()) return found;
    std::vector<std::string> args = process_arguments(pid);
    fs::path cwd = process_working_folder(pid);
    std::error_code ec;
    for (size_t i = 1; i < args.size(); ++i) {
        std::string arg = local_path_of(args[i]);
        if (arg.empty() || arg[0] == '-' || !has_pdf_extension(arg)) continue;
        fs::path p(arg);
        if (p.is_relative()) {
            if (cwd.empty()) continue;
            p = cwd / p;
        }
        if (fs::is_regular_file(p, ec)) add(p);
    }
    return found;
}

bool is_gnome_family(const std::string& viewer) {
    return viewer == "evince" || viewer == "papers" || viewer == "atril" || viewer == "xreader";
}

}  // namespace

const std::vector<std::string>& known_pdf_viewers() {
    static const auto* viewers = new std::vector<std::string>{"evince", "okular", "atril",   "xreader",
                                                              "zathura", "qpdfview", "mupdf", "papers"};
    return *viewers;
}

std::string viewer_of(const ActiveWindow& window) {
    for (const std::string& name : {window.app, window.instance})
        if (std::string v = viewer_named(name); !v.empty()) return v;
    if (window.pid > 0) {
        if (std::string v = viewer_named(process_name(window.pid)); !v.empty()) return v;
        if (std::string v = viewer_named(process_program(window.pid)); !v.empty()) return v;
    }
    return {};
}

bool is_pdf_viewer(const ActiveWindow& window) { return !viewer_of(window).empty(); }

namespace {

bool all_digits(std::string_view s, size_t most) {
    return !s.empty() && s.size() <= most && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "N/M", each of one to nine digits: N.
std::optional<std::int64_t> page_of_count(std::string_view s) {
    const size_t slash = s.find('/');
    if (slash == std::string_view::npos || !all_digits(s.substr(0, slash), 9) || !all_digits(s.substr(slash + 1), 9))
        return std::nullopt;
    return std::stoll(std::string(s.substr(0, slash)));
}

}  // namespace

std::optional<std::pair<std::string, std::int64_t>> title_page(const std::string& title, const std::string& viewer) {
    std::string_view t = title;
    if (viewer == "mupdf") {
        // "NAME - N/M", and " (X dpi)" after it when the zoom is not the default.
        if (t.ends_with(" dpi)")) {
            const size_t open = t.rfind(" (");
            if (open != std::string_view::npos) {
                std::string_view zoom = t.substr(open + 2, t.size() - 5 - (open + 2));
                if (!zoom.empty() && zoom.find_first_not_of("0123456789.") == std::string_view::npos)
                    t = t.substr(0, open);
            }
        }
        const size_t dash = t.rfind(" - ");
        if (dash == std::string_view::npos) return std::nullopt;
        if (auto page = page_of_count(t.substr(dash + 3))) return std::make_pair(std::string(t.substr(0, dash)), *page);
        return std::nullopt;
    }
    if (viewer == "zathura") {
        // "NAME [N/M]", a space before the bracket or not.
        if (!t.ends_with(']')) return std::nullopt;
        const size_t open = t.rfind('[');
        if (open == std::string_view::npos) return std::nullopt;
        auto page = page_of_count(t.substr(open + 1, t.size() - open - 2));
        if (!page) return std::nullopt;
        std::string_view name = t.substr(0, open);
        if (name.ends_with(' ')) name.remove_suffix(1);
        return std::make_pair(std::string(name), *page);
    }
    return std::nullopt;
}

std::optional<std::string> confirmed_among(const std::vector<std::string>& files, const std::string& title) {
    if (files.empty()) return std::nullopt;
    if (files.size() == 1) return files.front();
    // By file name: the longest name the title holds ("a.pdf" is also inside "data.pdf").
    std::optional<std::string> best;
    size_t best_length = 0;
    bool tie = false;
    for (const std::string& file : files) {
        fs::path p(file);
        std::string name = p.filename().string();
        std::string stem = p.stem().string();
        size_t length = 0;
        if (!name.empty() && title.find(name) != std::string::npos) length = name.size();
        else if (stem.size() >= 3 && title.find(stem) != std::string::npos) length = stem.size();
        if (length == 0) continue;
        if (length > best_length) {
            best = file;
            best_length = length;
            tie = false;
        } else if (length == best_length) {
            tie = true;
        }
    }
    if (best && !tie) return best;
    if (best) return std::nullopt;  // two files of the same name: the title cannot tell them apart
    // By the documents' own titles, which viewers show instead of the file name.
    std::optional<std::string> named;
    for (const std::string& file : files) {
        auto own = pdfmeta::document_title(file);
        if (!own || own->size() < 3 || title.find(*own) == std::string::npos) continue;
        if (named) return std::nullopt;
        named = file;
    }
    return named;
}

ViewerDocument viewer_document(const ActiveWindow& window, std::chrono::milliseconds timeout) {
    ViewerDocument out;
    const std::string viewer = viewer_of(window);
    if (viewer.empty() || window.pid <= 0) return out;
    std::optional<ViewerReport> report;
    if (viewer == "okular") report = ask_okular(window.pid, window.title, timeout);
    else if (viewer == "zathura") report = ask_zathura(window.pid, timeout);
    std::error_code ec;
    if (report && !report->document.empty() && fs::is_regular_file(report->document, ec)) {
        out.path = fs::path(report->document).lexically_normal().string();
        out.page = report->page;
        out.page_from_viewer = report->page.has_value();
        return out;
    }
    std::vector<std::string> files = held_pdfs(window.pid);
    out.path = confirmed_among(files, window.title);
    if (!out.path) out.candidates = std::move(files);
    if (out.path && is_gnome_family(viewer)) out.page = remembered_page(*out.path, viewer);
    return out;
}

}  // namespace vorn::viewers
