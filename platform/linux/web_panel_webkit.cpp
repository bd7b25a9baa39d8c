// Web panels on GTK 3 and WebKitGTK: a top-level window holding one web view, a script message
// handler "vorn" for the page's posts, and a probe that waits for the page's window.app.
//
// The web views are locked down: all of them share one ephemeral web context (nothing written to
// disk) whose network traffic goes to a proxy address that refuses every connection, navigation
// away from the loaded page and new windows are refused, and the context menu offers only
// editing. The pages carry their own content security policy on top of that.
//
// On Wayland a window can neither place itself nor say that it is a dialog, and tiling
// compositors (sway, Hyprland, river) tile every window whose size is free. A panel therefore
// maps with its size pinned (equal minimum and maximum), which these compositors take as a
// floating window of its own size, centred; once the compositor has shown its first frame the
// pin is lifted and the learner can resize it as anywhere else.

#include "platform/web_panel.hpp"

#include <cairo.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/gtk_support.hpp"
#include "platform/main_loop.hpp"
#include "vorn/base/error.hpp"

namespace vorn::platform {

namespace {

// Settings of the web engine that only environment variables reach, set before main() while the
// process has one thread; a value the user set stays. Programs this one starts for the learner
// (the file manager, the browser) get the environment without them (gtk::child_environment).
// - The pages are drawn without the graphics card (see the views' settings), so the renderer that
//   hands GPU buffers to the window is never used; left on, it still sets up the GL stack in this
//   process at the first view (a few hundred milliseconds of start-up).
// - The pages' scripts are small and run on events; compiling them to machine code only costs the
//   web process memory (about 3 MB more over the first captures) and gives model-written text
//   nothing to aim at, so the script engine interprets.
const std::vector<std::string>& engine_settings_set() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> set;
        for (const auto& [name, value] : {std::pair{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}, std::pair{"JSC_useJIT", "false"}})
            if (!std::getenv(name) && setenv(name, value, 0) == 0) set.emplace_back(name);
        return set;
    }();
    return names;
}
[[maybe_unused]] const bool engine_settings = !engine_settings_set().empty();

// Where the views' network requests go: a local port on which nothing answers.
constexpr const char* REFUSING_PROXY = "http://127.0.0.1:9";

WebKitWebContext* shared_context() {
    static WebKitWebContext* ctx = [] {
        WebKitWebContext* c = webkit_web_context_new_ephemeral();
        webkit_web_context_set_cache_model(c, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
        WebKitWebsiteDataManager* data = webkit_web_context_get_website_data_manager(c);
        WebKitNetworkProxySettings* proxy = webkit_network_proxy_settings_new(REFUSING_PROXY, nullptr);
        webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
        webkit_network_proxy_settings_free(proxy);
        return c;
    }();
    return ctx;
}

// The views of the windows that exist, oldest first.
std::vector<WebKitWebView*>& live_views() {
    static std::vector<WebKitWebView*> views;
    return views;
}

std::optional<Json> js_value_json(JSCValue* value) {
    if (!value || jsc_value_is_undefined(value)) return std::nullopt;
    char* text = jsc_value_to_json(value, 0);
    if (!text) return std::nullopt;
    std::optional<Json> j;
    try {
        j = parse_json(text, "page value");  // nesting bounded like every outside text
    } catch (const Error&) {
    }
    g_free(text);
    return j;
}

// A posted body as a message: the value's JSON when it has one, else its text form.
PanelMessage message_from(JSCValue* value) {
    try {
        if (!value || jsc_value_is_undefined(value)) return decode_message(Json());
        char* text = jsc_value_to_json(value, 0);
        if (text) {
            std::optional<Json> j;
            try {
                j = parse_json(text, "page message");  // nesting bounded like every outside text
            } catch (const Error&) {
            }
            g_free(text);
            if (j) return decode_message(*j);
        }
        char* str = jsc_value_to_string(value);
        Json msg{{"action", str ? str : ""}};
        g_free(str);
        return msg;
    } catch (...) {
        return Json{{"action", ""}};
    }
}

// The engine hands posted objects over without their member order; posting an object as its JSON
// text keeps it (and decodes to the same message).
const char* ORDER_KEEPING_POST = R"((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vorn;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const wrapped = function (body) {
    if (body !== null && typeof body === "object" && !Array.isArray(body)) {
      let text;
      try { text = JSON.stringify(body); } catch (e) { text = undefined; }
      if (typeof text === "string") return post(text);
    }
    return post(body);
  };
  try { Object.defineProperty(handler, "postMessage", {value: wrapped}); } catch (e) { }
})();)";

