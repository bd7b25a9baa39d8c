// The active window on KDE Plasma under Wayland, as KWin tells it through its scripting interface,
// against a stand-in of KWin on a session bus of the test's own: it owns org.kde.KWin, loads
// scripts and runs them as KWin does (loadScript returns an id, the script's object runs it,
// unloadScript drops it). It runs the script under node with the workspace KWin would give it
// (Plasma 6's or Plasma 5's form, the windows the test chose) and sends on the script's callDBus;
// or, standing for a KWin that reports what it likes, calls the object the script names with a
// window the test chose.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/run_program.hpp"
#include "support/scoped_env.hpp"
#include "vorn/base/desktop_context.hpp"
#include "vorn/base/fsutil.hpp"
#include "vorn/base/json.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

const char* KWIN_XML = R"xml(<node>
  <interface name="org.kde.kwin.Scripting">
    <method name="loadScript"><arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="i" direction="out"/></method>
    <method name="unloadScript"><arg type="s" direction="in"/><arg type="b" direction="out"/></method>
  </interface>
  <interface name="org.kde.kwin.Script">
    <method name="run"/>
    <method name="stop"/>
  </interface>
</node>)xml";

// The window a stand-in reports whatever the script says.
struct Window {
    std::string resource_class, resource_name, caption, pid;
};

// Runs a KWin script as KWin's engine would, from the workspace described in JSON:
//   {"plasma": 6 or 5, "active": index or null, "current": desktop, "windows": [bottom … top]}
// with windows {"class", "name", "caption", "pid", "normal", "minimized", "desktops": [..], "all"}.
// Plasma 6 gives workspace.activeWindow, desktops as objects and names as strings; Plasma 5
// workspace.activeClient, desktop numbers and names as bytes. Prints callDBus's arguments as JSON.
const char* KWIN_ENGINE = R"js(
const fs = require("fs");
const given = JSON.parse(process.argv[3]);
const p6 = given.plasma === 6;
const bytes = (s) => new TextEncoder().encode(s).buffer;
const windows = given.windows.map((w) => ({
    resourceClass: p6 ? w.class : bytes(w.class),
    resourceName: p6 ? w.name : bytes(w.name),
    caption: w.caption, pid: w.pid, normalWindow: w.normal !== false, minimized: !!w.minimized,
    onAllDesktops: !!w.all,
    desktops: p6 ? w.desktops.map((id) => ({id: "desktop-" + id})) : undefined,
    desktop: p6 ? undefined : (w.all ? -1 : w.desktops[0]),
}));
const active = given.active === null ? null : windows[given.active];
globalThis.workspace = p6
    ? {activeWindow: active, stackingOrder: windows, currentDesktop: {id: "desktop-" + given.current}}
    : {activeClient: active, stackingOrder: windows, currentDesktop: given.current};
globalThis.callDBus = (...args) => process.stdout.write(JSON.stringify(args));
require("vm").runInThisContext(fs.readFileSync(process.argv[2], "utf8"));
)js";

class KWinStandIn {
public:
    enum class Objects { Plasma6, Plasma5 };  // scripts at /Scripting/Script<id>, or at /<id>

    struct Seen {
        std::vector<std::string> loaded;    // plugin names, in the order loaded
        std::vector<std::string> unloaded;  // plugin names, in the order unloaded
        std::string script_path;
        bool script_private = false;  // a regular file of ours, mode 0600, when it was run
        int runs = 0;
    };

    // Runs each script against `workspace` (see KWIN_ENGINE).
    KWinStandIn(Objects objects, vorn::Json workspace) : KWinStandIn(objects, std::nullopt, std::move(workspace)) {}
    // Calls back the script's object with `answer`; with none, never calls back.
    KWinStandIn(Objects objects, std::optional<Window> answer, vorn::Json workspace = nullptr)
        : objects_(objects), answer_(std::move(answer)), workspace_(std::move(workspace)) {
        engine_ = fs::temp_directory_path() / ("kwin-engine-" + std::to_string(::getpid()) + ".js");
        std::ofstream(engine_) << KWIN_ENGINE;
        thread_ = std::thread([this] { run(); });
        std::unique_lock<std::mutex> lock(m_);
        changed_.wait(lock, [this] { return started_; });
    }
    ~KWinStandIn() {
        // Quit from inside the loop: a quit before the loop runs would be lost.
        if (ready_) {
            GSource* quit = g_idle_source_new();
            g_source_set_callback(
                quit, [](gpointer loop) -> gboolean {
                    g_main_loop_quit(static_cast<GMainLoop*>(loop));
                    return G_SOURCE_REMOVE;
                },
                loop_, nullptr);
            g_source_attach(quit, ctx_);
            g_source_unref(quit);
        }
        thread_.join();
        fs::remove(engine_);
    }
    bool ready() const { return ready_; }
    Seen seen() {
        std::lock_guard<std::mutex> lock(m_);
        return seen_;
    }
    // Waits (a bounded while) until every loaded script has been unloaded.
    bool all_unloaded() {
        std::unique_lock<std::mutex> lock(m_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [this] {
            return !seen_.loaded.empty() && seen_.unloaded == seen_.loaded;
        });
    }

private:
    static void on_call(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
        static_cast<KWinStandIn*>(data)->handle(path, method, params, inv);
    }

