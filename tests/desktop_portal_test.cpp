// The desktop services of Wayland desktops, each against a stand-in of the desktop's side: the
// portal's Screenshot and GlobalShortcuts (a small service on the test's private session bus that
// owns the portal's name, checks what it is asked and answers as the desktop does), and GNOME's
// custom keybindings in GSettings (the in-memory settings back end, with GNOME's real schemas).
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/desktop_shortcuts.hpp"
#include "platform/main_loop.hpp"
#include "platform/screen_capture.hpp"
#include "support/scoped_env.hpp"
#include "vorn/base/error.hpp"
#include "vorn/base/fsutil.hpp"

namespace fs = std::filesystem;

namespace {

// GDBus checks incoming calls against these signatures before the handler sees them, so handle()
// can unpack arguments without testing their types. A new method needs an entry here as well as a
// branch there.
const char* PORTAL_XML = R"xml(<node>
  <interface name="org.freedesktop.host.portal.Registry">
    <method name="Register"><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/></method>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.Screenshot">
    <method name="Screenshot"><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/></method>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.GlobalShortcuts">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="BindShortcuts"><arg type="o" direction="in"/><arg type="a(sa{sv})" direction="in"/>
      <arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)xml";

// The desktop portal as GNOME's or KDE's answers: requests answered by a Response signal on the
// request object named after the caller and its handle_token; a host application registers before
// any other call on its connection.
class PortalStandIn {
public:
    // What the client asked for, filled in by the service thread under m_ and read by the tests
    // through the copy that calls() returns.
    struct Calls {
        std::vector<std::string> order;  // method names in the order called
        std::string app_id;
        bool interactive = false;
        std::string screenshot_token;
        std::vector<std::pair<std::string, std::string>> preferred;  // (id, preferred_trigger)
        std::string session;
    };

    // The screenshot's answer: 0 with the file, or 1 (cancelled).
    guint32 screenshot_response = 0;
    // Read only when screenshot_response is 0. It must be an absolute path, because it is turned
    // into a file URI.
    fs::path screenshot_file;

    // Returns only when the name is owned or the attempt has failed, so a test can't call the
    // portal before it exists. Waiting for ready_ alone would block forever on a failure.
    PortalStandIn() {
        thread_ = std::thread([this] { run(); });
        std::unique_lock<std::mutex> lock(m_);
        started_.wait(lock, [this] { return ready_ || failed_; });
    }
    ~PortalStandIn() {
        if (loop_) g_main_loop_quit(loop_);
        thread_.join();
    }
    bool ready() const { return ready_; }
    Calls calls() {
        std::lock_guard<std::mutex> lock(m_);
        return calls_;
    }
    // A press of a bound shortcut, as the desktop reports it.
    void activate(const std::string& id, const std::string& token) {
        // Called from the test's thread, while the service thread runs the loop. The signal goes
        // to the connection that made the latest call and names the session of the latest
        // CreateSession, so a bind must have completed first.
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&options, "{sv}", "activation_token", g_variant_new_string(token.c_str()));
        // calls() takes the lock and releases it again, so the lock is not held while the signal
        // is sent.
        std::string session = calls().session;
        g_dbus_connection_emit_signal(conn_, client_.c_str(), "/org/freedesktop/portal/desktop",
                                      "org.freedesktop.portal.GlobalShortcuts", "Activated",
                                      g_variant_new("(osta{sv})", session.c_str(), id.c_str(), guint64(1234), &options),
                                      nullptr);
        // Emitting only queues the message; the flush waits until it has been written to the bus.
        g_dbus_connection_flush_sync(conn_, nullptr, nullptr);
    }

