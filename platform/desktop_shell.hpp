#pragma once
// The desktop shell around the application: one running instance per learner, the status item
// with its label and menu, notifications, and opening files for the learner.

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vorn::platform {

// One entry of the status item's menu: an item with an action, a separator, or a submenu.
struct MenuEntry {
    std::string title;
    std::function<void()> action;     // absent for separators and submenus
    std::vector<MenuEntry> submenu;   // non-empty: this entry is a submenu
    bool separator = false;
    std::string id;                   // optional key for set_item_title
};

class StatusItem {
public:
    // An icon in the desktop's status area (StatusNotifier, else an XEmbed tray icon, else
    // nothing visible: the application keeps running with its shortcuts).
    StatusItem(std::string app_name, std::string icon_path);
    ~StatusItem();
    void set_title(const std::string& label);
    std::string title() const;
    void set_menu(std::vector<MenuEntry> entries);
    // Changes the title of the item with this id in place.
    void set_item_title(const std::string& id, const std::string& title);
    // The titles as they stand, for checks ("---" for separators, submenu items indented by two
    // blanks).
    std::vector<std::string> menu_titles() const;
    // Whether a StatusNotifier host shows the item (the desktop's tray otherwise, if any, shows a
    // plain icon without the label). Without either, a second start of the program opens the menu.
    bool in_status_area() const;
    // Opens the menu at the pointer (a second start of the program does this without a tray).
    void popup_menu();
    // Runs the action of the item with this title, as a click would (self-checks).
    bool activate(const std::string& title);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Posts a notification (application "Tavrin", no sound). When no notification service answers,
// prints "[notify] {title} {subtitle} {message} ({kind})" on standard output; never fails.
void notify(const std::string& title, const std::string& subtitle, const std::string& message);

// Opens a file or folder with the desktop's default application (xdg-open).
void open_path(const std::string& path);
// Shows a file selected in the file manager (FileManager1 ShowItems), else opens its folder.
void reveal_path(const std::string& path);
// The desktop's file chooser; the chosen path, or empty when cancelled. Main loop only.
std::string choose_file(const std::string& title, const std::string& filter_name,
                        const std::vector<std::string>& patterns);

// One running instance per learner. `run` returns the exit status. A second start hands its
// switches (argv after the program name) to the first instance's `on_command` and exits.
class Application {
public:
    // `program_name` is the name the desktop knows the program by (its desktop entry's base name:
    // the window class on X11, the app id on Wayland); empty: the base name of argv[0].
    // A later start need not be an Application: platform/instance.hpp hands switches over without
    // the toolkit.
    Application(std::string id, int argc, char** argv, std::string program_name = {});
    ~Application();
    // `on_start` runs once in the first instance, on the main loop; `on_command` gets the
    // switches of every later start (e.g. {"--capture-region"}, or {} for a plain start).
    int run(std::function<void()> on_start,
            std::function<void(const std::vector<std::string>&)> on_command);
    void quit();
    // The desktop's activation token that the latest later start handed over with its switches
    // (empty when it gave none); the next window that takes the keyboard uses it.
    std::string last_activation_token() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vorn::platform
