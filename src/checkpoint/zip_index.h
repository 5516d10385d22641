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
    uint32_t crc32 = 0;       // as the central directory states it
};

// Reads the central directory of the open file `fd` of `file_size` bytes and
// returns its records in stored order. Throws CheckpointError naming `path`.
std::vector<ZipRecord> index_zip(int fd, uint64_t file_size, const std::string& path);

// The zip checksum (CRC-32, polynomial 0xedb88320) of `size` bytes.
uint32_t zip_crc32(const uint8_t* data, size_t size);

} // namespace timbre::checkpoint
