#pragma once
// What a PDF viewer itself says about the document it shows: Okular and Zathura answer over the
// session bus; the GNOME family of viewers (Evince, Papers, Atril, Xreader) keeps the page last
// shown in the file's metadata. Every query fails soft and gives nothing: no bus, no such
// service, no answer within the time given, no metadata.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace vorn {

struct ViewerReport {
    std::string document;               // a local path, or a URL for a document that is not a local file
    std::optional<std::int64_t> page;   // 1-based; absent when the viewer shows no page
};

// Okular's answer for a process: the service "org.kde.okular-PID", its part "/okular" and, with
// several documents open in tabs, "/okular2" and on; of several, the one whose document's file name
// appears in `title`, else the first.
std::optional<ViewerReport> ask_okular(long pid, const std::string& title, std::chrono::milliseconds timeout);

// Zathura's answer for a process: the service "org.pwmt.zathura.PID-PID" (its file name and page).
std::optional<ViewerReport> ask_zathura(long pid, std::chrono::milliseconds timeout);

// The page a viewer of the GNOME family last showed for a file, from the file's metadata
// ("metadata::evince::page" for `viewer` "evince", and likewise "papers", "atril", "xreader"):
// 1-based here. Nothing when the file has no such entry or the metadata cannot be read.
std::optional<std::int64_t> remembered_page(const std::string& path, const std::string& viewer);

}  // namespace vorn
