#pragma once
// What the system tells about another program's process: its arguments, its name, its working
// folder and the files it holds open. Used to learn which document a viewer shows and which
// profile a browser runs in. Every query fails soft: a process that is gone, belongs to another
// user or cannot be read gives an empty answer.

#include <string>
#include <vector>

namespace vorn {

// The command-line arguments of a process (argv[0] first); empty when unreadable.
std::vector<std::string> process_arguments(long pid);

// The short name of a process's executable (at most 15 bytes on Linux); empty when unreadable.
std::string process_name(long pid);

// The file name of the program a process runs (its executable, links followed); empty when unreadable.
std::string process_program(long pid);

// The working folder of a process; empty when unreadable.
std::string process_working_folder(long pid);

// The paths of the regular files a process holds open, in descriptor order, each once.
std::vector<std::string> process_open_files(long pid);

}  // namespace vorn