private:
    // Follows the portal's rule for object paths, by which a client can work out the path before
    // it calls. Sender ":1.42" with token "abc" gives
    // "/org/freedesktop/portal/desktop/request/1_42/abc": the colon is dropped and dots become
    // underscores. The sender must not be empty.
    static std::string request_path(const std::string& sender, const std::string& token, const char* kind = "request") {
        std::string s = sender.substr(1);
        for (char& c : s)
            if (c == '.') c = '_';
        return std::string("/org/freedesktop/portal/desktop/") + kind + "/" + s + "/" + token;
    }
    // Sent to the one caller instead of broadcast. The "@" in the format takes results as a
    // finished value, and g_variant_new takes over its floating reference, so callers must not
    // release it.
    void respond(const std::string& sender, const std::string& path, guint32 code, GVariant* results) {
        g_dbus_connection_emit_signal(conn_, sender.c_str(), path.c_str(), "org.freedesktop.portal.Request", "Response",
                                      g_variant_new("(u@a{sv})", code, results), nullptr);
    }

    static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
        // GDBus wants a plain function; data is the object pointer given at registration in run().
        static_cast<PortalStandIn*>(data)->handle(sender, method, params, inv);
    }
    static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                                 gpointer) {
        // One answer is enough for every interface, since "version" of type u is the only property
        // PORTAL_XML declares.
        return g_variant_new_uint32(1);
    }

    // Runs on the service thread. Each request is answered in two steps, as the portal does: the
    // method returns the request's path at once, and the outcome follows as a Response signal on
    // that path. The lock covers the recording and is released before the signal.
    void handle(const std::string& sender, const std::string& method, GVariant* params, GDBusMethodInvocation* inv) {
        std::unique_lock<std::mutex> lock(m_);
        // A peer is one bus connection, known by its unique name. It is noted on its first call of
        // any kind, so Register passes only as the very first: Screenshot followed by Register is
        // refused, and so is a second Register.
        bool first_of_peer = std::find(peers_.begin(), peers_.end(), sender) == peers_.end();
        if (first_of_peer) peers_.push_back(sender);
        calls_.order.push_back(method);
        // Kept so that activate() knows whom to signal.
        client_ = sender;
        if (method == "Register") {
            // Registering after another portal call of the same connection is refused.
            if (!first_of_peer) {
                g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.portal.Error.Failed",
                                                           "Connection already associated with an application ID");
                return;
            }
            const gchar* app = nullptr;
            // "&s" borrows the string from params without copying, so it is copied into app_id
            // before the call ends. The null skips the options.
            g_variant_get(params, "(&sa{sv})", &app, nullptr);
            calls_.app_id = app;
            // Register has no out argument, so the reply is empty.
            g_dbus_method_invocation_return_value(inv, nullptr);
            return;
        }
        // The options come last in each of the remaining methods: index 1 for Screenshot, 0 for
        // CreateSession, 3 for BindShortcuts. The call returns a new reference, which every path
        // below has to release.
        GVariant* options = g_variant_get_child_value(params, g_variant_n_children(params) - 1);
        const gchar* token = nullptr;
        // Copied into a string because token points into options, which is released before the
        // path is built.
        std::string handle_token = g_variant_lookup(options, "handle_token", "&s", &token) ? token : "";
        if (method == "Screenshot") {
            gboolean interactive = FALSE;
            // A missing option, or one of another type, leaves the value FALSE.
            g_variant_lookup(options, "interactive", "b", &interactive);
            calls_.interactive = interactive;
            calls_.screenshot_token = handle_token;
            g_variant_unref(options);
            const std::string path = request_path(sender, handle_token);
            g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", path.c_str()));
            GVariantBuilder results;
            g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
            // A cancelled pick sends code 1 with an empty result, so a client that looks for "uri"
            // without checking the code finds none.
            if (screenshot_response == 0) {
                // The conversion escapes the name: "Screenshot from today.png" ends up with %20
                // for each space, so the client has to decode the URI to find the file.
                gchar* uri = g_filename_to_uri(screenshot_file.c_str(), nullptr, nullptr);
                g_variant_builder_add(&results, "{sv}", "uri", g_variant_new_string(uri));
                g_free(uri);
            }
            lock.unlock();
            respond(sender, path, screenshot_response, g_variant_builder_end(&results));
            return;
        }
        if (method == "CreateSession") {
            const gchar* st = nullptr;
            // Without a token from the client the session still gets a usable path, ending in "s".
            std::string session_token = g_variant_lookup(options, "session_handle_token", "&s", &st) ? st : "s";
            g_variant_unref(options);
            // Remembered for activate(), which has to name the session the shortcuts belong to.
            calls_.session = request_path(sender, session_token, "session");
            const std::string path = request_path(sender, handle_token);
            g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", path.c_str()));
            GVariantBuilder results;
            g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
            g_variant_builder_add(&results, "{sv}", "session_handle", g_variant_new_string(calls_.session.c_str()));
            lock.unlock();
            respond(sender, path, 0, g_variant_builder_end(&results));
            return;
        }
        if (method == "BindShortcuts") {
            g_variant_unref(options);
            // Index 1 is the list of shortcuts; the session handle at index 0 is not compared with
            // the one handed out.
            GVariant* list = g_variant_get_child_value(params, 1);
            GVariantIter it;
            g_variant_iter_init(&it, list);
            const gchar* id = nullptr;
            GVariant* info = nullptr;
            GVariantBuilder bound;
            g_variant_builder_init(&bound, G_VARIANT_TYPE("a(sa{sv})"));
            // Each round borrows id from list but receives its own reference to info, hence the
            // unref at the end of the loop body and the release of list only after it.
            while (g_variant_iter_next(&it, "(&s@a{sv})", &id, &info)) {
                const gchar* trigger = nullptr;
                std::string preferred = g_variant_lookup(info, "preferred_trigger", "&s", &trigger) ? trigger : "";
                calls_.preferred.emplace_back(id, preferred);
                // The desktop binds the preferred trigger and describes it in its own words.
                GVariantBuilder d;
                g_variant_builder_init(&d, G_VARIANT_TYPE("a{sv}"));
                g_variant_builder_add(&d, "{sv}", "description", g_variant_new_string("described"));
                // Worded differently from what the client sent, so a test can tell whether the
                // client reports the desktop's answer or merely repeats its own request.
                g_variant_builder_add(&d, "{sv}", "trigger_description",
                                      g_variant_new_string(("Press " + preferred).c_str()));
                g_variant_builder_add(&bound, "(sa{sv})", id, &d);
                g_variant_unref(info);
            }
            g_variant_unref(list);
            const std::string path = request_path(sender, handle_token);
            g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", path.c_str()));
            GVariantBuilder results;
            g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
            g_variant_builder_add(&results, "{sv}", "shortcuts", g_variant_builder_end(&bound));
            lock.unlock();
            respond(sender, path, 0, g_variant_builder_end(&results));
            return;
        }
        g_variant_unref(options);
        // Reached only by a method that PORTAL_XML declares but no branch above handles; GDBus
        // itself refuses undeclared ones.
        g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod", method.c_str());
    }

    void run() {
        GMainContext* ctx = g_main_context_new();
        // Must come before the connection and the registrations: GDBus delivers calls to the
        // context that was the thread's default when the object was registered. Without it they
        // would go to the main context, which is not run by this thread.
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
            GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(PORTAL_XML, nullptr);
            static const GDBusInterfaceVTable vtable = {on_call, on_property, nullptr, {}};
            // All three interfaces live on the same object path. Each registration keeps its own
            // reference to the interface description, so node can be released right after the
            // loop.
            for (int i = 0; node->interfaces[i]; ++i)
                g_dbus_connection_register_object(conn_, "/org/freedesktop/portal/desktop", node->interfaces[i], &vtable,
                                                  this, nullptr, nullptr);
            g_dbus_node_info_unref(node);
            // Asked for only once the objects are registered, so a client that sees the name finds
            // them there.
            GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "RequestName",
                                                      g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u),
                                                      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            // Stays 0 if the call fails, which then counts as not owning the name.
            guint32 reply = 0;
            if (r) {
                g_variant_get(r, "(u)", &reply);
                g_variant_unref(r);
            }
            ok = reply == 1;  // primary owner
        }
        // Created even after a failure, so the clean-up below needs no special case for it.
        loop_ = g_main_loop_new(ctx, FALSE);
        {
            // loop_ and conn_ are set before this lock is taken, so the constructor, which wakes
            // holding the same lock, sees them as well as the flags.
            std::lock_guard<std::mutex> lock(m_);
            ready_ = ok;
            failed_ = !ok;
        }
        started_.notify_all();
        // Blocks here, serving calls, until the destructor quits the loop.
        if (ok) g_main_loop_run(loop_);
        if (conn_) {
            g_dbus_connection_close_sync(conn_, nullptr, nullptr);
            g_object_unref(conn_);
        }
        g_main_loop_unref(loop_);
        // Has to be undone on the thread that pushed it, and before the context is released.
        g_main_context_pop_thread_default(ctx);
        g_main_context_unref(ctx);
    }

    // Declared first, so it is started in the constructor's body. In the initializer list the
    // thread could run before the mutex and the condition variable below exist.
    std::thread thread_;
    std::mutex m_;
    std::condition_variable started_;
    // Both false means still starting; run() sets exactly one of them.
    bool ready_ = false, failed_ = false;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* conn_ = nullptr;
    std::vector<std::string> peers_;
    std::string client_;
    Calls calls_;
};

