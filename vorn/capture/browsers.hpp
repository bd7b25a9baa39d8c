#pragma once
// Web browsers as the capture context sees them: which browser a window belongs to, the page title
// inside its window title, and the profile folders whose history can name the page's address.
//
// Two families are known. Firefox (also its ESR, Developer and Nightly editions, and its Flatpak and
// snap installs) keeps its profiles under ~/.mozilla/firefox, listed in profiles.ini. The Chromium
// family (Chromium, Google Chrome, Brave, Microsoft Edge, Vivaldi) keeps one folder of user data per
// browser, with a profile folder ("Default", "Profile 1" …) per person, listed in "Local State".
// Profiles are only located here; reading them is history.hpp's part.

#include <filesystem>
#include <string>
#include <vector>

#include "vorn/base/desktop_context.hpp"

namespace vorn::browsers {

enum class Family { none, firefox, chromium };

struct Browser {
    Family family = Family::none;
    // The Chromium-family member ("chromium", "google-chrome", "brave", "microsoft-edge",
    // "vivaldi"), or "firefox".
    std::string brand;
};

// The browser a window belongs to, from its window class, its instance name or its process's
// name; Family::none for any other program.
Browser browser_of(const ActiveWindow& window);

// The page a browser window's title shows.
struct TitledPage {
    std::string title;         // the page's title: the browser's suffix and a leading count of unread items removed
    std::string profile_name;  // the person's name a Chromium-family title ends with, when it shows one
    bool is_private = false;   // a private (incognito, guest) window: its page is not looked up
};

// Splits a browser window's title: "(3) Inbox — Mozilla Firefox" gives the page "Inbox"; "Notes -
// Google Chrome - Work" gives "Notes" for the person "Work". A title that is only the browser's
// name gives an empty page title.
TitledPage titled_page(const std::string& window_title, const Browser& browser);

// A page title without a leading count of unread items (up to three digits, or "99+"): "(3) Inbox"
// gives "Inbox"; "(2021) A film" stays whole.
std::string without_count(const std::string& title);

// A profile folder to look in; `exact` when the running browser is known to use it.
struct Profile {
    std::filesystem::path dir;
    bool exact = false;
};

// The profiles whose history may name the page of the window of process `pid`, likeliest first:
// the profiles the process holds open (its history database) or names on its command line, those
// whose lock names the process, else the defaults of every known install (for Firefox, the
// profiles.ini defaults; for the Chromium family, the profiles "Local State" lists as open, the
// one a title's person name picks, else "Default"). `home` stands for the learner's home folder and
// `config_home` for $XDG_CONFIG_HOME (empty: `home`/.config). At most `limit` profiles.
std::vector<Profile> profiles_for(const Browser& browser, long pid, const std::string& profile_name,
                                  const std::filesystem::path& home, const std::filesystem::path& config_home,
                                  size_t limit = 4);

// The folders of user data of the Firefox installs (~/.mozilla/firefox and the Flatpak and snap
// forms) and of a Chromium-family brand (for instance ~/.config/google-chrome), existing or not.
std::vector<std::filesystem::path> firefox_roots(const std::filesystem::path& home);
std::vector<std::filesystem::path> chromium_roots(const std::string& brand, const std::filesystem::path& home,
                                                  const std::filesystem::path& config_home);

}  // namespace vorn::browsers
