#pragma once
// Where the learner's data lives: the application folder and the home folder it defaults under.

#include <filesystem>

namespace vorn {

// The application folder: $ANKIVORN_HOME when that variable is set and not empty (taken as given),
// otherwise $XDG_DATA_HOME/AnkiVorn, by default ~/.local/share/AnkiVorn. Re-read on every call
// (tests point it elsewhere); nothing is created.
std::filesystem::path APP_DIR();

// $HOME when set and not empty, else the account's home folder from the password database, else ".".
std::filesystem::path home_dir();

}  // namespace vorn