bool is_editing_action(WebKitContextMenuAction a) {
    switch (a) {
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD:
        return true;
    default:
        return false;
    }
}

}  // namespace

struct WebPanelState {
    PanelOptions options;
    MessageCallback on_message;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    GCancellable* cancel = nullptr;
    std::shared_ptr<int> alive = std::make_shared<int>(0);
    bool loaded = false;
    bool committed = false;  // the page itself has been committed; later navigations are refused
    bool show_pending = false;  // shown before the page was ready: presented once it is
    bool pending_show_key = false;
    // The size pin of a Wayland window being mapped (see the top of this file).
    bool size_pinned = false;
    bool drawn_since_pin = false;
    gulong pin_paint_handler = 0;
    gulong pin_update_handler = 0;

    struct Pending {
        std::string script;
        std::function<void(std::optional<Json>, std::string)> done;  // empty: result not wanted
    };
    std::vector<Pending> pending;
    std::vector<std::function<void()>> on_ready;  // run once, when the page first answers

    void deliver(const PanelMessage& message) {
        MessageCallback cb = on_message;  // the owner may drop the panel while handling it
        if (cb) gtk::guarded("panel", [&] { cb(message); });
    }

    void run_script(Pending p);
    void probe();
    void place();
    void present();
    void pin_size();
    void unpin_size();
};

namespace {

struct EvalRequest {
    std::weak_ptr<int> alive;
    std::function<void(std::optional<Json>, std::string)> done;
};

void on_eval_done(GObject* source, GAsyncResult* result, gpointer data) {
    auto* req = static_cast<EvalRequest*>(data);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    bool cancelled = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    if (!cancelled && !req->alive.expired()) {
        std::string message = error ? error->message : "";
        std::optional<Json> j = error ? std::nullopt : js_value_json(value);
        gtk::guarded("panel", [&] { req->done(std::move(j), message); });
    }
    if (error) g_error_free(error);
    if (value) g_object_unref(value);
    delete req;
}

struct ProbeRequest {
    std::weak_ptr<int> alive;
    WebPanelState* impl;
};

void on_probe_done(GObject* source, GAsyncResult* result, gpointer data);

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* impl = static_cast<WebPanelState*>(data);
    JSCValue* value = result ? webkit_javascript_result_get_js_value(result) : nullptr;
    impl->deliver(message_from(value));
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<WebPanelState*>(data)->deliver(Json{{"action", "cancel"}});
    return TRUE;  // the window stays; its owner hides it
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* impl = static_cast<WebPanelState*>(data);
    if (event == WEBKIT_LOAD_COMMITTED) impl->committed = true;
    // The page's scripts have run by the end of its load: ask at once rather than at the next
    // tick of the probe.
    if (event == WEBKIT_LOAD_FINISHED && !impl->loaded) impl->probe();
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
    auto* impl = static_cast<WebPanelState*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        std::string u = uri ? uri : "";
        // The page itself (loaded from text, so about:blank) and jumps within it.
        bool own = (!impl->committed && u == "about:blank") || u.rfind("about:blank#", 0) == 0;
        if (own) webkit_policy_decision_use(decision);
        else webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        WebKitURIResponse* response = webkit_response_policy_decision_get_response(WEBKIT_RESPONSE_POLICY_DECISION(decision));
        const char* uri = webkit_uri_response_get_uri(response);
        std::string u = uri ? uri : "";
        if (u.rfind("about:", 0) == 0 || u.rfind("data:", 0) == 0) webkit_policy_decision_use(decision);
        else webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// Undo and redo in the pages' text fields. The web view cuts, copies, pastes and selects all by
// itself, but leaves undo and redo to its embedder's menus: Ctrl+Z and Ctrl+Shift+Z (also Ctrl+Y)
// run the view's own editing commands, so every field keeps its usual undo history.
gboolean on_key_press(GtkWidget* widget, GdkEventKey* event, gpointer) {
    const guint mods = event->state & gtk_accelerator_get_default_mod_mask();
    const guint key = gdk_keyval_to_lower(event->keyval);
    const char* command = nullptr;
    if (mods == GDK_CONTROL_MASK && key == GDK_KEY_z) command = WEBKIT_EDITING_COMMAND_UNDO;
    else if ((mods == (GDK_CONTROL_MASK | GDK_SHIFT_MASK) && key == GDK_KEY_z) ||
             (mods == GDK_CONTROL_MASK && key == GDK_KEY_y))
        command = WEBKIT_EDITING_COMMAND_REDO;
    if (!command) return FALSE;
    webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(widget), command);
    return TRUE;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer data) {
    auto* impl = static_cast<WebPanelState*>(data);
    if (impl->options.developer_tools) return FALSE;
    GList* items = g_list_copy(webkit_context_menu_get_items(menu));
    for (GList* l = items; l; l = l->next) {
        auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
        if (webkit_context_menu_item_is_separator(item)) continue;
        if (!is_editing_action(webkit_context_menu_item_get_stock_action(item))) webkit_context_menu_remove(menu, item);
    }
    g_list_free(items);
    return webkit_context_menu_get_n_items(menu) == 0;  // nothing left: no menu at all
}

}  // namespace

