#include "base/output_file.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace timbre {
namespace {

std::runtime_error write_error(const std::string& path, int error_number) {
    return std::runtime_error("cannot write " + path + ": " + std::strerror(error_number != 0 ? error_number : EIO));
}

// A new file of a name no other writer uses; its name goes to `created`.
int create_beside(const std::string& path, std::string& created) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 1000; ++attempt) {
        std::string candidate =
            path + ".partial-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
        int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) {
            created = candidate;
            return fd;
        }
    }
    errno = EEXIST;
    return -1;
}

} // namespace

void write_output_file(const std::string& path, const std::function<bool(std::FILE*)>& produce) {
    struct stat existing {};
    if (::stat(path.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
        throw std::runtime_error("cannot write " + path + ": not a regular file");
    }
    std::string temporary;
    int fd = create_beside(path, temporary);
    if (fd < 0) {
        throw write_error(path, errno);
    }
    std::FILE* file = ::fdopen(fd, "wb");
    if (file == nullptr) {
        int saved = errno;
        ::close(fd);
        ::unlink(temporary.c_str());
        throw write_error(path, saved);
    }
    bool written = false;
    try {
        written = produce(file);
    } catch (...) {
        std::fclose(file);
        ::unlink(temporary.c_str());
        throw;
    }
    int saved = errno;
    written = std::fclose(file) == 0 && written;
    if (!written || std::rename(temporary.c_str(), path.c_str()) != 0) {
        saved = written ? errno : saved;
        ::unlink(temporary.c_str());
        throw write_error(path, saved);
    }
}

} // namespace timbre
