/*
 * Hands out bytes strictly in order, from memory or from a file range that is refilled in blocks.
 * Asking for more than remaining() is a caller's mistake and throws std::logic_error before
 * anything is copied.
 */
#include "checkpoint/byte_source.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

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

FileSource::FileSource(const zip::InputFile& file, uint64_t start, uint64_t end)
    : file_(file), position_(start), end_(end), buffer_start_(start) {}

void FileSource::read(uint8_t* out, size_t count) {
    if (count > remaining()) {
        throw std::logic_error("FileSource read past its end");
    }
    // With a full block left, a 100 KiB read takes 64 KiB, refills, then takes the other 36 KiB.
    while (count > 0) {
        const bool buffered = position_ >= buffer_start_ && position_ < buffer_start_ + buffer_.size();
        if (!buffered) {
            const uint64_t fill = std::min<uint64_t>(kFileBufferBytes, end_ - position_);
            buffer_.resize(fill);
            buffer_start_ = position_;
            try {
                file_.read(position_, buffer_.data(), fill);
            } catch (...) {
                // buffer_start_ has already moved, so keeping these bytes would make a retry take
                // them for file content.
                buffer_.clear();
                throw;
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

} // namespace timbre::checkpoint
