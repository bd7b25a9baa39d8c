// Web panels: time from a shortcut press to the capture window on screen with its page ready and
// the keyboard focus, and the memory of the whole process tree (this program, the web process
// and the network process) with one, two and four windows.
//   scripts/with-services.sh build/bench/bench_desktop_panels [presses]
//
// References in the same run: the press alone (xdotool starting and the X server delivering the
// key to our grab), and a plain GTK window shown the same way; memory against this program before
// any web view exists.

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "bench/bench_support.hpp"
#include "platform/hotkeys.hpp"
#include "platform/main_loop.hpp"
#include "platform/web_panel.hpp"

using namespace vorn;
using namespace vorn::platform;
using Clock = std::chrono::steady_clock;

namespace {

// The page refers to no outside file, so its load time does not depend on a network or disk
// resource. The `autofocus` text area gives the keyboard focus a place to land.
const char* PAGE = R"(<!doctype html><html><head><meta charset="utf-8">
<style>body{font:15px sans-serif;margin:16px} textarea{width:100%;height:120px}</style></head>
<body><h2>Capture</h2><img alt="" style="width:320px;height:200px;background:#ddd">
<p>Hint</p><textarea id="hint" autofocus></textarea><div id="cards"></div>
<script>window.app = {setImage(u){}, status(t){ document.title = t; }};</script></body></html>)";

// Takes a copy, so sorting leaves the caller's samples in order. With an even count it returns the
// upper of the two middle values: 1, 2, 3, 4 gives 3.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// In /proc/PID/stat the name stands in parentheses and may itself hold spaces or `)`, so fields
// are read only after the last `)`. For `42 (a) b) S 7 ...` the rest begins at `S 7` and the
// result is 7. A process that has already ended gives an empty line and so -1, which matches no
// pid in the tree.
int parent_of(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    size_t close = line.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    int ppid = -1;
    rest >> state >> ppid;
    return ppid;
}

std::string name_of(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string n;
    std::getline(in, n);
    return n;
}

// PSS splits each shared page among the processes that map it, so the values can be added up over
// a tree without counting shared libraries several times. A process that has ended, or whose file
// cannot be read, counts as 0.
long pss_kb(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Pss:", 0) == 0) return std::stol(line.substr(4));
    return 0;
}

// This process and every descendant: (total PSS in MB, "name PSS" per process).
std::pair<double, std::string> tree_pss() {
    std::vector<int> tree{getpid()};
    bool grew = true;
    std::vector<int> all;
    // The pids are listed once, so a process started after this point is not counted. `atoi` turns
    // names such as `self` into 0, which the test for a positive pid drops.
    if (DIR* d = opendir("/proc")) {
        while (dirent* e = readdir(d))
            if (int pid = std::atoi(e->d_name); pid > 0) all.push_back(pid);
        closedir(d);
    }
    // A child can be listed before its parent, so passes repeat until one adds nothing. With 30
    // listed before 20, where 20 is our child and 30 is a child of 20, the first pass adds 20, the
    // second adds 30 and the third ends the loop.
    while (grew) {
        grew = false;
        for (int pid : all)
            if (std::find(tree.begin(), tree.end(), pid) == tree.end() &&
                std::find(tree.begin(), tree.end(), parent_of(pid)) != tree.end()) {
                tree.push_back(pid);
                grew = true;
            }
    }
    long total = 0;
    std::ostringstream parts;
    for (int pid : tree) {
        long kb = pss_kb(pid);
        total += kb;
        // Whole megabytes, rounded down, so the parts can add up to less than the total, which is
        // summed in KB.
        parts << " " << name_of(pid) << "=" << kb / 1024 << "MB";
    }
    return {total / 1024.0, parts.str()};
}

// The condition never holds, so `run_until` runs for its full time limit.
void settle(double seconds) { run_until([] { return false; }, seconds); }

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

}  // namespace