    void handle(const std::string& path, const std::string& method, GVariant* params, GDBusMethodInvocation* inv) {
        std::unique_lock<std::mutex> lock(m_);
        if (method == "loadScript") {
            const gchar *file = nullptr, *plugin = nullptr;
            g_variant_get(params, "(&s&s)", &file, &plugin);
            // As KWin: a plugin name already loaded is refused; ids count the scripts made.
            for (const auto& [name, script] : scripts_)
                if (name == plugin) {
                    g_dbus_method_invocation_return_value(inv, g_variant_new("(i)", -1));
                    return;
                }
            const int id = next_id_++;
            const std::string object = objects_ == Objects::Plasma6 ? "/Scripting/Script" + std::to_string(id)
                                                                    : "/" + std::to_string(id);
            GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(KWIN_XML, nullptr);
            static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
            guint registration = g_dbus_connection_register_object(conn_, object.c_str(), node->interfaces[1], &vtable,
                                                                   this, nullptr, nullptr);
            g_dbus_node_info_unref(node);
            scripts_.push_back({plugin, Script{file, object, registration}});
            seen_.loaded.push_back(plugin);
            seen_.script_path = file;
            g_dbus_method_invocation_return_value(inv, g_variant_new("(i)", id));
        } else if (method == "unloadScript") {
            const gchar* plugin = nullptr;
            g_variant_get(params, "(&s)", &plugin);
            bool found = false;
            for (auto it = scripts_.begin(); it != scripts_.end(); ++it)
                if (it->first == plugin) {
                    g_dbus_connection_unregister_object(conn_, it->second.registration);
                    scripts_.erase(it);
                    found = true;
                    break;
                }
            seen_.unloaded.push_back(plugin);
            g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", found));
        } else if (method == "run") {
            const Script* script = nullptr;
            for (const auto& entry : scripts_)
                if (entry.second.object == path) script = &entry.second;
            ++seen_.runs;
            struct stat st {};
            seen_.script_private = script && ::stat(script->file.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                                   (st.st_mode & 0777) == 0600 && st.st_uid == ::getuid();
            std::ifstream in(script ? script->file : "");
            std::stringstream text;
            text << in.rdbuf();
            if (!script || !in) {
                g_dbus_method_invocation_return_dbus_error(inv, "org.kde.kwin.Scripting.FileError", "Could not open");
            } else {
                // The script's callDBus(service, path, interface, method, ...), as KWin sends it
                // (string arguments as D-Bus strings).
                std::vector<std::string> call;
                if (!workspace_.is_null()) {
                    call = run_script(script->file);
                } else if (answer_) {
                    call = call_target(text.str());
                    if (call.size() == 4)
                        call.insert(call.end(), {answer_->resource_class, answer_->resource_name, answer_->caption,
                                                 answer_->pid});
                }
                if (call.size() >= 4) {
                    GVariantBuilder args;
                    g_variant_builder_init(&args, G_VARIANT_TYPE_TUPLE);
                    for (size_t i = 4; i < call.size(); ++i) g_variant_builder_add(&args, "s", call[i].c_str());
                    g_dbus_connection_call(conn_, call[0].c_str(), call[1].c_str(), call[2].c_str(), call[3].c_str(),
                                           g_variant_builder_end(&args), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                                           nullptr, nullptr);
                }
                // KWin answers run once the script has run.
                g_dbus_method_invocation_return_value(inv, nullptr);
            }
        } else {
            g_dbus_method_invocation_return_value(inv, nullptr);
        }
        changed_.notify_all();
    }

    // The first four arguments of the script's callDBus("service", "path", "interface", "method", …).
    static std::vector<std::string> call_target(const std::string& source) {
        std::vector<std::string> out;
        size_t at = source.find("callDBus(");
        if (at == std::string::npos) return out;
        at += 9;
        while (out.size() < 4) {
            size_t open = source.find('"', at);
            size_t close = open == std::string::npos ? open : source.find('"', open + 1);
            if (close == std::string::npos) return {};
            out.push_back(source.substr(open + 1, close - open - 1));
            at = close + 1;
        }
        return out;
    }

    // The script run under node against the workspace; its callDBus arguments (strings only:
    // anything else fails the test).
    std::vector<std::string> run_script(const std::string& file) {
        const std::string workspace = workspace_.dump();
        const gchar* argv[] = {"node", engine_.c_str(), file.c_str(), workspace.c_str(), nullptr};
        gchar *out = nullptr, *err = nullptr;
        gint status = -1;
        GError* error = nullptr;
        g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, &err,
                     &status, &error);
        std::vector<std::string> call;
        if (error) {
            ADD_FAILURE() << "node: " << error->message;
            g_error_free(error);
        } else if (status != 0) {
            ADD_FAILURE() << "the script failed: " << (err ? err : "");
        } else {
            try {
                for (const auto& v : vorn::parse_json(out ? out : "")) call.push_back(v.get<std::string>());
            } catch (const std::exception& e) {
                ADD_FAILURE() << "callDBus(" << (out ? out : "") << "): " << e.what();
                call.clear();
            }
        }
        g_free(out);
        g_free(err);
        return call;
    }