class Portal : public ::testing::Test {
protected:
    void SetUp() override {
        // GoogleTest calls TearDown even after a skip, so TearDown must cope with dir_ and
        // stand_in_ never having been set.
        if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs the session bus of scripts/with-services.sh";
        dir_ = vorn::make_private_temp_dir("portal-test-");
        stand_in_ = std::make_unique<PortalStandIn>();
        ASSERT_TRUE(stand_in_->ready()) << "the stand-in could not own the portal's name";
    }
    void TearDown() override {
        // The service thread ends before the directory holding its screenshot file goes.
        stand_in_.reset();
        if (!dir_.empty()) fs::remove_all(dir_);
    }
    fs::path dir_;
    std::unique_ptr<PortalStandIn> stand_in_;
    // A GNOME session on Wayland, without grim and slurp to choose instead.
    vorn::test::ScopedEnv session_{"XDG_SESSION_TYPE", "wayland"};
    vorn::test::ScopedEnv desktop_{"XDG_CURRENT_DESKTOP", "GNOME"};
};

TEST_F(Portal, ScreenshotReadsThePickedAreaAndRemovesTheDesktopsFile) {
    // The desktop leaves its picture among the learner's pictures.
    stand_in_->screenshot_file = dir_ / "Screenshot from today.png";
    // The eight bytes of the PNG signature followed by plain text. It is no decodable picture, so
    // the test passes only if the bytes are handed on unchanged.
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "picked area";
    vorn::write_file_atomic(stand_in_->screenshot_file, png);

    auto taken = vorn::platform::capture_region();
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(vorn::read_file(*taken), png);
    EXPECT_NE(fs::path(*taken).filename().string().find("vorn-capture-"), std::string::npos);
    EXPECT_FALSE(fs::exists(stand_in_->screenshot_file)) << "the desktop's own file was left behind";
    // The returned file belongs to the caller, and TearDown clears only dir_.
    fs::remove(*taken);

    auto calls = stand_in_->calls();
    // Fatal, because front() below needs a non-empty list.
    ASSERT_GE(calls.order.size(), 2u);
    EXPECT_EQ(calls.order.front(), "Register") << "the host registry comes before any portal call";
    EXPECT_EQ(calls.app_id, "tavrin");  // the desktop entry's base name
    EXPECT_TRUE(calls.interactive) << "the desktop's own area picker";
    EXPECT_FALSE(calls.screenshot_token.empty());
}

