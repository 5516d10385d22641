/*
 * Gives readers a descriptor they can seek in and size, whatever the input is. open_seekable
 * returns a regular file or folder opened by path as it is, and passes anything else to
 * copy_stream, which drains it into an anonymous memory file. copy_stream takes over the
 * descriptor it is given and closes it on success and on failure, so the caller owns only the one
 * returned.
 */
#include "base/stream_copy.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/descriptor_name.h"
#include "base/file_kind.h"
#include "base/status.h"

namespace timbre {
namespace {

// The caller's errno arrives as an argument, taken before the closes here can change it.
[[noreturn]] void fail_read(const std::string& name, const char* what, int error_number, int close_first,
                            int close_too = -1) {
    ::close(close_first);
    if (close_too >= 0) {
        ::close(close_too);
    }
    fail(TIMBRE_ERROR_IO, "Cannot read %s: %s%s", name.c_str(), what, std::strerror(error_number));
}

// Everything `fd` holds from where it stands, in a new anonymous file.
int copy_stream(int fd, const std::string& name, const char* kind) {
    const int copy = ::memfd_create("timbre-stream", MFD_CLOEXEC);
    if (copy < 0) {
        fail_read(name, "no memory file to hold the stream: ", errno, fd);
    }
    std::vector<char> block(1 << 16);
    int64_t total = 0;
    for (;;) {
        const ssize_t got = ::read(fd, block.data(), block.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            fail_read(name, "", errno, fd, copy);
        }
        if (got == 0) {
            break;
        }
        total += got;
        // Checked before the block is written, so the copy never grows past the limit; a stream of
        // exactly 512 MiB still passes.
        if (total > kMaxStreamBytes) {
            ::close(fd);
            ::close(copy);
            fail(TIMBRE_ERROR_IO, "Cannot read %s: it is a stream (%s) of more than %lld MiB, the most read of a stream",
                 name.c_str(), kind, static_cast<long long>(kMaxStreamBytes >> 20));
        }
        for (ssize_t written = 0; written < got;) {
            const ssize_t put = ::write(copy, block.data() + written, static_cast<size_t>(got - written));
            if (put < 0 && errno == EINTR) {
                continue;
            }
            // A write of 0 sets no errno, so ENOSPC is reported for it.
            if (put <= 0) {
                fail_read(name, "no room in memory for the stream: ", put < 0 ? errno : ENOSPC, fd, copy);
            }
            written += put;
        }
    }
    ::close(fd);
    ::lseek(copy, 0, SEEK_SET);
    return copy;
}

} // namespace

int open_seekable(const std::string& path) {
    const int named = descriptor_named(path);
    // The duplicate can be closed without closing the process's own descriptor, but both share one
    // offset, so copying also moves the original forward.
    const int fd = named >= 0 ? ::fcntl(named, F_DUPFD_CLOEXEC, 0) : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fail(TIMBRE_ERROR_IO, "Cannot open %s: %s", path.c_str(), std::strerror(errno));
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        fail_read(path, "", errno, fd);
    }
    // A descriptor name is copied even for a regular file, since its offset may stand past the
    // beginning.
    if (named < 0 && (S_ISREG(status.st_mode) || S_ISDIR(status.st_mode))) {
        return fd;
    }
    return copy_stream(fd, path, S_ISREG(status.st_mode) ? "an open file" : file_kind(status.st_mode));
}

} // namespace timbre
