// The desktop shell on GTK: the status item through Ayatana AppIndicator (which falls back to an
// XEmbed tray icon by itself when no StatusNotifier host runs; XEmbed exists only on X11, so on
// Wayland there is no such fallback), notifications through libnotify, the file manager and file
// chooser, and the single running instance through GApplication.

#include "platform/desktop_shell.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>

#include <filesystem>
#include <iostream>
#include <map>

#include "platform/instance.hpp"
#include "platform/linux/gtk_support.hpp"
#include "vorn/base/error.hpp"

namespace fs = std::filesystem;

namespace vorn::platform {

namespace {

constexpr const char* TITLE_KEY = "vorn-title";

// How a title shows in the menu: a tab (before a shortcut) becomes a wide gap.
std::string shown(const std::string& title) {
    std::string out;
    for (char c : title) {
        if (c == '\t') out += "    ";
        else out += c;
    }
    return out;
}

std::string title_of(GtkWidget* item) {
    const char* t = static_cast<const char*>(g_object_get_data(G_OBJECT(item), TITLE_KEY));
    return t ? t : "";
}

void on_item_activate(GtkMenuItem*, gpointer data) {
    // A copy: the action may rebuild the menu and so destroy this item and its handler.
    std::function<void()> fn = *static_cast<std::function<void()>*>(data);
    gtk::guarded("menu", fn);
}

void delete_action(gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); }

std::vector<GtkWidget*> children(GtkWidget* menu) {
    std::vector<GtkWidget*> out;
    GList* list = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* l = list; l; l = l->next) out.push_back(GTK_WIDGET(l->data));
    g_list_free(list);
    return out;
}

}  // namespace

struct StatusItemState {
    AppIndicator* indicator = nullptr;
    GtkWidget* menu = nullptr;
    std::string label;
    std::map<std::string, GtkWidget*> by_id;
    bool connected = false;  // a StatusNotifier host shows the item

    void fill(GtkWidget* into, const std::vector<MenuEntry>& entries) {
        for (const MenuEntry& e : entries) {
            GtkWidget* item = nullptr;
            if (e.separator) {
                item = gtk_separator_menu_item_new();
            } else {
                item = gtk_menu_item_new_with_label(shown(e.title).c_str());
                g_object_set_data_full(G_OBJECT(item), TITLE_KEY, g_strdup(e.title.c_str()), g_free);
                if (!e.submenu.empty()) {
                    GtkWidget* sub = gtk_menu_new();
                    fill(sub, e.submenu);
                    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
                } else if (e.action) {
                    g_signal_connect_data(item, "activate", G_CALLBACK(on_item_activate),
                                          new std::function<void()>(e.action), delete_action, GConnectFlags(0));
                }
                if (!e.id.empty()) by_id[e.id] = item;
            }
            gtk_widget_show(item);
            gtk_menu_shell_append(GTK_MENU_SHELL(into), item);
        }
    }

    void list(GtkWidget* from, const std::string& indent, std::vector<std::string>& out) const {
        for (GtkWidget* w : children(from)) {
            if (GTK_IS_SEPARATOR_MENU_ITEM(w)) {
                out.push_back(indent + "---");
                continue;
            }
            out.push_back(indent + title_of(w));
            if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(w))) list(sub, indent + "  ", out);
        }
    }

    GtkWidget* find(GtkWidget* from, const std::string& title) const {
        for (GtkWidget* w : children(from)) {
            if (GTK_IS_SEPARATOR_MENU_ITEM(w)) continue;
            if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(w))) {
                if (GtkWidget* hit = find(sub, title)) return hit;
            } else if (title_of(w) == title) {
                return w;
            }
        }
        return nullptr;
    }
};

struct StatusItem::Impl : StatusItemState {};

namespace {

void on_connection_changed(AppIndicator*, gboolean connected, gpointer data) {
    static_cast<StatusItemState*>(data)->connected = connected;
}

}  // namespace