TEST_F(Portal, ACancelledPickGivesNothing) {
    stand_in_->screenshot_response = 1;
    std::optional<std::string> taken;
    // Cancelling is an ordinary outcome: an empty optional, not an exception.
    EXPECT_NO_THROW(taken = vorn::platform::capture_region());
    EXPECT_FALSE(taken.has_value());
}

TEST_F(Portal, GlobalShortcutsBoundWithPreferredTriggersAndActivated) {
    ASSERT_TRUE(vorn::platform::PortalShortcuts::available());
    std::vector<std::pair<std::string, std::string>> pressed;
    vorn::platform::PortalShortcuts shortcuts([&](const std::string& id, const std::string& token) {
        pressed.emplace_back(id, token);
    });
    // The optional tells "no answer yet" from an answer with an empty list, which is what the wait
    // below depends on.
    std::optional<std::vector<vorn::platform::BoundShortcut>> bound;
    std::string error;
    shortcuts.bind({{"capture-region", "Capture a region", "<ctrl>+<alt>+s"}, {"text-card", "Text-only card", "<ctrl>+<shift>+<f5>"}},
                   [&](std::vector<vorn::platform::BoundShortcut> b, std::string e) {
                       bound = std::move(b);
                       error = e;
                   });
    // Runs the main loop so that the reply can reach the callback. It is fatal on a timeout, since
    // bound is dereferenced afterwards.
    ASSERT_TRUE(vorn::platform::run_until([&] { return bound.has_value(); }, 20));
    EXPECT_EQ(error, "");
    ASSERT_EQ(bound->size(), 2u);
    EXPECT_EQ((*bound)[0].id, "capture-region");
    EXPECT_EQ((*bound)[0].trigger, "Press CTRL+ALT+s");
    EXPECT_EQ((*bound)[1].trigger, "Press CTRL+SHIFT+F5");

    auto calls = stand_in_->calls();
    EXPECT_EQ(calls.order.front(), "Register");
    EXPECT_EQ(calls.app_id, "tavrin");
    ASSERT_EQ(calls.preferred.size(), 2u);
    EXPECT_EQ(calls.preferred[0], std::make_pair(std::string("capture-region"), std::string("CTRL+ALT+s")));

    // The second shortcut is pressed, so a client that always reported the first id would be
    // caught.
    stand_in_->activate("text-card", "token-42");
    ASSERT_TRUE(vorn::platform::run_until([&] { return !pressed.empty(); }, 20));
    EXPECT_EQ(pressed[0], std::make_pair(std::string("text-card"), std::string("token-42")));
}

