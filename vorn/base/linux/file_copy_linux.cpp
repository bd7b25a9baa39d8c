// Whole-file copies on Linux: FICLONE, then copy_file_range (one file system), then sendfile (any
// two), then read and write.

#include "vorn/base/file_copy.hpp"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace vorn {
namespace {

bool copy_by_reading(int from, int to) {
    std::vector<char> buffer(1 << 20);
    for (;;) {
        ssize_t got = ::read(from, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) return true;
        for (ssize_t done = 0; done < got;) {
            ssize_t put = ::write(to, buffer.data() + done, static_cast<size_t>(got - done));
            if (put < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            done += put;
        }
    }
}

}  // namespace

bool copy_file_contents(int from, int to) {
    if (::ioctl(to, FICLONE, from) == 0) return true;
    // Inside the kernel, in large steps; other file systems, old kernels and special files fall back.
    bool copied_any = false;
    for (;;) {
        ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
        if (n > 0) {
            copied_any = true;
            continue;
        }
        if (n == 0) return true;
        if (errno == EINTR) continue;
        if (copied_any || (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EBADF))
            return false;
        break;
    }
    // Between file systems (a copy into a memory-backed runtime folder): still inside the kernel.
    copied_any = false;
    for (;;) {
        ssize_t n = ::sendfile(to, from, nullptr, 1 << 30);
        if (n > 0) {
            copied_any = true;
            continue;
        }
        if (n == 0) return true;
        if (errno == EINTR) continue;
        if (copied_any || (errno != EINVAL && errno != ENOSYS)) return false;
        break;
    }
    return copy_by_reading(from, to);
}

}  // namespace vorn