    void run() {
        GMainContext* ctx = ctx_ = g_main_context_new();
        g_main_context_push_thread_default(ctx);
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        conn_ = address ? g_dbus_connection_new_for_address_sync(
                              address,
                              static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                              nullptr, nullptr, nullptr)
                        : nullptr;
        g_free(address);
        bool ok = false;
        if (conn_) {
            GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(KWIN_XML, nullptr);
            static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
            scripting_ = g_dbus_connection_register_object(conn_, "/Scripting", node->interfaces[0], &vtable, this,
                                                           nullptr, nullptr);
            g_dbus_node_info_unref(node);
            GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "RequestName",
                                                      g_variant_new("(su)", "org.kde.KWin", 4u), G_VARIANT_TYPE("(u)"),
                                                      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            guint32 reply = 0;
            if (r) {
                g_variant_get(r, "(u)", &reply);
                g_variant_unref(r);
            }
            ok = reply == 1;  // primary owner
        }
        loop_ = g_main_loop_new(ctx, FALSE);
        {
            std::lock_guard<std::mutex> lock(m_);
            ready_ = ok;
            started_ = true;
        }
        changed_.notify_all();
        if (ok) g_main_loop_run(loop_);
        if (conn_) {
            for (const auto& entry : scripts_) g_dbus_connection_unregister_object(conn_, entry.second.registration);
            g_dbus_connection_unregister_object(conn_, scripting_);
            g_dbus_connection_close_sync(conn_, nullptr, nullptr);
            g_object_unref(conn_);
        }
        while (g_main_context_iteration(ctx, FALSE)) {
        }
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(ctx);
        g_main_context_unref(ctx);
    }

    struct Script {
        std::string file, object;
        guint registration = 0;
    };

    Objects objects_;
    std::optional<Window> answer_;
    vorn::Json workspace_;
    fs::path engine_;
    std::thread thread_;
    std::mutex m_;
    std::condition_variable changed_;
    bool started_ = false, ready_ = false;
    GMainContext* ctx_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* conn_ = nullptr;
    guint scripting_ = 0;
    int next_id_ = 0;
    std::vector<std::pair<std::string, Script>> scripts_;
    Seen seen_;
};

// A KDE Plasma session on Wayland with a session bus of its own (a private dbus-daemon), and no
// other way to the active window (no sway, i3 or Hyprland socket, no X display).
class KWinContext : public ::testing::Test {
protected:
    void SetUp() override {
        runtime_ = fs::temp_directory_path() / ("kwin-runtime-" + std::to_string(::getpid()));
        fs::create_directories(runtime_);
        fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
        bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_up(bus_);  // also clears DISPLAY and XDG_RUNTIME_DIR (restored by the scoped ones)
        ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    }
    void TearDown() override {
        g_test_dbus_down(bus_);
        g_object_unref(bus_);
        fs::remove_all(runtime_);
    }
    // The script files left in the runtime folder.
    std::vector<fs::path> leftovers() const {
        std::vector<fs::path> out;
        for (const auto& entry : fs::directory_iterator(runtime_)) out.push_back(entry.path());
        return out;
    }

