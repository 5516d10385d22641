/*
 * Finds where each record's bytes lie in a zip archive, using positioned reads on an open
 * descriptor. The search starts at the end of the file: the end record, or the zip64 record that
 * overrides it, gives the place of the central directory, and each directory entry leads to a
 * local header that fixes the start of the data. Sizes and offsets from the file are compared with
 * the real file size before they are used for reading. The first violation throws, so a caller
 * gets the full list or none.
 */
#include "checkpoint/zip_index.h"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "checkpoint/byte_source.h"
#include "checkpoint/checkpoint_reader.h"
#include "base/crc32.h"

namespace timbre::checkpoint {

namespace {

constexpr uint32_t kEndOfDirectory = 0x06054b50;
constexpr uint32_t kZip64Locator = 0x07064b50;
constexpr uint32_t kZip64EndOfDirectory = 0x06064b50;
constexpr uint32_t kCentralHeader = 0x02014b50;
constexpr uint32_t kLocalHeader = 0x04034b50;
constexpr size_t kEndOfDirectoryBytes = 22;
constexpr size_t kZip64LocatorBytes = 20;
constexpr size_t kZip64EndOfDirectoryBytes = 56;
constexpr size_t kCentralHeaderBytes = 46;
constexpr size_t kLocalHeaderBytes = 30;
constexpr size_t kMaxCommentBytes = 0xffff;

// Zip fields are little-endian, so the loop starts at the last byte: 50 4b 05 06 reads as
// 0x06054b50. `bytes` may be at most 8.
uint64_t get(const uint8_t* p, size_t bytes) {
    uint64_t v = 0;
    for (size_t i = bytes; i-- > 0;) {
        v = (v << 8) | p[i];
    }
    return v;
}

// Good for one run, because run() moves the records out. It keeps a reference to the path, so the
// string must outlive it.
class ZipIndexer {
public:
    ZipIndexer(int fd, uint64_t file_size, const std::string& path) : fd_(fd), size_(file_size), path_(path) {}

    // The order matters: read_directory() relies on the entry count, size and offset that
    // locate_directory() stores.
    std::vector<ZipRecord> run() {
        locate_directory();
        read_directory();
        return std::move(records_);
    }

private:
    [[noreturn]] void fail(const std::string& what) const {
        throw CheckpointError(path_ + ": malformed zip archive: " + what);
    }

    std::vector<uint8_t> read_at(uint64_t offset, uint64_t count) {
        // Subtracting after the first test avoids an overflow in offset + count. With a 100-byte
        // file, offset 90 and count 20, 20 > 10 fails.
        if (offset > size_ || count > size_ - offset) {
            fail("structure at byte " + std::to_string(offset) + " runs past the end of the file");
        }
        std::vector<uint8_t> bytes(static_cast<size_t>(count));
        if (!read_fully_at(fd_, offset, bytes.data(), bytes.size())) {
            fail("read error at byte " + std::to_string(offset));
        }
        return bytes;
    }

    void locate_directory() {
        if (size_ < kEndOfDirectoryBytes) {
            fail("too short for an end-of-directory record");
        }
        // The end record is 22 bytes plus a comment of up to 65535, so it must start within the
        // last 65557 bytes.
        const uint64_t tail = std::min<uint64_t>(size_, kEndOfDirectoryBytes + kMaxCommentBytes);
        const std::vector<uint8_t> end = read_at(size_ - tail, tail);
        // One past the last possible start, since the loop decrements before it looks. Scanning
        // backwards makes the signature nearest the end of the file win.
        size_t at = end.size() - kEndOfDirectoryBytes + 1;
        bool found = false;
        while (at-- > 0) {
            if (get(&end[at], 4) == kEndOfDirectory) {
                found = true;
                break;
            }
        }
        if (!found) {
            fail("no end-of-directory record");
        }
        // Turns the window index into a file offset. For a 100000-byte file the tail is 65557; a
        // match at 65535 gives 34443 + 65535 = 99978.
        const uint64_t end_position = size_ - tail + at;
        const uint8_t* e = &end[at];
        if (get(e + 4, 2) != 0 || get(e + 6, 2) != 0) {
            fail("multi-disk archives are not supported");
        }
        entries_ = get(e + 10, 2);
        uint64_t entries_on_disk = get(e + 8, 2);
        directory_size_ = get(e + 12, 4);
        directory_offset_ = get(e + 16, 4);
        // A zip64 record, when one precedes the end record, overrides it
        // (the framework's writer always adds one).
        const bool zip64 = read_zip64_end(end_position, entries_on_disk);
        // All-ones fields mean that the real value is in a zip64 record. Without that record they
        // would be taken as real counts and offsets.
        if (!zip64 && (entries_ == 0xffff || directory_size_ == 0xffffffff || directory_offset_ == 0xffffffff)) {
            fail("zip64 end-of-directory record missing");
        }
        // Compared only now because the zip64 record may have replaced both counts.
        if (entries_ != entries_on_disk) {
            fail("multi-disk archives are not supported");
        }
        // The directory must end at or before the end record. The first test keeps the subtraction
        // in the second from wrapping.
        if (directory_offset_ > end_position || directory_size_ > end_position - directory_offset_) {
            fail("central directory lies outside the file");
        }
    }

