#include "vorn/base/leftovers.hpp"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace vorn {

namespace {

bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Reads up to `n` bytes at `offset`; fewer when the file is shorter or unreadable.
std::string read_at(int fd, off_t offset, size_t n) {
    std::string out(n, '\0');
    ssize_t got = ::pread(fd, out.data(), n, offset);
    out.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return out;
}

}  // namespace

FolderHold::FolderHold(const fs::path& dir, const std::function<void()>& sweep) {
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return;
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
        sweep();
        // From sole holder to one of many; nothing of ours is in the folder yet should another
        // writer sweep in between.
        while (::flock(fd_, LOCK_SH) != 0 && errno == EINTR) {
        }
        return;
    }
    while (::flock(fd_, LOCK_SH) != 0 && errno == EINTR) {
    }
}

FolderHold::~FolderHold() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the hold
}

std::size_t remove_leftovers(const fs::path& dir, const std::function<bool(const fs::path&)>& is_leftover) {
    std::size_t removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code e2;
        if (it->symlink_status(e2).type() != fs::file_type::regular || e2) continue;
        if (!is_leftover(it->path())) continue;
        if (fs::remove(it->path(), e2)) ++removed;
    }
    return removed;
}

bool is_temp_name(std::string_view name, std::string_view prefix) {
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
    for (char c : name.substr(prefix.size()))
        if (!is_alnum(c)) return false;
    return true;
}

bool is_partial_zip(const fs::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    struct stat st {};
    bool partial = false;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        if (st.st_size == 0) {
            partial = true;
        } else if (read_at(fd, 0, 4) == std::string("PK\x03\x04", 4)) {
            // A finished archive ends with its end-of-central-directory record (22 bytes, no comment).
            partial = st.st_size < 22 || read_at(fd, st.st_size - 22, 4) != std::string("PK\x05\x06", 4);
        }
    }
    ::close(fd);
    return partial;
}

}  // namespace vorn