    vorn::test::ScopedEnv runtime_env_{"XDG_RUNTIME_DIR", std::nullopt};
    vorn::test::ScopedEnv display_{"DISPLAY", std::nullopt};
    vorn::test::ScopedEnv bus_address_{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
    vorn::test::ScopedEnv sway_{"SWAYSOCK", std::nullopt}, i3_{"I3SOCK", std::nullopt};
    vorn::test::ScopedEnv hyprland_{"HYPRLAND_INSTANCE_SIGNATURE", std::nullopt};
    vorn::test::ScopedEnv desktop_{"XDG_CURRENT_DESKTOP", "KDE"};
    vorn::test::ScopedEnv wayland_{"WAYLAND_DISPLAY", "wayland-0"};
    fs::path runtime_;
    GTestDBus* bus_ = nullptr;
};

// A title a shell would act on, and one in another script, read back as it is.
const std::string CAPTION = "Cardiology \"draft\" $(touch x); `id` \u2013 \u5fc3\u81d3 \u2014 Okular";
const Window VIEWER{"org.kde.okular", "okular", CAPTION, "4242"};

vorn::Json window(const std::string& cls, const std::string& caption, long pid, int desktop) {
    return {{"class", cls}, {"name", cls.substr(cls.rfind('.') + 1)}, {"caption", caption}, {"pid", pid},
            {"desktops", {desktop}}};
}

struct Case {
    std::string name;
    KWinStandIn::Objects objects;
    vorn::Json workspace;
    std::string app, instance, title;  // expected
    long pid = 0;
};

// Plasma 6's and Plasma 5's forms; a Tavrin window active (passed over for the topmost normal
// window of another program on the current desktop); no other window; no active window.
std::vector<Case> cases() {
    const long self = static_cast<long>(::getpid());
    vorn::Json viewer = window("org.kde.okular", CAPTION, 4242, 1);
    vorn::Json stack = vorn::Json::array();
    stack.push_back(window("org.kde.dolphin", "Documents", 3001, 1));
    stack.push_back(viewer);
    stack.push_back(window("org.kde.konsole", "make", 3003, 1));
    stack.back()["minimized"] = true;
    stack.push_back(window("firefox", "Elsewhere", 3004, 2));
    stack.push_back(window("org.kde.plasmashell", "Panel", 3005, 1));
    stack.back()["normal"] = false;
    stack.back()["all"] = true;
    stack.push_back(window("tavrin", "Text card \u2014 Tavrin", self, 1));
    auto workspace = [&](int plasma, vorn::Json windows, vorn::Json active) {
        return vorn::Json{{"plasma", plasma}, {"active", active}, {"current", 1}, {"windows", windows}};
    };
    using O = KWinStandIn::Objects;
    return {
        {"Plasma6", O::Plasma6, workspace(6, {viewer}, 0), "org.kde.okular", "okular", CAPTION, 4242},
        {"Plasma5", O::Plasma5, workspace(5, {viewer}, 0), "org.kde.okular", "okular", CAPTION, 4242},
        {"Plasma6OurWindowActive", O::Plasma6, workspace(6, stack, stack.size() - 1), "org.kde.okular", "okular",
         CAPTION, 4242},
        {"Plasma5OurWindowActive", O::Plasma5, workspace(5, stack, stack.size() - 1), "org.kde.okular", "okular",
         CAPTION, 4242},
        {"OnlyOurWindow", O::Plasma6, workspace(6, {stack.back()}, 0), "", "", "", 0},
        {"NoActiveWindow", O::Plasma6, workspace(6, {viewer}, nullptr), "", "", "", 0},
    };
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class KWinScripts : public KWinContext, public ::testing::WithParamInterface<Case> {};

TEST_P(KWinScripts, ReadsTheActiveWindow) {
    const Case& c = GetParam();
    KWinStandIn kwin(c.objects, c.workspace);
    ASSERT_TRUE(kwin.ready());
    auto start = Clock::now();
    vorn::ActiveWindow w = vorn::active_window(milliseconds(5000));
    EXPECT_LT(Clock::now() - start, milliseconds(2500));  // answered, not timed out
    EXPECT_EQ(w.app, c.app);
    EXPECT_EQ(w.instance, c.instance);
    EXPECT_EQ(w.title, c.title);
    EXPECT_EQ(w.pid, c.pid);
    EXPECT_TRUE(vorn::compositor_tells_active_window(milliseconds(5000)));

    // Each query's script was private to this user when run, then unloaded and removed.
    ASSERT_TRUE(kwin.all_unloaded());
    KWinStandIn::Seen seen = kwin.seen();
    ASSERT_EQ(seen.loaded.size(), 2u);
    EXPECT_NE(seen.loaded[0], seen.loaded[1]);
    EXPECT_EQ(seen.runs, 2);
    EXPECT_TRUE(seen.script_private) << seen.script_path;
    EXPECT_EQ(fs::path(seen.script_path).parent_path(), runtime_);
    EXPECT_FALSE(fs::exists(seen.script_path));
    EXPECT_TRUE(leftovers().empty());
}

INSTANTIATE_TEST_SUITE_P(Plasma, KWinScripts, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

TEST_F(KWinContext, WithoutKWinNothingAtOnce) {
    auto start = Clock::now();
    vorn::ActiveWindow w = vorn::active_window(milliseconds(5000));
    EXPECT_TRUE(w.app.empty() && w.title.empty() && w.pid == 0);
    EXPECT_FALSE(vorn::compositor_tells_active_window(milliseconds(5000)));
    EXPECT_LT(Clock::now() - start, milliseconds(1500));
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(KWinContext, OutsidePlasmaKWinIsNotAsked) {
    KWinStandIn kwin(KWinStandIn::Objects::Plasma6, VIEWER);
    ASSERT_TRUE(kwin.ready());
    vorn::test::ScopedEnv gnome("XDG_CURRENT_DESKTOP", "GNOME");
    vorn::ActiveWindow w = vorn::active_window(milliseconds(5000));
    EXPECT_TRUE(w.app.empty() && w.title.empty() && w.pid == 0);
    EXPECT_TRUE(kwin.seen().loaded.empty());
}

TEST_F(KWinContext, AnAnswerThatNeverComesEndsByTheDeadline) {
    KWinStandIn kwin(KWinStandIn::Objects::Plasma6, std::nullopt);
    ASSERT_TRUE(kwin.ready());
    const auto timeout = milliseconds(400);
    auto start = Clock::now();
    vorn::ActiveWindow w = vorn::active_window(timeout);
    auto took = Clock::now() - start;
    EXPECT_TRUE(w.app.empty() && w.title.empty() && w.pid == 0);
    EXPECT_GE(took, timeout - milliseconds(20));
    EXPECT_LT(took, timeout + milliseconds(1000));
    // The script does not stay behind, in KWin or on disk.
    EXPECT_TRUE(kwin.all_unloaded());
    EXPECT_EQ(kwin.seen().runs, 1);
    EXPECT_TRUE(leftovers().empty());
}

// A KWin whose answer is this process's own window: not taken for the source.
TEST_F(KWinContext, OurOwnWindowIsNotTheSource) {
    KWinStandIn kwin(KWinStandIn::Objects::Plasma6,
                     Window{"tavrin", "tavrin", "Text card \u2014 Tavrin", std::to_string(::getpid())});
    ASSERT_TRUE(kwin.ready());
    auto start = Clock::now();
    vorn::ActiveWindow w = vorn::active_window(milliseconds(5000));
    EXPECT_LT(Clock::now() - start, milliseconds(2500));  // answered, not timed out
    EXPECT_NE(w.pid, static_cast<long>(::getpid()));
    EXPECT_TRUE(w.app.empty() && w.title.empty() && w.pid == 0);
    EXPECT_EQ(kwin.seen().loaded.size(), 1u);
}

// `vorn context` on Plasma: the program of KWin's active window, and the document its title names.
TEST_F(KWinContext, TheCommandLineReadsIt) {
    KWinStandIn kwin(KWinStandIn::Objects::Plasma6,
                     vorn::Json{{"plasma", 6}, {"active", 0}, {"current", 1},
                                {"windows", {window("org.example.Reader", "Chapter 3 \u2014 Reader", 4343, 1)}}});
    ASSERT_TRUE(kwin.ready());
    const fs::path dir = vorn::make_private_temp_dir("kwin-cli-");
    vorn::test::ProgramResult r = vorn::test::run_program(vorn::test::vorn_program(), {"context"}, dir);
    fs::remove_all(dir);
    ASSERT_EQ(r.status, 0) << r.err;
    vorn::Json context = vorn::parse_json(r.out);
    EXPECT_EQ(context["app"], "org.example.Reader") << r.out;
    EXPECT_EQ(context["document"], "Chapter 3") << r.out;
    EXPECT_TRUE(kwin.all_unloaded());
}

}  // namespace
