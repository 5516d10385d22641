// The fuzz input as a file, for targets whose readers take a path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

namespace timbre::fuzz {

// This process's scratch file, removed when the process exits.
inline const std::string& scratch_path() {
    static const std::string path = [] {
        char pattern[] = "/tmp/timbre_fuzz_XXXXXX";
        const int fd = ::mkstemp(pattern);
        if (fd >= 0) {
            ::close(fd);
        }
        return std::string(pattern);
    }();
    static const bool removed_at_exit = std::atexit([] { ::unlink(scratch_path().c_str()); }) == 0;
    (void)removed_at_exit;
    return path;
}

// Writes the input to the scratch file; its path, or nullptr when the write failed.
inline const char* input_as_file(const uint8_t* data, size_t size) {
    const std::string& path = scratch_path();
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return nullptr;
    }
    const bool written = std::fwrite(data, 1, size, file) == size;
    return std::fclose(file) == 0 && written ? path.c_str() : nullptr;
}

} // namespace timbre::fuzz
