/*
 * Opens a path, makes sure that the descriptor is a regular file, and serves reads at explicit
 * offsets from it. The constructor either leaves an open descriptor and the size at that moment,
 * or throws. Both read overloads end in the same pread loop, which delivers the full count or
 * throws.
 */
#include "zip/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/file_kind.h"
#include "base/status.h"

namespace timbre::zip {

InputFile::InputFile(const std::string& path) : path_(path) {
    // A socket does not open at all, and a FIFO opened without O_NONBLOCK
    // waits for a writer that may never come: both are named for what they are.
    struct stat named {};
    // A failed stat is passed over, as open reports the reason; a folder is let through to get its
    // own message below.
    if (::stat(path.c_str(), &named) == 0 && !S_ISREG(named.st_mode) && !S_ISDIR(named.st_mode)) {
        fail(TIMBRE_ERROR_IO, "%s: not a regular file: it is %s", path.c_str(), file_kind(named.st_mode));
    }
    do {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) {
        fail(TIMBRE_ERROR_IO, "%s: cannot open: %s", path.c_str(), std::strerror(errno));
    }
    struct stat status {};
    // The path may name something else by now, so the descriptor itself is checked. If fstat
    // fails, the zeroed st_mode is no folder and the !stated branch reports it.
    const bool stated = ::fstat(fd_, &status) == 0;
    if (!stated || !S_ISREG(status.st_mode)) {
        // Saved before close can overwrite errno. The close is by hand because a throwing
        // constructor runs no destructor.
        const int error = stated ? 0 : errno; // errno tells only of a failed fstat
        ::close(fd_);
        if (S_ISDIR(status.st_mode)) {
            fail(TIMBRE_ERROR_IO, "%s: is a folder, not a file", path.c_str());
        }
        if (!stated) {
            fail(TIMBRE_ERROR_IO, "%s: not a regular file: %s", path.c_str(), std::strerror(error));
        }
        fail(TIMBRE_ERROR_IO, "%s: not a regular file: it is %s", path.c_str(), file_kind(status.st_mode));
    }
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    size_ = static_cast<uint64_t>(status.st_size);
}

InputFile::~InputFile() { ::close(fd_); }

void InputFile::read(uint64_t offset, uint8_t* out, std::size_t count) const {
    while (count > 0) {
        // pread may return less than asked: 60 of 100 bytes leaves 40 to read at offset + 60.
        const ssize_t got = ::pread(fd_, out, count, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            fail(TIMBRE_ERROR_IO, "%s: read error at byte %llu: %s", path_.c_str(),
                 static_cast<unsigned long long>(offset), std::strerror(errno));
        }
        if (got == 0) {
            fail(TIMBRE_ERROR_IO, "%s: the file ends at byte %llu, shorter than the %llu bytes it had when opened",
                 path_.c_str(), static_cast<unsigned long long>(offset), static_cast<unsigned long long>(size_));
        }
        out += got;
        offset += static_cast<uint64_t>(got);
        count -= static_cast<std::size_t>(got);
    }
}

std::vector<uint8_t> InputFile::read(uint64_t offset, std::size_t count) const {
    std::vector<uint8_t> bytes(count);
    read(offset, bytes.data(), count);
    return bytes;
}

} // namespace timbre::zip
