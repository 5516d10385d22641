#include "safetensors/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/status.h"

namespace timbre::safetensors {
namespace {

// Closes the descriptor when the mapping is made or refused: the mapping needs none.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

} // namespace

std::shared_ptr<MappedFile> MappedFile::open(const std::string& path) {
    Descriptor file;
    do {
        file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (file.fd < 0 && errno == EINTR);
    if (file.fd < 0) {
        fail(TIMBRE_ERROR_IO, "%s: cannot open: %s", path.c_str(), std::strerror(errno));
    }
    struct stat status {};
    if (::fstat(file.fd, &status) != 0) {
        fail(TIMBRE_ERROR_IO, "%s: cannot read its size: %s", path.c_str(), std::strerror(errno));
    }
    if (S_ISDIR(status.st_mode)) {
        fail(TIMBRE_ERROR_IO, "%s: is a folder, not a file", path.c_str());
    }
    if (!S_ISREG(status.st_mode)) {
        fail(TIMBRE_ERROR_IO, "%s: not a regular file", path.c_str());
    }
    std::shared_ptr<MappedFile> mapped(new MappedFile());
    mapped->path_ = path;
    mapped->size_ = static_cast<uint64_t>(status.st_size);
    if (mapped->size_ == 0) {
        return mapped; // nothing to map
    }
    void* address =
        ::mmap(nullptr, static_cast<std::size_t>(mapped->size_), PROT_READ | PROT_WRITE, MAP_PRIVATE, file.fd, 0);
    if (address == MAP_FAILED) {
        fail(TIMBRE_ERROR_IO, "%s: cannot map its %llu bytes: %s", path.c_str(),
             static_cast<unsigned long long>(mapped->size_), std::strerror(errno));
    }
    mapped->data_ = static_cast<uint8_t*>(address);
    return mapped;
}

MappedFile::~MappedFile() {
    if (data_ != nullptr) {
        ::munmap(data_, static_cast<std::size_t>(size_));
    }
}

} // namespace timbre::safetensors