struct WebPanel::Impl : WebPanelState {};

void WebPanelState::run_script(Pending p) {
    if (!p.done) {
        webkit_web_view_evaluate_javascript(view, p.script.c_str(), static_cast<gssize>(p.script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
        return;
    }
    auto* req = new EvalRequest{alive, std::move(p.done)};
    webkit_web_view_evaluate_javascript(view, p.script.c_str(), static_cast<gssize>(p.script.size()), nullptr,
                                        nullptr, cancel, on_eval_done, req);
}

void WebPanelState::probe() {
    static const char PROBE[] = "!!window.app";
    webkit_web_view_evaluate_javascript(view, PROBE, -1, nullptr, nullptr, cancel, on_probe_done,
                                        new ProbeRequest{alive, this});
}

namespace {

void on_probe_done(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<ProbeRequest> req(static_cast<ProbeRequest*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    bool cancelled = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    bool ready = !error && value && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
    if (error) g_error_free(error);
    if (value) g_object_unref(value);
    if (cancelled || req->alive.expired()) return;
    WebPanelState* impl = req->impl;
    if (impl->loaded) return;  // another probe in flight already found the page ready
    if (ready) {
        impl->loaded = true;
        std::vector<WebPanelState::Pending> queued;
        queued.swap(impl->pending);
        for (auto& p : queued) impl->run_script(std::move(p));
        std::vector<std::function<void()>> waiting;
        waiting.swap(impl->on_ready);
        for (auto& fn : waiting) gtk::guarded("panel", fn);
        return;
    }
    std::weak_ptr<int> alive = req->alive;
    call_later(0.05, [alive, impl] {
        if (!alive.expired()) impl->probe();
    });
}

}  // namespace

void WebPanelState::place() {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return;
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    int x = area.x + (area.width - options.width) / 2;
    int y = area.y + (area.height - options.height) / 2 - options.raise;
    gtk_window_move(GTK_WINDOW(window), x, std::max(area.y, y));
}

namespace {

gboolean on_window_draw(GtkWidget*, cairo_t*, gpointer data) {
    static_cast<WebPanelState*>(data)->drawn_since_pin = true;
    return FALSE;
}

// The frame of the first drawing has been handed to the compositor; the next update of the
// frame clock comes only once the compositor has shown it, so the window is mapped by then.
void on_pin_after_paint(GdkFrameClock* clock, gpointer data) {
    auto* impl = static_cast<WebPanelState*>(data);
    if (!impl->drawn_since_pin) return;
    g_signal_handler_disconnect(clock, impl->pin_paint_handler);
    impl->pin_paint_handler = 0;
    gdk_frame_clock_request_phase(clock, GDK_FRAME_CLOCK_PHASE_UPDATE);
}

void on_pin_update(GdkFrameClock*, gpointer data) {
    auto* impl = static_cast<WebPanelState*>(data);
    if (impl->pin_paint_handler == 0) impl->unpin_size();
}

}  // namespace

void WebPanelState::pin_size() {
    if (size_pinned || !gtk::on_wayland() || gtk_widget_get_mapped(window)) return;
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window), &w, &h);
    GdkGeometry geometry{};
    geometry.min_width = geometry.max_width = w > 0 ? w : options.width;
    geometry.min_height = geometry.max_height = h > 0 ? h : options.height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry,
                                  static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    size_pinned = true;
    drawn_since_pin = false;
}

void WebPanelState::unpin_size() {
    GdkFrameClock* clock = gtk_widget_get_frame_clock(window);
    if (clock && pin_paint_handler) g_signal_handler_disconnect(clock, pin_paint_handler);
    if (clock && pin_update_handler) g_signal_handler_disconnect(clock, pin_update_handler);
    pin_paint_handler = pin_update_handler = 0;
    if (!size_pinned) return;
    size_pinned = false;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, nullptr, static_cast<GdkWindowHints>(0));
}