    // Returns false with all fields untouched when there is no zip64 record, so the 32-bit values
    // already read stay in force.
    bool read_zip64_end(uint64_t end_position, uint64_t& entries_on_disk) {
        // Also keeps the subtraction below from wrapping, and the one from size_ further down.
        if (end_position < kZip64LocatorBytes + kZip64EndOfDirectoryBytes) {
            return false;
        }
        // The locator has a fixed size and sits directly before the end record, so no search is
        // needed.
        const std::vector<uint8_t> locator = read_at(end_position - kZip64LocatorBytes, kZip64LocatorBytes);
        if (get(locator.data(), 4) != kZip64Locator) {
            return false;
        }
        const uint64_t record_offset = get(&locator[8], 8);
        if (record_offset > size_ - kZip64EndOfDirectoryBytes) {
            fail("zip64 end-of-directory record lies outside the file");
        }
        const std::vector<uint8_t> record = read_at(record_offset, kZip64EndOfDirectoryBytes);
        if (get(record.data(), 4) != kZip64EndOfDirectory) {
            return false;
        }
        // The stated record size leaves out its own first 12 bytes, the signature and the size
        // field, so a full 56-byte record states at least 44.
        if (get(&record[4], 8) < kZip64EndOfDirectoryBytes - 12 || get(&locator[16], 4) != 1 ||
            get(&record[16], 4) != 0 || get(&record[20], 4) != 0) {
            fail("zip64 end-of-directory record is damaged or names several disks");
        }
        entries_on_disk = get(&record[24], 8);
        entries_ = get(&record[32], 8);
        directory_size_ = get(&record[40], 8);
        directory_offset_ = get(&record[48], 8);
        return true;
    }

    void read_directory() {
        // Each entry takes at least 46 bytes, so a 92-byte directory can hold no more than 2. This
        // bounds the loop before the directory is loaded.
        if (entries_ > directory_size_ / kCentralHeaderBytes) {
            fail(std::to_string(entries_) + " entries cannot fit a central directory of " +
                 std::to_string(directory_size_) + " bytes");
        }
        const std::vector<uint8_t> dir = read_at(directory_offset_, directory_size_);
        std::unordered_set<std::string> names;
        size_t at = 0;
        for (uint64_t i = 0; i < entries_; ++i) {
            // `at` never passes dir.size(), because each step forward was checked against the
            // bytes left; the subtraction cannot wrap.
            if (dir.size() - at < kCentralHeaderBytes || get(&dir[at], 4) != kCentralHeader) {
                fail("central directory entry " + std::to_string(i) + " is damaged");
            }
            const uint8_t* h = &dir[at];
            const uint64_t flags = get(h + 8, 2);
            const uint64_t method = get(h + 10, 2);
            uint64_t compressed = get(h + 20, 4);
            uint64_t uncompressed = get(h + 24, 4);
            const size_t name_bytes = get(h + 28, 2);
            const size_t extra_bytes = get(h + 30, 2);
            const size_t comment_bytes = get(h + 32, 2);
            uint64_t local_offset = get(h + 42, 4);
            // The variable parts follow the fixed header in this order: name, extra fields,
            // comment.
            const size_t entry_bytes = kCentralHeaderBytes + name_bytes + extra_bytes + comment_bytes;
            if (dir.size() - at < entry_bytes) {
                fail("central directory entry " + std::to_string(i) + " runs past the directory");
            }
            std::string name(reinterpret_cast<const char*>(h + kCentralHeaderBytes), name_bytes);
            // Must come before the size and offset checks below, which need the 64-bit values.
            read_zip64_extra(h + kCentralHeaderBytes + name_bytes, extra_bytes, uncompressed, compressed,
                             local_offset);
            // A second record of the same name is refused, since a lookup by name could not tell
            // the two apart.
            if (name.empty() || !names.insert(name).second) {
                fail(name.empty() ? "record without a name" : "record " + name + " appears twice");
            }
            // Encrypted (bits 0 and 6), patch data (bit 5), masked local
            // headers (bit 13): the archive reader cannot read such records.
            if (flags & 0x2061) {
                fail("record " + name + " is encrypted or patch data");
            }
            // The archive reader hands back nothing for a directory entry.
            if (name.back() == '/' || (get(h + 38, 4) & 0x10)) {
                // Bit 0x10 of the external attributes is the DOS directory flag; it catches
                // directories whose name has no trailing slash.
                fail("record " + name + " is a directory");
            }
            if (get(h + 34, 2) != 0) {
                fail("record " + name + " lies on another disk");
            }
            // Method 0 is stored. With equal sizes the file bytes are the contents, so an offset
            // and a length describe the record fully.
            if (method != 0 || compressed != uncompressed) {
                fail("record " + name + " is compressed (only stored records are supported)");
            }
            // The checksum is only recorded here; the contents are not read.
            records_.push_back(ZipRecord{name, data_offset(name, local_offset, uncompressed), uncompressed,
                                         static_cast<uint32_t>(get(h + 16, 4))});
            at += entry_bytes;
        }
    }

