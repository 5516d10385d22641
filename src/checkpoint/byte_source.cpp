#include "checkpoint/byte_source.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <unistd.h>

namespace timbre::checkpoint {

namespace {
constexpr size_t kFileBufferBytes = 64 * 1024;
}

void MemorySource::read(uint8_t* out, size_t count) {
    if (count > remaining()) {
        throw std::logic_error("MemorySource read past its end");
    }
    if (count > 0) {
        std::memcpy(out, data_ + position_, count);
    }
    position_ += count;
}

FileSource::FileSource(int fd, uint64_t start, uint64_t end)
    : fd_(fd), position_(start), end_(end), buffer_start_(start) {}

void FileSource::read(uint8_t* out, size_t count) {
    if (count > remaining()) {
        throw std::logic_error("FileSource read past its end");
    }
    while (count > 0) {
        const bool buffered = position_ >= buffer_start_ && position_ < buffer_start_ + buffer_.size();
        if (!buffered) {
            const uint64_t fill = std::min<uint64_t>(kFileBufferBytes, end_ - position_);
            buffer_.resize(fill);
            buffer_start_ = position_;
            if (!read_fully_at(fd_, position_, buffer_.data(), fill)) {
                buffer_.clear();
                throw std::runtime_error(std::string("read error: ") + std::strerror(errno));
            }
        }
        const size_t at = position_ - buffer_start_;
        const size_t take = std::min(count, buffer_.size() - at);
        std::memcpy(out, buffer_.data() + at, take);
        out += take;
        count -= take;
        position_ += take;
    }
}

bool read_fully_at(int fd, uint64_t offset, uint8_t* out, size_t count) {
    while (count > 0) {
        const ssize_t got = ::pread(fd, out, count, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            if (got == 0) {
                errno = EIO;
            }
            return false;
        }
        out += got;
        offset += static_cast<uint64_t>(got);
        count -= static_cast<size_t>(got);
    }
    return true;
}

} // namespace timbre::checkpoint