// GNOME's keybindings: ours appended to the learner's, changed in place, removed exactly.
TEST(GnomeKeybindings, OursAddedChangedAndRemovedTheLearnersKept) {
    // Must be set before GIO opens its settings. The values then live in this process's memory,
    // and the real desktop's shortcuts are not touched.
    vorn::test::ScopedEnv backend("GSETTINGS_BACKEND", "memory");
    if (!vorn::platform::gnome_keybindings_available())
        GTEST_SKIP() << "needs GNOME's keybinding schemas (gnome-settings-daemon-common)";
    const std::string base = "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/";
    GSettings* media = g_settings_new("org.gnome.settings-daemon.plugins.media-keys");
    // The list in media-keys holds only paths, and the name, command and binding of an entry are
    // stored under its path. GSettings requires such a path to end in a slash.
    const std::string custom0 = base + "custom0/";  // the learner's own shortcut
    const gchar* learners[] = {custom0.c_str(), nullptr};
    g_settings_set_strv(media, "custom-keybindings", learners);
    GSettings* theirs = g_settings_new_with_path("org.gnome.settings-daemon.plugins.media-keys.custom-keybinding", custom0.c_str());
    g_settings_set_string(theirs, "binding", "<Super>e");

    using vorn::platform::GnomeKeybinding;
    vorn::platform::set_gnome_keybindings({{"capture-region", "Tavrin: capture a region", "'/usr/bin/tavrin' --capture-region", "<ctrl>+<alt>+s"},
                                           {"text-card", "Tavrin: text-only card", "'/usr/bin/tavrin' --text-card", "<ctrl>+<alt>+t"}});
    // Reads the setting afresh on each call, so it shows what set_gnome_keybindings has just
    // written.
    auto list = [&] {
        std::vector<std::string> out;
        gchar** v = g_settings_get_strv(media, "custom-keybindings");
        for (gchar** p = v; *p; ++p) out.emplace_back(*p);
        g_strfreev(v);
        return out;
    };
    // The entry's path comes from its id: "text-card" is stored under base + "tavrin-text-card/".
    // A key that was never set, or was reset, reads as the schema's default.
    auto ours = [&](const std::string& id, const char* key) {
        GSettings* k = g_settings_new_with_path("org.gnome.settings-daemon.plugins.media-keys.custom-keybinding",
                                                (base + "tavrin-" + id + "/").c_str());
        gchar* v = g_settings_get_string(k, key);
        std::string s = v;
        g_free(v);
        g_object_unref(k);
        return s;
    };
    // Checks the order too: the learner's entry stays first and ours follow in the order given.
    EXPECT_EQ(list(), (std::vector<std::string>{custom0, base + "tavrin-capture-region/", base + "tavrin-text-card/"}));
    EXPECT_EQ(ours("capture-region", "binding"), "<Control><Alt>s");
    EXPECT_EQ(ours("text-card", "command"), "'/usr/bin/tavrin' --text-card");
    EXPECT_EQ(vorn::platform::gnome_keybindings(), (std::vector<std::string>{"capture-region", "text-card"}));

    // New shortcuts: the same two entries, with the new binding.
    vorn::platform::set_gnome_keybindings({{"capture-region", "Tavrin: capture a region", "'/usr/bin/tavrin' --capture-region", "<cmd>+<shift>+x"},
                                           {"text-card", "Tavrin: text-only card", "'/usr/bin/tavrin' --text-card", "<ctrl>+<alt>+t"}});
    // Still one of theirs and two of ours; entries added again instead of changed would make five.
    EXPECT_EQ(list().size(), 3u);
    // The modifiers come out in the function's own order, not as typed: "<cmd>+<shift>+x" becomes
    // "<Shift><Super>x".
    EXPECT_EQ(ours("capture-region", "binding"), "<Shift><Super>x");

    // A bad combination changes nothing.
    EXPECT_THROW(vorn::platform::set_gnome_keybindings({{"text-card", "x", "y", "t"}}), vorn::Error);
    // The refused call named only text-card, so if it had been applied even in part, the list
    // could have shrunk to two.
    EXPECT_EQ(list().size(), 3u);

    // Switched off: ours gone, theirs untouched.
    vorn::platform::set_gnome_keybindings({});
    EXPECT_EQ(list(), (std::vector<std::string>{custom0}));
    // Taking the path off the list is not enough; the values stored under it must be cleared as
    // well.
    EXPECT_EQ(ours("capture-region", "binding"), "");
    gchar* b = g_settings_get_string(theirs, "binding");
    EXPECT_STREQ(b, "<Super>e");
    g_free(b);
    g_object_unref(theirs);
    g_object_unref(media);
}

// The same notation in two spellings: the portal writes <cmd> as LOGO and <page_up> by its X key
// name Prior, while GTK puts each modifier in angle brackets with no plus between. A key without a
// modifier is refused here as it is by parse.
TEST(ShortcutForms, PortalAndGtkForms) {
    EXPECT_EQ(vorn::platform::portal_trigger("<ctrl>+<alt>+s"), "CTRL+ALT+s");
    EXPECT_EQ(vorn::platform::portal_trigger("<cmd>+<page_up>"), "LOGO+Prior");
    EXPECT_EQ(vorn::platform::gtk_accelerator("<ctrl>+<alt>+t"), "<Control><Alt>t");
    EXPECT_THROW(vorn::platform::portal_trigger("s"), vorn::Error);
}

}  // namespace
