// What PDF viewers say about their document, through GIO: calls on the session bus and file
// metadata (kept by GVfs's metadata store on GNOME desktops).

#include "vorn/base/viewer_state.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

namespace vorn {
namespace {

using Clock = std::chrono::steady_clock;

// Finds out which document a PDF viewer shows and at which page, giving pages counted from 1
// whatever the viewer counts from. A running viewer is asked on the session bus under a service
// name that contains its pid; there, one deadline is fixed at the start and shared by the method
// calls that follow. A page remembered on disk is read from the document's file metadata instead,
// without a bus call made here. Failures end as an empty optional or a skipped step, with the GLib
// error freed and not passed on.
struct Unref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
struct VariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// The session bus, or nothing when this session has none. Without an address GIO would start a
// bus of its own (dbus-launch): a capture must never do that.
std::unique_ptr<GDBusConnection, Unref> session_bus() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    bool have_address = address && *address;
    if (!have_address) {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        std::error_code ec;
        if (!runtime || !*runtime || !std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec)) return nullptr;
    }
    GError* error = nullptr;
    // GIO hands out one shared session connection with a new reference, so the returned pointer
    // gives up just that reference and must not close the connection.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (error) g_error_free(error);
    return std::unique_ptr<GDBusConnection, Unref>(bus);
}

// Milliseconds left until `end`, at least 1 (GIO reads 0 and -1 as "its default").
int remaining_ms(Clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    // The division truncates, so 0.4 ms left becomes 0 and is raised to 1; the upper bound of one
    // minute keeps the cast to int in range.
    return static_cast<int>(std::clamp<long long>(left, 1, 60000));
}

// Blocks until the reply, an error or the deadline, and gives null for a missing service, an error
// reply or a reply of another type than `reply`. Auto-start is off so that asking about a viewer
// never launches one.
Variant call(GDBusConnection* bus, const std::string& service, const std::string& path, const char* interface,
             const char* method, GVariant* args, const GVariantType* reply, Clock::time_point end) {
    if (Clock::now() >= end) {
        // The arguments arrive as a floating reference that the D-Bus call would have consumed;
        // leaving early has to sink and release it here, or it leaks.
        if (args) g_variant_unref(g_variant_ref_sink(args));
        return nullptr;
    }
    GError* error = nullptr;
    GVariant* result = g_dbus_connection_call_sync(bus, service.c_str(), path.c_str(), interface, method, args, reply,
                                                   G_DBUS_CALL_FLAGS_NO_AUTO_START, remaining_ms(end), nullptr, &error);
    if (error) g_error_free(error);
    return Variant(result);
}

// A document name from a viewer: file URLs become paths.
std::string local_document(const char* name) {
    if (!name || !*name) return {};
    std::string_view text(name);
    if (text.rfind("file://", 0) == 0) {
        gchar* path = g_filename_from_uri(name, nullptr, nullptr);
        std::string out = path ? path : "";
        g_free(path);
        return out;
    }
    return std::string(text);
}

}  // namespace

std::optional<ViewerReport> ask_zathura(long pid, std::chrono::milliseconds timeout) {
    if (pid <= 0) return std::nullopt;
    const auto end = Clock::now() + timeout;
    auto bus = session_bus();
    if (!bus) return std::nullopt;
    const std::string service = "org.pwmt.zathura.PID-" + std::to_string(pid);
    Variant reply = call(bus.get(), service, "/org/pwmt/zathura", "org.freedesktop.DBus.Properties", "GetAll",
                         g_variant_new("(s)", "org.pwmt.zathura"), G_VARIANT_TYPE("(a{sv})"), end);
    if (!reply) return std::nullopt;
    // The reply is a tuple holding one dictionary. `filename` below borrows its text from this
    // dictionary, so `props` has to live until the name is copied into the report.
    Variant props(g_variant_get_child_value(reply.get(), 0));
    const gchar* filename = nullptr;
    guint32 page = 0;
    bool has_page = g_variant_lookup(props.get(), "pagenumber", "u", &page);
    // A missing page still leaves a useful report, but a missing or empty file name means there is
    // no document to report.
    if (!g_variant_lookup(props.get(), "filename", "&s", &filename) || !filename || !*filename) return std::nullopt;
    ViewerReport report;
    report.document = local_document(filename);
    // Widening to 64 bits comes before the addition, so the largest 32-bit page number cannot wrap
    // to 0.
    if (has_page) report.page = static_cast<std::int64_t>(page) + 1;  // Zathura counts from 0
    return report;
}

