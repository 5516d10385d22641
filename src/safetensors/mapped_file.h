// A whole file mapped into memory, private to this process: reading it costs
// only the pages touched, and writing to a page gives this process its own
// copy of it, leaving the file as it is.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace timbre::safetensors {

class MappedFile {
public:
    // Maps `path`. Throws TIMBRE_ERROR_IO when it cannot be opened, is no
    // regular file, or cannot be mapped.
    static std::shared_ptr<MappedFile> open(const std::string& path);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    const std::string& path() const { return path_; }
    uint64_t size() const { return size_; }
    // The bytes; an empty file has none.
    uint8_t* data() const { return data_; }
    std::string_view bytes() const { return {reinterpret_cast<const char*>(data_), static_cast<std::size_t>(size_)}; }

    // Maps in the pages of bytes [offset, offset + count) in one call, where
    // the kernel offers that (Linux 5.14): reading them page by page through
    // faults costs several times as long. Without it they fault in as read.
    void populate(uint64_t offset, uint64_t count) const;
    // Drops from this process the pages that lie wholly inside bytes
    // [offset, offset + count), which then count no more in its resident
    // size; read again, they hold the file's bytes. For bytes that nothing
    // reads or writes any longer: their writes are lost.
    void release(uint64_t offset, uint64_t count) const;

private:
    MappedFile() = default;
    std::string path_;
    uint8_t* data_ = nullptr;
    uint64_t size_ = 0;
};

} // namespace timbre::safetensors
