// Structural check and record index of a zip archive, done before the
// framework's archive reader sees the file: every record must be stored
// uncompressed and lie wholly inside the file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace timbre::checkpoint {

struct ZipRecord {
    std::string name;         // full name, with the archive's top folder
    uint64_t data_offset = 0; // first byte of the record's contents
    uint64_t size = 0;        // bytes
};

// Reads the central directory of the open file `fd` of `file_size` bytes and
// returns its records in stored order. Throws CheckpointError naming `path`.
std::vector<ZipRecord> index_zip(int fd, uint64_t file_size, const std::string& path);

} // namespace timbre::checkpoint