// The window title chooses among several open documents: the first part whose file name occurs in
// the title wins, otherwise the first part that has a document at all. Every part costs up to two
// calls from the same deadline, so parts reached after it are skipped.
std::optional<ViewerReport> ask_okular(long pid, const std::string& title, std::chrono::milliseconds timeout) {
    if (pid <= 0) return std::nullopt;
    const auto end = Clock::now() + timeout;
    auto bus = session_bus();
    if (!bus) return std::nullopt;
    const std::string service = "org.kde.okular-" + std::to_string(pid);
    // Each open document (a tab) is a part of its own: /okular, /okular2, /okular3 …
    std::vector<std::string> parts;
    if (Variant xml = call(bus.get(), service, "/", "org.freedesktop.DBus.Introspectable", "Introspect", nullptr,
                           G_VARIANT_TYPE("(s)"), end)) {
        const gchar* text = nullptr;
        g_variant_get(xml.get(), "(&s)", &text);
        if (GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(text, nullptr)) {
            for (GDBusNodeInfo** node = info->nodes; node && *node; ++node) {
                std::string_view name((*node)->path ? (*node)->path : "");
                // Six is the length of "okular". The bare name passes because nothing is left to
                // check, "okular2" passes, and a child such as "okularshell" is left out.
                if (name.rfind("okular", 0) == 0 &&
                    std::all_of(name.begin() + 6, name.end(), [](char c) { return c >= '0' && c <= '9'; }))
                    parts.push_back("/" + std::string(name));
            }
            g_dbus_node_info_unref(info);
        }
    }
    // In the order the viewer made them: /okular, /okular2, /okular3 …
    std::sort(parts.begin(), parts.end(), [](const std::string& a, const std::string& b) {
        // Shorter names go first, since plain text order would put /okular10 before /okular2.
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    // When introspection fails or lists no matching child, the first document's usual path is
    // still worth trying.
    if (parts.empty()) parts.push_back("/okular");
    std::optional<ViewerReport> first;
    for (const std::string& part : parts) {
        Variant document = call(bus.get(), service, part, "org.kde.okular", "currentDocument", nullptr,
                                G_VARIANT_TYPE("(s)"), end);
        if (!document) continue;
        const gchar* name = nullptr;
        g_variant_get(document.get(), "(&s)", &name);
        ViewerReport report;
        report.document = local_document(name);
        if (report.document.empty()) continue;
        if (Variant page = call(bus.get(), service, part, "org.kde.okular", "currentPage", nullptr,
                                G_VARIANT_TYPE("(u)"), end)) {
            guint32 number = 0;
            g_variant_get(page.get(), "(u)", &number);
            if (number > 0) report.page = number;  // Okular counts from 1; 0 means no page
        }
        std::string file = std::filesystem::path(report.document).filename().string();
        if (!file.empty() && title.find(file) != std::string::npos) return report;
        // Kept as the fallback while later parts are still compared with the title; the page may
        // be unset if its call failed.
        if (!first) first = std::move(report);
    }
    return first;
}

std::optional<std::int64_t> remembered_page(const std::string& path, const std::string& viewer) {
    if (path.empty() || viewer.empty()) return std::nullopt;
    const std::string key = "metadata::" + viewer + "::page";
    std::unique_ptr<GFile, Unref> file(g_file_new_for_path(path.c_str()));
    GError* error = nullptr;
    std::unique_ptr<GFileInfo, Unref> info(
        g_file_query_info(file.get(), key.c_str(), G_FILE_QUERY_INFO_NONE, nullptr, &error));
    if (error) g_error_free(error);
    // The query can succeed without the attribute, for instance when no page was ever stored for
    // this file.
    if (!info || !g_file_info_has_attribute(info.get(), key.c_str())) return std::nullopt;
    gchar* text = g_file_info_get_attribute_as_string(info.get(), key.c_str());
    if (!text) return std::nullopt;
    gchar* rest = nullptr;
    guint64 page = g_ascii_strtoull(text, &rest, 10);
    // The whole text must be a number: "11" passes, "" and "11a" do not. This is settled before
    // `text` is freed because `rest` points into it.
    bool whole = rest != text && *rest == '\0';
    g_free(text);
    // The GNOME viewers count pages from 0.
    if (!whole || page >= static_cast<guint64>(INT64_MAX)) return std::nullopt;
    // The bound above keeps this addition from overflowing; a stored "11" is returned as page 12.
    return static_cast<std::int64_t>(page) + 1;
}

}  // namespace vorn
