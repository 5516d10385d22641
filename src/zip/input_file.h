// A regular file opened for reading at offsets: what the zip reader and the
// checkpoint reader read from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace timbre::zip {

class InputFile {
public:
    // Opens `path` read-only. Throws TIMBRE_ERROR_IO when it cannot be opened
    // or is not a regular file.
    explicit InputFile(const std::string& path);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    const std::string& path() const noexcept { return path_; }
    uint64_t size() const noexcept { return size_; }

    // Exactly `count` bytes at `offset`, retrying interrupted reads. The
    // caller has checked the range against size(); a read error, or a file
    // that has shrunk since it was opened, throws TIMBRE_ERROR_IO.
    void read(uint64_t offset, uint8_t* out, std::size_t count) const;
    std::vector<uint8_t> read(uint64_t offset, std::size_t count) const;

private:
    std::string path_;
    int fd_ = -1;
    uint64_t size_ = 0;
};

} // namespace timbre::zip
