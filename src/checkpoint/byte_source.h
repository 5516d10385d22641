// Sequential readers over the bytes of a pickle: a memory block (a zip record)
// or a region of an open file (the pickles at the head of a legacy file).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "zip/input_file.h"

namespace timbre::checkpoint {

class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual uint64_t position() const = 0;
    virtual uint64_t remaining() const = 0;
    // Reads exactly `count` bytes; the caller has checked remaining().
    virtual void read(uint8_t* out, size_t count) = 0;
};

class MemorySource final : public ByteSource {
public:
    MemorySource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint64_t position() const override { return position_; }
    uint64_t remaining() const override { return size_ - position_; }
    void read(uint8_t* out, size_t count) override;

private:
    const uint8_t* data_;
    size_t size_;
    size_t position_ = 0;
};

// Reads [start, end) of an open file through a small buffer.
class FileSource final : public ByteSource {
public:
    FileSource(const zip::InputFile& file, uint64_t start, uint64_t end);
    uint64_t position() const override { return position_; }
    uint64_t remaining() const override { return end_ - position_; }
    void read(uint8_t* out, size_t count) override;

private:
    const zip::InputFile& file_;
    uint64_t position_;
    uint64_t end_;
    std::vector<uint8_t> buffer_;
    uint64_t buffer_start_ = 0;
};

} // namespace timbre::checkpoint