    // Overwrites just those values whose 32-bit field was all ones. A truncated field list ends
    // the scan and leaves them as they were.
    void read_zip64_extra(const uint8_t* extra, size_t bytes, uint64_t& uncompressed, uint64_t& compressed,
                          uint64_t& local_offset) {
        size_t at = 0;
        while (bytes - at >= 4) {
            const uint64_t id = get(extra + at, 2);
            const size_t field_bytes = get(extra + at + 2, 2);
            if (bytes - at - 4 < field_bytes) {
                return;
            }
            if (id == 1) {
                const uint8_t* f = extra + at + 4;
                size_t left = field_bytes;
                // The order is fixed by the format, and a value is present only if its 32-bit
                // field was all ones. If only the offset overflowed, the first 8 bytes are the
                // offset, not the uncompressed size.
                for (uint64_t* value : {&uncompressed, &compressed, &local_offset}) {
                    if (*value == 0xffffffff && left >= 8) {
                        *value = get(f, 8);
                        f += 8;
                        left -= 8;
                    }
                }
                return;
            }
            at += 4 + field_bytes;
        }
    }

    // The central directory gives the local header's position, not the data's. The header has its
    // own name and extra lengths, and the extra field may differ from the central one, for
    // instance through alignment padding.
    uint64_t data_offset(const std::string& name, uint64_t local_offset, uint64_t size) {
        const std::vector<uint8_t> local = read_at(local_offset, kLocalHeaderBytes);
        if (get(local.data(), 4) != kLocalHeader) {
            fail("record " + name + " has no local header");
        }
        // With a header at 0, a 20-byte name and 14 extra bytes, the data starts at 0 + 30 + 20 +
        // 14 = 64.
        const uint64_t start = local_offset + kLocalHeaderBytes + get(&local[26], 2) + get(&local[28], 2);
        // A record that ends exactly at the end of the file passes.
        if (start > size_ || size > size_ - start) {
            fail("record " + name + " of " + std::to_string(size) + " bytes at byte " + std::to_string(start) +
                 " runs past the end of the file (" + std::to_string(size_) + " bytes)");
        }
        return start;
    }

    int fd_;
    uint64_t size_;
    const std::string& path_;
    uint64_t entries_ = 0;
    uint64_t directory_size_ = 0;
    uint64_t directory_offset_ = 0;
    std::vector<ZipRecord> records_;
};

} // namespace

std::vector<ZipRecord> index_zip(int fd, uint64_t file_size, const std::string& path) {
    return ZipIndexer(fd, file_size, path).run();
}

uint32_t zip_crc32(const uint8_t* data, size_t size) {
    Crc32 crc;
    crc.add(data, size);
    return crc.value();
}

} // namespace timbre::checkpoint
