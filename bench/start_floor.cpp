// The floor under the desktop application's start: a bare GTK window with one WebKit view that
// loads the capture page and asks "!!window.app" every 50 ms until the page answers, with the same
// view settings as the application and nothing else (no status item, shortcuts, configuration or
// core library). bench/app_bench.sh starts it beside `tavrin` and prints the ratio.
//   start_floor PAGE.html      prints "ready" once the page answers, then exits
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

namespace {

WebKitWebView* g_view = nullptr;

void probe();

void on_probe(GObject* source, GAsyncResult* result, gpointer) {
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
    const bool ready = value && jsc_value_to_boolean(value);
    if (value) g_object_unref(value);
    if (ready) {
        std::cout << "ready" << std::endl;
        gtk_main_quit();
        return;
    }
    g_timeout_add(50, [](gpointer) -> gboolean { probe(); return G_SOURCE_REMOVE; }, nullptr);
}

void probe() { webkit_web_view_evaluate_javascript(g_view, "!!window.app", -1, nullptr, nullptr, nullptr, on_probe, nullptr); }

}  // namespace

int main(int argc, char** argv) {
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
    gtk_init(&argc, &argv);
    if (argc != 2) {
        std::cerr << "usage: start_floor PAGE.html\n";
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::stringstream html;
    html << in.rdbuf();
    if (!in) {
        std::cerr << "cannot read " << argv[1] << "\n";
        return 1;
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 720, 520);
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    WebKitSettings* settings = webkit_settings_new();
    g_object_set(settings, "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, nullptr);
    g_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
    g_object_unref(settings);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(g_view));
    gtk_widget_show(GTK_WIDGET(g_view));
    gtk_widget_realize(window);  // as the application's windows are, built hidden
    webkit_web_view_load_html(g_view, html.str().c_str(), nullptr);
    probe();
    gtk_main();
    return 0;
}