StatusItem::StatusItem(std::string app_name, std::string icon_path) : impl_(std::make_unique<Impl>()) {
    gtk::ensure();
    impl_->menu = gtk_menu_new();
    g_object_ref_sink(impl_->menu);
    std::string id = app_name;
    for (char& c : id) c = static_cast<char>(g_ascii_tolower(c));
    // An icon file goes by its absolute path, which status-area hosts and the library's own
    // fallback icon load as they are. (The other way, its folder as an extra icon theme path, makes
    // the fallback walk the icon theme's search path past its end.)
    fs::path icon(icon_path);
    std::string icon_name = icon.has_parent_path() ? fs::absolute(icon).string() : icon_path;
    if (gtk::on_wayland()) {
        // The library's fallback is a GtkStatusIcon, which only X11 can show (on Wayland it fails
        // GTK's checks at every update). Without a StatusNotifier host the desktop entry's actions
        // and a second start (which opens the menu) reach the same entries.
        auto* cls = static_cast<AppIndicatorClass*>(g_type_class_ref(APP_INDICATOR_TYPE));
        cls->fallback = nullptr;
        cls->unfallback = nullptr;
        g_type_class_unref(cls);
    }
    impl_->indicator = app_indicator_new(id.c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_title(impl_->indicator, app_name.c_str());
    app_indicator_set_menu(impl_->indicator, GTK_MENU(impl_->menu));
    app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_ACTIVE);
    g_signal_connect(impl_->indicator, "connection-changed", G_CALLBACK(on_connection_changed), static_cast<StatusItemState*>(impl_.get()));
}

StatusItem::~StatusItem() {
    app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_signal_handlers_disconnect_by_data(impl_->indicator, static_cast<StatusItemState*>(impl_.get()));
    g_object_unref(impl_->indicator);
    gtk_widget_destroy(impl_->menu);
    g_object_unref(impl_->menu);
}

void StatusItem::set_title(const std::string& label) {
    impl_->label = label;
    app_indicator_set_label(impl_->indicator, label.c_str(), "\u25ce 888");
}

std::string StatusItem::title() const { return impl_->label; }

void StatusItem::set_menu(std::vector<MenuEntry> entries) {
    for (GtkWidget* w : children(impl_->menu)) gtk_widget_destroy(w);
    impl_->by_id.clear();
    impl_->fill(impl_->menu, entries);
}

void StatusItem::set_item_title(const std::string& id, const std::string& title) {
    auto it = impl_->by_id.find(id);
    if (it == impl_->by_id.end()) return;
    g_object_set_data_full(G_OBJECT(it->second), TITLE_KEY, g_strdup(title.c_str()), g_free);
    gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), shown(title).c_str());
}

std::vector<std::string> StatusItem::menu_titles() const {
    std::vector<std::string> out;
    impl_->list(impl_->menu, "", out);
    return out;
}

bool StatusItem::in_status_area() const { return impl_->connected; }

void StatusItem::popup_menu() { gtk_menu_popup_at_pointer(GTK_MENU(impl_->menu), nullptr); }

bool StatusItem::activate(const std::string& title) {
    GtkWidget* item = impl_->find(impl_->menu, title);
    if (!item) return false;
    gtk_menu_item_activate(GTK_MENU_ITEM(item));
    return true;
}

void notify(const std::string& title, const std::string& subtitle, const std::string& message) {
    const std::string& body = subtitle.empty() ? message : subtitle;
    std::string kind;
    static bool started = notify_init("Tavrin");
    if (!started) {
        kind = "NotificationError";
    } else {
        NotifyNotification* n = notify_notification_new(title.c_str(), body.empty() ? nullptr : body.c_str(), nullptr);
        notify_notification_set_hint(n, "suppress-sound", g_variant_new_boolean(TRUE));
        GError* error = nullptr;
        if (!notify_notification_show(n, &error)) {
            kind = "NotificationError";
            if (error) {
                if (gchar* remote = g_dbus_error_get_remote_error(error)) {
                    std::string name = remote;
                    kind = name.substr(name.rfind('.') + 1);
                    g_free(remote);
                }
                g_error_free(error);
            }
        }
        g_object_unref(n);
    }
    if (!kind.empty())
        std::cout << "[notify] " << title << " " << subtitle << " " << message << " (" << kind << ")" << std::endl;
}

namespace {

void spawn_detached(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env = gtk::child_environment();
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    GError* error = nullptr;
    if (!g_spawn_async(nullptr, argv.data(), envp.data(),
                       static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                                G_SPAWN_STDERR_TO_DEV_NULL),
                       nullptr, nullptr, nullptr, &error)) {
        std::cerr << "[open] " << args[0] << ": " << (error ? error->message : "cannot start") << "\n";
        if (error) g_error_free(error);
    }
}

}  // namespace

void open_path(const std::string& path) {
    // An absolute path can never be taken for an option of the opener.
    spawn_detached({"xdg-open", fs::absolute(path).string()});
}

void reveal_path(const std::string& path) {
    fs::path abs = fs::absolute(path);
    bool shown_by_manager = false;
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        gchar* uri = g_filename_to_uri(abs.c_str(), nullptr, nullptr);
        if (uri) {
            const gchar* uris[] = {uri, nullptr};
            GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                      "org.freedesktop.FileManager1", "ShowItems",
                                                      g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                      5000, nullptr, nullptr);
            if (r) {
                shown_by_manager = true;
                g_variant_unref(r);
            }
            g_free(uri);
        }
        g_object_unref(bus);
    }
    if (!shown_by_manager) open_path(abs.parent_path().string());
}

