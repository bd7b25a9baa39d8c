#include "vorn/base/fsutil.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vorn/base/error.hpp"

namespace fs = std::filesystem;

namespace vorn {

namespace {

[[noreturn]] void throw_os(const std::string& what, const fs::path& path, int err) {
    std::string kind = err == ENOENT ? "FileNotFoundError" : err == EACCES ? "PermissionError" : "OSError";
    throw Error(kind, what + " " + path.string() + ": " + os_error_text(err));
}

// Writes all of `data`; returns 0, or the error number of the write that failed.
int write_all(int fd, std::string_view data) {
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return ENOSPC;  // a write that makes no progress: the device takes nothing more
        p += n;
        left -= static_cast<size_t>(n);
    }
    return 0;
}

void ensure_parent(const fs::path& path) {
    if (path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) throw Error("OSError", "cannot create folder " + path.parent_path().string() + ": " + os_error_text(ec.value()));
    }
}

}  // namespace

bool is_no_space(int err) { return err == ENOSPC || err == EDQUOT || err == EFBIG; }

std::string os_error_text(int err) {
    if (err == ENOSPC) return "No space left on device";
    if (err == EDQUOT) return "No space left on device (disk quota exceeded)";
    if (err == EFBIG) return "No space left on device (file size limit reached)";
    return std::strerror(err);
}

std::string read_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw_os("cannot read", path, errno);
    // Read straight into a buffer of the file's size (a large file is read without copies), then
    // on to the end, for a file that grows meanwhile or reports no size.
    struct stat st {};
    size_t expected = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<size_t>(st.st_size) : 0;
    std::string out;
    out.resize(expected + 1);
    size_t have = 0;
    for (;;) {
        if (have == out.size()) out.resize(out.size() * 2);
        ssize_t n = ::read(fd, out.data() + have, out.size() - have);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            throw_os("cannot read", path, err);
        }
        if (n == 0) break;
        have += static_cast<size_t>(n);
    }
    ::close(fd);
    out.resize(have);
    return out;
}

void write_file_atomic(const fs::path& path, std::string_view data) {
    ensure_parent(path);
    std::string tmpl = path.string() + ".tmp-XXXXXX";
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) throw_os("cannot write", path, errno);
    // mkstemp creates 0600; give the file the usual permissions of a user's data file.
    mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    int err = write_all(fd, data);
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) {
        ::unlink(tmpl.c_str());
        throw_os("cannot write", path, err);
    }
    if (::rename(tmpl.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmpl.c_str());
        throw_os("cannot replace", path, err);
    }
}

void copy_file_bytes(const fs::path& src, const fs::path& dst) {
    int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw_os("cannot copy", src, errno);
    int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0) {
        int err = errno;
        ::close(in);
        throw_os("cannot copy", src, err);
    }
    int err = 0;
    char buf[1 << 16];
    while (err == 0) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) err = errno;
        if (n <= 0) break;
        err = write_all(out, std::string_view(buf, static_cast<size_t>(n)));
    }
    if (err == 0 && ::fsync(out) != 0) err = errno;
    if (::close(out) != 0 && err == 0) err = errno;
    ::close(in);
    if (err != 0) throw_os("cannot copy", src, err);
}

void append_line(const fs::path& path, std::string_view line) {
    ensure_parent(path);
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
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        throw_os("cannot append to", path, err);
    }
    if (st.st_size > 0) {
        char last = '\n';
        if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') record += '\n';
    }
    record.append(line);
    record += '\n';
    if (int err = write_all(fd, record); err != 0) {
        // A part of the record may be on disk: cut it off, so the next append does not start after
        // a fragment. Still under the lock, so no other appender's line is touched.
        while (::ftruncate(fd, st.st_size) != 0 && errno == EINTR) {
        }
        ::close(fd);
        throw_os("cannot append to", path, err);
    }
    if (::close(fd) != 0) throw_os("cannot append to", path, errno);
}

fs::path make_private_temp_dir(std::string_view prefix) {
    std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw_os("cannot create temporary folder", tmpl, errno);
    return tmpl;
}

std::string env_or_empty(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

}  // namespace vorn
