/*
 * Wraps POSIX file calls so that failures surface as vorn::Error with the path in the message.
 * Replacement writes a temporary file and renames it, while appending takes a lock and adds one
 * record at the end; both create parent folders first and send their bytes through write_all. That
 * helper closes the descriptor itself when it fails, so its callers must not close it again.
 */
#include "vorn/fsutil.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vorn/error.hpp"

namespace fs = std::filesystem;

namespace vorn {

namespace {

// Takes the error number as an argument because cleanup calls made before throwing may overwrite
// errno.
[[noreturn]] void throw_os(const std::string& what, const fs::path& path, int err) {
    std::string kind = err == ENOENT ? "FileNotFoundError" : err == EACCES ? "PermissionError" : "OSError";
    throw Error(kind, what + " " + path.string() + ": " + std::strerror(err));
}

void write_all(int fd, std::string_view data, const fs::path& path) {
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        // write may take fewer bytes than offered, so the loop moves on by what was accepted; an
        // interrupted call is simply repeated.
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            throw_os("cannot write", path, err);
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

void ensure_parent(const fs::path& path) {
    if (path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) throw Error("OSError", "cannot create folder " + path.parent_path().string() + ": " + ec.message());
    }
}

}  // namespace

std::string read_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw_os("cannot read", path, errno);
    std::string out;
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            throw_os("cannot read", path, err);
        }
        // Zero bytes mark the end of the file; a short read does not, so reading goes on until
        // then.
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

void write_file_atomic(const fs::path& path, std::string_view data) {
    ensure_parent(path);
    // Placed beside the target so that the rename stays within one filesystem.
    std::string tmpl = path.string() + ".tmp-XXXXXX";
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) throw_os("cannot write", path, errno);
    // mkstemp creates 0600; give the file the usual permissions of a user's data file.
    mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    try {
        write_all(fd, data, path);
    } catch (...) {
        ::unlink(tmpl.c_str());
        throw;
    }
    // The data must reach the disk before the rename, or a crash could leave the new name on
    // incomplete content.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        int err = errno;
        ::unlink(tmpl.c_str());
        throw_os("cannot write", path, err);
    }
    if (::rename(tmpl.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmpl.c_str());
        throw_os("cannot replace", path, err);
    }
}

void append_line(const fs::path& path, std::string_view line) {
    ensure_parent(path);
    // Opened for reading too, because the last byte is looked at below.
    int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) throw_os("cannot append to", path, errno);
    // Another appender's write can be seen half done (the size grows page by page), which would
    // make its line look torn; holding the lock from the look at the last byte to the end of our
    // write keeps appenders (threads or processes) from meeting there. Released by close.
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    std::string record;
    record.reserve(line.size() + 2);
    struct stat st {};
    // An empty file has no last byte and needs no leading line feed.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        char last = '\n';
        if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') record += '\n';
    }
    // Separator, text and line feed are joined first so they go out together: after a torn "abc",
    // appending "x" hands over "\nx\n".
    record.append(line);
    record += '\n';
    write_all(fd, record, path);
    if (::close(fd) != 0) throw_os("cannot append to", path, errno);
}

fs::path make_private_temp_dir(std::string_view prefix) {
    // mkdtemp replaces the six X characters in place, so the same string then holds the folder's
    // real name.
    std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw_os("cannot create temporary folder", tmpl, errno);
    return tmpl;
}

std::string env_or_empty(const char* name) {
    // getenv returns null for an unset variable, which a std::string cannot be built from. A
    // variable set to nothing looks the same to the caller.
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

}  // namespace vorn