int main(int argc, char** argv) {
    int presses = argc > 1 ? std::atoi(argv[1]) : 15;
    if (!global_shortcuts_available()) {
        std::cerr << "needs an X display (run under scripts/with-services.sh)\n";
        return 1;
    }
    // Must come before the first WebPanel is made: this is the base for the "no web view" ratio.
    auto [base_mb, base_parts] = tree_pss();

    PanelOptions o;
    o.title = "Tavrin";
    o.html = PAGE;
    o.width = 720;
    o.height = 520;
    o.raise = 80;
    WebPanel panel(o, [](const PanelMessage&) {});
    // The page is loaded before any press, so the presses time the showing of a prepared window
    // and not the start of its web process.
    if (!run_until([&] { return panel.loaded(); }, 30)) {
        std::cerr << "the page did not become ready\n";
        return 1;
    }

    // A plain window, shown the same way: what the window system alone costs.
    GtkWidget* plain = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(plain), "Plain");
    gtk_window_set_default_size(GTK_WINDOW(plain), 720, 520);
    GtkWidget* entry = gtk_entry_new();
    gtk_container_add(GTK_CONTAINER(plain), entry);
    // Only the entry is shown here. The window itself stays hidden until the shortcut's callback
    // shows it, and the entry then appears with it.
    gtk_widget_show(entry);

    // Tells the one shortcut callback what to show. The loop sets it before each press, and `none`
    // leaves the callback to record the arrival only.
    enum class Target { none, panel, plain } target = Target::none;
    HotKeys keys;
    bool fired = false;
    Clock::time_point delivered;
    keys.bind("<ctrl>+<alt>+s", [&] {
        fired = true;
        // Taken before anything is shown, so the times counted from `delivered` include the call
        // that shows the window.
        delivered = Clock::now();
        if (target == Target::panel) panel.show_key();
        if (target == Target::plain) {
            gtk_widget_show(plain);
            gtk_window_present_with_time(GTK_WINDOW(plain), GDK_CURRENT_TIME);
        }
    });

    std::vector<double> press_only, to_plain, to_panel, plain_after, panel_after;
    for (int i = 0; i < presses; ++i) {
        // Each round presses once for every target, so that load on the machine falls on all three
        // alike.
        for (Target t : {Target::none, Target::plain, Target::panel}) {
            target = t;
            fired = false;
            // The clock starts before xdotool does, and `run` waits for it to end, so all three
            // press times include its whole life.
            auto t0 = Clock::now();
            benchsupport::run({"xdotool", "key", "ctrl+alt+s"});
            bool ok = false;
            if (t == Target::none) {
                ok = run_until([&] { return fired; }, 10);
                press_only.push_back(ms_since(t0));
            } else if (t == Target::plain) {
                // Being mapped is not enough: the window must also have the focus, to match what
                // is asked of the panel below.
                ok = run_until([&] { return gtk_widget_get_mapped(plain) && gtk_window_has_toplevel_focus(GTK_WINDOW(plain)); }, 10);
                to_plain.push_back(ms_since(t0));
                plain_after.push_back(ms_since(delivered));
                gtk_widget_hide(plain);
            } else {
                ok = run_until([&] { return panel.loaded() && panel.focused(); }, 10);
                to_panel.push_back(ms_since(t0));
                panel_after.push_back(ms_since(delivered));
                // Hidden again so that the next round's press starts from a hidden window, as with
                // the plain one.
                panel.hide();
            }
            // A press that timed out keeps its time of about 10 seconds among the samples; the
            // median is little moved by a few of these.
            if (!ok) std::cerr << "press " << i << " timed out\n";
            settle(0.05);
        }
    }
    double m_press = median(press_only), m_plain = median(to_plain), m_panel = median(to_panel);
    std::cout << std::fixed << std::setprecision(1);
    std::cout << "shortcut press -> callback (reference):           " << m_press << " ms median\n";
    std::cout << "shortcut press -> plain GTK window focused (ref.): " << m_plain << " ms median\n";
    std::cout << "shortcut press -> capture window ready, focused:   " << m_panel << " ms median (target < 100 ms)\n";
    std::cout << "from the press reaching this program (the time xdotool takes to start left out):\n";
    std::cout << "  plain GTK window focused (ref.): " << median(plain_after) << " ms median\n";
    std::cout << "  capture window ready, focused:   " << median(panel_after) << " ms median, ratio to the plain window "
              << std::setprecision(2) << median(panel_after) / median(plain_after) << std::setprecision(1) << "\n";
    std::cout << "ratio panel / press: " << std::setprecision(2) << m_panel / m_press
              << ", panel / plain window: " << m_panel / m_plain << "\n";

    // Memory with 1, 2 and 4 windows on screen.
    std::cout << std::setprecision(1);
    std::cout << "process tree before any web view: " << base_mb << " MB PSS (" << base_parts << " )\n";
    // Owns the extra panels, which therefore stay alive, and in the memory figures, until the
    // program ends.
    std::vector<std::unique_ptr<WebPanel>> more;
    // The panel from the timing part was hidden after its last press; shown again, it is the first
    // of the counted windows.
    panel.show();
    double one = 0;
    for (int n : {1, 2, 4}) {
        // The 1 stands for `panel`, which is not in `more`. For n = 4 there is one extra already,
        // so the loop adds two, titled "Window 3" and "Window 4".
        while (static_cast<int>(more.size()) + 1 < n) {
            o.title = "Window " + std::to_string(more.size() + 2);
            more.push_back(std::make_unique<WebPanel>(o, [](const PanelMessage&) {}));
            WebPanel& p = *more.back();
            run_until([&] { return p.loaded(); }, 30);
            p.show();
        }
        // Lets loading and drawing die down before the memory is read.
        settle(1.5);
        auto [mb, parts] = tree_pss();
        // The list has to begin with 1: the later ratios divide by this value, which is 0 until
        // then.
        if (n == 1) one = mb;
        std::cout << n << " window(s): " << mb << " MB PSS (" << parts << " ); ratio to one window "
                  << std::setprecision(2) << mb / one << ", to no web view " << mb / base_mb << std::setprecision(1)
                  << "\n";
    }
    // GTK itself holds a top-level window, so it must be destroyed explicitly; the entry inside
    // goes with it.
    gtk_widget_destroy(plain);
    return 0;
}