void WebPanelState::present() {
    const bool pinning = !gtk_widget_get_mapped(window) && gtk::on_wayland();
    if (pinning) pin_size();
    gtk_widget_show(window);
    guint32 t = gtk::last_shortcut_time();
    gtk_window_present_with_time(GTK_WINDOW(window), t ? t : GDK_CURRENT_TIME);
    gtk_widget_grab_focus(GTK_WIDGET(view));
    if (pinning && size_pinned && !pin_paint_handler) {
        if (GdkFrameClock* clock = gtk_widget_get_frame_clock(window)) {
            pin_paint_handler = g_signal_connect(clock, "after-paint", G_CALLBACK(on_pin_after_paint), this);
            pin_update_handler = g_signal_connect(clock, "update", G_CALLBACK(on_pin_update), this);
            gtk_widget_queue_draw(window);
        } else {
            unpin_size();
        }
    }
}

WebPanel::WebPanel(PanelOptions options, MessageCallback on_message) : impl_(std::make_unique<Impl>()) {
    gtk::ensure();
    Impl& d = *impl_;
    d.options = std::move(options);
    d.on_message = std::move(on_message);
    d.cancel = g_cancellable_new();

    d.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(d.window);
    gtk_window_set_title(win, d.options.title.c_str());
    gtk_window_set_default_size(win, d.options.width, d.options.height);
    gtk_window_set_resizable(win, TRUE);
    if (d.options.level == WindowLevel::floating) {
        gtk_window_set_type_hint(win, GDK_WINDOW_TYPE_HINT_UTILITY);
        gtk_window_set_keep_above(win, TRUE);
    }
    g_signal_connect(d.window, "delete-event", G_CALLBACK(on_delete), &d);
    g_signal_connect(d.window, "draw", G_CALLBACK(on_window_draw), &d);

    d.content = webkit_user_content_manager_new();
    g_signal_connect(d.content, "script-message-received::vorn", G_CALLBACK(on_script_message), &d);
    webkit_user_content_manager_register_script_message_handler(d.content, "vorn");
    WebKitUserScript* order = webkit_user_script_new(ORDER_KEEPING_POST, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(d.content, order);
    webkit_user_script_unref(order);

    WebKitSettings* settings = webkit_settings_new();
    g_object_set(settings,
                 "enable-developer-extras", d.options.developer_tools ? TRUE : FALSE,
                 "javascript-can-open-windows-automatically", FALSE,
                 "allow-file-access-from-file-urls", FALSE,
                 "allow-universal-access-from-file-urls", FALSE,
                 "enable-back-forward-navigation-gestures", FALSE,
                 "enable-page-cache", FALSE,
                 "enable-webgl", FALSE,
                 "enable-webaudio", FALSE,
                 "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER,
                 nullptr);

    // Views made related to a living one share its web process.
    WebKitWebView* related = live_views().empty() ? nullptr : live_views().front();
    d.view = WEBKIT_WEB_VIEW(related ? g_object_new(WEBKIT_TYPE_WEB_VIEW,
                                                    "related-view", related,
                                                    "user-content-manager", d.content,
                                                    "settings", settings,
                                                    nullptr)
                                     : g_object_new(WEBKIT_TYPE_WEB_VIEW,
                                                    "web-context", shared_context(),
                                                    "user-content-manager", d.content,
                                                    "settings", settings,
                                                    nullptr));
    live_views().push_back(d.view);
    g_object_unref(settings);
    g_object_unref(d.content);  // the view holds it
    g_signal_connect(d.view, "decide-policy", G_CALLBACK(on_decide_policy), &d);
    g_signal_connect(d.view, "create", G_CALLBACK(on_create), &d);
    g_signal_connect(d.view, "context-menu", G_CALLBACK(on_context_menu), &d);
    g_signal_connect(d.view, "key-press-event", G_CALLBACK(on_key_press), nullptr);
    g_signal_connect(d.view, "load-changed", G_CALLBACK(on_load_changed), &d);
    gtk_container_add(GTK_CONTAINER(d.window), GTK_WIDGET(d.view));
    gtk_widget_show(GTK_WIDGET(d.view));
    d.place();

    webkit_web_view_load_html(d.view, d.options.html.c_str(), nullptr);
    d.probe();
}

WebPanel::~WebPanel() {
    Impl& d = *impl_;
    d.alive.reset();
    d.unpin_size();
    g_cancellable_cancel(d.cancel);
    g_signal_handlers_disconnect_by_data(d.content, &d);
    g_signal_handlers_disconnect_by_data(d.view, &d);
    g_signal_handlers_disconnect_by_data(d.window, &d);
    auto& views = live_views();
    views.erase(std::remove(views.begin(), views.end(), d.view), views.end());
    gtk_widget_destroy(d.window);
    g_object_unref(d.cancel);
}

void WebPanel::call(std::string_view fn, const std::vector<Json>& args) { js(encode_call(fn, args)); }

void WebPanel::js(std::string script) {
    WebPanelState::Pending p{std::move(script), {}};
    if (impl_->loaded) impl_->run_script(std::move(p));
    else impl_->pending.push_back(std::move(p));
}

void WebPanel::evaluate(std::string script, std::function<void(std::optional<Json>, std::string)> done) {
    WebPanelState::Pending p{std::move(script), std::move(done)};
    if (impl_->loaded) impl_->run_script(std::move(p));
    else impl_->pending.push_back(std::move(p));
}

void WebPanel::show() { present_when_ready(false); }

void WebPanel::show_key() { present_when_ready(true); }

void WebPanel::present_when_ready(bool take_keyboard) {
    Impl& d = *impl_;
    // A window that can take keys before its page can would drop the first ones typed: until the
    // page answers, the window waits off screen.
    if (!d.loaded) {
        d.pending_show_key = d.pending_show_key || take_keyboard;
        if (!d.show_pending) {
            d.show_pending = true;
            d.on_ready.push_back([this] {
                if (impl_->show_pending) present_when_ready(impl_->pending_show_key);
            });
        }
        return;
    }
    d.show_pending = false;
    d.pending_show_key = false;
    d.present();
    if (!take_keyboard) return;
    GdkWindow* w = gtk_widget_get_window(d.window);
    guint32 t = gtk::last_shortcut_time();
    if (w) gdk_window_focus(w, t ? t : GDK_CURRENT_TIME);
}

void WebPanel::hide() {
    impl_->show_pending = false;
    impl_->unpin_size();
    gtk_widget_hide(impl_->window);
    // A hidden window is the end of a capture: give the memory it freed back to the system, so that
    // a day of captures does not keep growing.
    malloc_trim(0);
}

bool WebPanel::visible() const { return impl_->show_pending || gtk_widget_get_visible(impl_->window); }

bool WebPanel::loaded() const { return impl_->loaded; }

void WebPanel::when_ready(std::function<void()> ready) {
    if (!impl_->loaded) {
        impl_->on_ready.push_back(std::move(ready));
        return;
    }
    std::weak_ptr<int> alive = impl_->alive;
    call_after([alive, ready = std::move(ready)] {
        if (!alive.expired()) gtk::guarded("panel", ready);
    });
}

size_t WebPanel::queued() const { return impl_->pending.size(); }

bool WebPanel::focused() const {
    return gtk_widget_get_mapped(impl_->window) && gtk_window_has_toplevel_focus(GTK_WINDOW(impl_->window)) &&
           gtk_widget_has_focus(GTK_WIDGET(impl_->view));
}

namespace {

struct SnapshotRequest {
    std::weak_ptr<int> alive;
    std::string path;
    std::function<void(bool)> done;
};

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<SnapshotRequest> req(static_cast<SnapshotRequest*>(data));
    GError* error = nullptr;
    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
    bool cancelled = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    bool ok = surface && cairo_surface_write_to_png(surface, req->path.c_str()) == CAIRO_STATUS_SUCCESS;
    if (surface) cairo_surface_destroy(surface);
    if (error) g_error_free(error);
    if (!cancelled && !req->alive.expired()) gtk::guarded("panel", [&] { req->done(ok); });
}

}  // namespace

void WebPanel::snapshot(std::string png_path, std::function<void(bool ok)> done) {
    auto* req = new SnapshotRequest{impl_->alive, std::move(png_path), std::move(done)};
    webkit_web_view_get_snapshot(impl_->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                                 impl_->cancel, on_snapshot, req);
}

std::vector<std::string> gtk::child_environment() {
    std::vector<std::string> env;
    const std::vector<std::string>& ours = engine_settings_set();
    for (char** e = environ; e && *e; ++e) {
        std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        if (std::find(ours.begin(), ours.end(), name) == ours.end()) env.push_back(std::move(entry));
    }
    return env;
}

}  // namespace vorn::platform