std::string choose_file(const std::string& title, const std::string& filter_name,
                        const std::vector<std::string>& patterns) {
    gtk::ensure();
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
    if (!patterns.empty()) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, filter_name.c_str());
        for (const auto& p : patterns) gtk_file_filter_add_pattern(filter, p.c_str());
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
    }
    std::string chosen;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
        if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))) {
            chosen = name;
            g_free(name);
        }
    }
    g_object_unref(chooser);
    return chosen;
}

struct ApplicationState {
    GtkApplication* app = nullptr;
    std::string id;
    bool unique = true;
    int argc = 0;
    char** argv = nullptr;
    bool started = false;
    std::string activation_token;
    std::function<void()> on_start;
    std::function<void(const std::vector<std::string>&)> on_command;
};

namespace {

int on_command_line(GApplication* app, GApplicationCommandLine* cmd, gpointer data) {
    auto* d = static_cast<ApplicationState*>(data);
    // The desktop's permission to take the focus, handed over by a later start (its shortcut or
    // launcher gave it one): the window this command opens may then take the keyboard.
    d->activation_token.clear();
    if (GVariant* platform = g_application_command_line_get_platform_data(cmd)) {
        const gchar* token = nullptr;
        if (g_variant_lookup(platform, "activation-token", "&s", &token) ||
            g_variant_lookup(platform, "desktop-startup-id", "&s", &token)) {
            d->activation_token = token ? token : "";
            gtk::set_activation_token(d->activation_token);
        }
        g_variant_unref(platform);
    }
    gint argc = 0;
    gchar** argv = g_application_command_line_get_arguments(cmd, &argc);
    std::vector<std::string> args;
    for (gint i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    g_strfreev(argv);
    if (!d->started) {
        d->started = true;
        g_application_hold(app);
        gtk::guarded("start", d->on_start);
        if (args.empty()) return 0;
    }
    if (d->on_command) gtk::guarded("command", [&] { d->on_command(args); });
    return 0;
}

}  // namespace

struct Application::Impl : ApplicationState {};

Application::Application(std::string id, int argc, char** argv, std::string program_name)
    : impl_(std::make_unique<Impl>()) {
    impl_->id = id;
    impl_->argc = argc;
    impl_->argv = argv;
    if (!program_name.empty()) g_set_prgname(program_name.c_str());
    // A start from a Wayland desktop's shortcut or launcher carries its activation token in
    // XDG_ACTIVATION_TOKEN; GDK 3 reads a token only as DESKTOP_STARTUP_ID (for the first window
    // it shows), so a first start passes it on under that name.
    const char* token = g_getenv("XDG_ACTIVATION_TOKEN");
    if (token && *token && !g_getenv("DESKTOP_STARTUP_ID")) g_setenv("DESKTOP_STARTUP_ID", token, FALSE);
    GApplicationFlags flags = G_APPLICATION_HANDLES_COMMAND_LINE;
    // Without a session bus there is no way to find a first instance: every start runs alone.
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) g_object_unref(bus);
    else flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE);
    impl_->unique = !(flags & G_APPLICATION_NON_UNIQUE);
    impl_->app = gtk_application_new(id.c_str(), flags);
    g_signal_connect(impl_->app, "command-line", G_CALLBACK(on_command_line), static_cast<ApplicationState*>(impl_.get()));
}

Application::~Application() { g_object_unref(impl_->app); }

int Application::run(std::function<void()> on_start, std::function<void(const std::vector<std::string>&)> on_command) {
    impl_->on_start = std::move(on_start);
    impl_->on_command = std::move(on_command);
    // A later start hands its switches over as a launcher does (instance.hpp), with the desktop's
    // activation token: GApplication's own hand-over from a GTK 3 program carries none (GTK adds
    // only a startup id stashed by its own initialisation, which a later start never runs).
    if (impl_->unique && impl_->argc > 0) {
        std::vector<std::string> args(impl_->argv, impl_->argv + impl_->argc);
        if (std::optional<int> status = hand_to_running_instance(impl_->id, args)) return *status;
    }
    return g_application_run(G_APPLICATION(impl_->app), impl_->argc, impl_->argv);
}

std::string Application::last_activation_token() const { return impl_->activation_token; }

void Application::quit() {
    if (impl_->started) g_application_release(G_APPLICATION(impl_->app));
    g_application_quit(G_APPLICATION(impl_->app));
}

}  // namespace vorn::platform
