#include "safetensors/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "base/status.h"

namespace timbre::safetensors {
namespace {

// The range's whole pages: the first page boundary at or after `begin` to
// the last at or before `end` (outward with `outward`), inside the mapping.
std::pair<uint8_t*, std::size_t> pages(uint8_t* data, uint64_t size, uint64_t offset, uint64_t count, bool outward) {
    static const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    const uintptr_t base = reinterpret_cast<uintptr_t>(data);
    const uint64_t end_offset = std::min(size, offset + count);
    uintptr_t begin = base + std::min(offset, end_offset);
    uintptr_t end = base + end_offset;
    begin = outward ? begin / page * page : (begin + page - 1) / page * page;
    end = outward ? (end + page - 1) / page * page : end / page * page;
    if (end <= begin) {
        return {nullptr, 0};
    }
    return {reinterpret_cast<uint8_t*>(begin), static_cast<std::size_t>(end - begin)};
}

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

void MappedFile::populate(uint64_t offset, uint64_t count) const {
    // The mapping starts on a page, so rounding outward stays inside its pages.
    const auto [begin, bytes] = pages(data_, size_, offset, count, /*outward=*/true);
    if (bytes > 0) {
        ::madvise(begin, bytes, MADV_POPULATE_READ); // a hint: refused, the pages fault in when read
    }
}

void MappedFile::release(uint64_t offset, uint64_t count) const {
    const auto [begin, bytes] = pages(data_, size_, offset, count, /*outward=*/false);
    if (bytes > 0) {
        ::madvise(begin, bytes, MADV_DONTNEED); // cannot fail on a range of the mapping
    }
}

MappedFile::~MappedFile() {
    if (data_ != nullptr) {
        ::munmap(data_, static_cast<std::size_t>(size_));
    }
}

} // namespace timbre::safetensors
