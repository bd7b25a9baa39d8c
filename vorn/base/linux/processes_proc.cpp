// Processes through /proc.

#include "vorn/base/processes.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace fs = std::filesystem;

namespace vorn {
namespace {

// Looks up what the kernel publishes about one process: its arguments, short name, program,
// working folder and open regular files. The public functions refuse a zero or negative pid and
// build on two helpers, one reading a /proc file whole and one resolving a /proc link. Both
// helpers turn failure into an empty string, so a process that has ended or may not be inspected
// gives an empty result instead of an error. Nothing is kept between calls, so two calls for one
// pid may see it at different moments.
fs::path proc_entry(long pid, const char* name) { return fs::path("/proc") / std::to_string(pid) / name; }

std::string read_proc_file(long pid, const char* name) {
    std::ifstream in(proc_entry(pid, name), std::ios::binary);
    if (!in) return {};
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string read_link(const fs::path& link) {
    std::error_code ec;
    fs::path target = fs::read_symlink(link, ec);
    return ec ? std::string() : target.string();
}

}  // namespace

std::vector<std::string> process_arguments(long pid) {
    std::vector<std::string> args;
    if (pid <= 0) return args;
    std::string raw = read_proc_file(pid, "cmdline");
    size_t start = 0;
    // Each argument ends with a NUL: "a\0\0b\0" gives "a", "" and "b", and the last NUL adds no
    // fourth, empty argument.
    while (start < raw.size()) {
        size_t end = raw.find('\0', start);
        if (end == std::string::npos) end = raw.size();
        args.push_back(raw.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

std::string process_name(long pid) {
    if (pid <= 0) return {};
    std::string comm = read_proc_file(pid, "comm");
    while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\0')) comm.pop_back();
    return comm;
}

std::string process_program(long pid) {
    if (pid <= 0) return {};
    std::string exe = read_link(proc_entry(pid, "exe"));
    // A program replaced on disk while it runs reads "/path (deleted)".
    const std::string deleted = " (deleted)";
    if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
        exe.resize(exe.size() - deleted.size());
    return exe.empty() ? std::string() : fs::path(exe).filename().string();
}

std::string process_working_folder(long pid) {
    if (pid <= 0) return {};
    return read_link(proc_entry(pid, "cwd"));
}

std::vector<std::string> process_open_files(long pid) {
    std::vector<std::string> files;
    if (pid <= 0) return files;
    std::set<std::string> seen;
    std::vector<std::pair<long, std::string>> numbered;
    std::error_code ec;
    for (fs::directory_iterator it(proc_entry(pid, "fd"), ec), end; !ec && it != end; it.increment(ec)) {
        std::string target = read_link(it->path());
        // Pipes, sockets and anonymous objects read "pipe:[…]", "anon_inode:…"; files are absolute.
        if (target.empty() || target.front() != '/') continue;
        // stat follows the descriptor's link to the open file itself, so the type is right even
        // when the path no longer names that file.
        struct stat st {};
        if (::stat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        long fd = std::strtol(it->path().filename().c_str(), nullptr, 10);
        numbered.emplace_back(fd, std::move(target));
    }
    // Numeric order puts descriptor 3 before 10; a file open twice keeps the place of its lowest
    // descriptor.
    std::sort(numbered.begin(), numbered.end());
    for (auto& [fd, path] : numbered)
        if (seen.insert(path).second) files.push_back(std::move(path));
    return files;
}

}  // namespace vorn
