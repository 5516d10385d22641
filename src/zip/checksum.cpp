/*
 * Compares the CRC-32 of an entry's data with the one in the zip directory, either over data
 * already in memory or by reading a stored entry from the file block by block.
 */
#include "zip/checksum.h"

#include <algorithm>
#include <vector>

#include "base/crc32.h"
#include "base/status.h"
#include "zip/malformed.h"

namespace timbre::zip {

namespace {

void expect_checksum(const std::string& path, const Entry& entry, uint32_t computed) {
    if (computed != entry.crc32) {
        malformed(path, "entry %s is damaged: its data has checksum %08x, the directory states %08x",
                  entry.name.c_str(), computed, entry.crc32);
    }
}

} // namespace

void check_checksum(const std::string& path, const Entry& entry, const uint8_t* data, std::size_t size) {
    Crc32 crc;
    crc.add(data, size);
    expect_checksum(path, entry, crc.value());
}

void check_stored_checksum(const InputFile& file, const Entry& entry) {
    // The directory's checksum covers the uncompressed data, so the raw bytes in the file can be
    // checked only when the entry is stored as is.
    if (entry.method != kStored) {
        throw Error(TIMBRE_ERROR_INTERNAL, "checksum of " + entry.name + " asked for without inflating it");
    }
    constexpr uint64_t kBlockBytes = 1 << 20;
    // At most 1 MiB, less for a smaller entry. An empty entry gets an empty block and skips the
    // loop.
    std::vector<uint8_t> block(static_cast<std::size_t>(std::min(kBlockBytes, entry.size)));
    Crc32 crc;
    for (uint64_t done = 0; done < entry.size;) {
        const std::size_t count = static_cast<std::size_t>(std::min<uint64_t>(block.size(), entry.size - done));
        file.read(entry.data_offset + done, block.data(), count);
        crc.add(block.data(), count);
        done += count;
    }
    expect_checksum(file.path(), entry, crc.value());
}

} // namespace timbre::zip
