/*
 * Indexes a zip archive from its end: locate() finds the end records, and read_entries() loads the
 * central directory they point at in one read and walks it. For each entry the saturated values
 * are resolved from the extra field first, the entry's rules are checked on the resolved values,
 * and the local header is read last to find where the data starts. Each stage bounds the numbers
 * the next one allocates or subtracts with, so the order of the checks matters. The first broken
 * rule throws; no partial list is returned.
 */
#include "zip/directory.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "zip/malformed.h"

namespace timbre::zip {
namespace {

// Signatures are written as get() returns them: the end record's 0x06054b50 lies in the file as
// the bytes 50 4b 05 06.
constexpr uint32_t kEndOfDirectory = 0x06054b50;
constexpr uint32_t kZip64Locator = 0x07064b50;
constexpr uint32_t kZip64EndOfDirectory = 0x06064b50;
constexpr uint32_t kCentralHeader = 0x02014b50;
constexpr uint32_t kLocalHeader = 0x04034b50;
constexpr uint64_t kEndOfDirectoryBytes = 22;
constexpr uint64_t kZip64LocatorBytes = 20;
constexpr uint64_t kZip64EndOfDirectoryBytes = 56;
constexpr uint64_t kCentralHeaderBytes = 46;
constexpr uint64_t kLocalHeaderBytes = 30;
constexpr uint64_t kMaxCommentBytes = 0xffff;
// A field holding all ones is a placeholder: its real value is in the zip64 record or extra field.
constexpr uint64_t kSaturated16 = 0xffff;
constexpr uint64_t kSaturated32 = 0xffffffff;
constexpr uint16_t kZip64ExtraId = 1;
// Encrypted (bits 0 and 6), patch data (bit 5), masked local headers (bit 13).
constexpr uint64_t kRefusedFlags = 0x2061;
constexpr uint64_t kFolderAttribute = 0x10;
// Deflate cannot expand data by more than this factor (258 bytes from one
// 2-bit code, in the best case).
constexpr uint64_t kMaxDeflateRatio = 1032;

// Reads a little-endian number from its last byte down, so that the first ends up lowest: 2e 01
// gives 0x012e, or 302. It works for `count` up to 8 and checks no bounds: the caller has made
// sure the bytes are there.
uint64_t get(const uint8_t* bytes, int count) {
    uint64_t value = 0;
    for (int i = count; i-- > 0;) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

using ull = unsigned long long;

// Where the central directory is, from the end records.
struct Location {
    uint64_t entries = 0;
    uint64_t offset = 0;
    uint64_t size = 0;
    uint64_t end = 0; // first byte of the end records: the directory ends before it
};

class DirectoryReader {
public:
    explicit DirectoryReader(const InputFile& file) : file_(file), path_(file.path()) {}

    std::vector<Entry> run() {
        const Location location = locate();
        return read_entries(location);
    }

private:
    // `count` bytes at `offset`, which must end by `limit`.
    std::vector<uint8_t> read(uint64_t offset, uint64_t count, uint64_t limit, const char* what) const {
        // Subtracting after the first test cannot wrap, whereas offset + count could for zip64
        // values near 2^64. With limit 100, 20 bytes at 90 fail because 20 > 10.
        if (offset > limit || count > limit - offset) {
            malformed(path_, "%s of %llu bytes at byte %llu runs past byte %llu", what, static_cast<ull>(count),
                      static_cast<ull>(offset), static_cast<ull>(limit));
        }
        // Every caller's limit lies within the file, so the range meets the precondition of
        // InputFile::read().
        return file_.read(offset, static_cast<std::size_t>(count));
    }

    Location locate() const {
        const uint64_t size = file_.size();
        if (size < kEndOfDirectoryBytes) {
            malformed(path_, "the file of %llu bytes is too short for an end-of-directory record",
                      static_cast<ull>(size));
        }
        // The record can start at most 22 + 65535 = 65557 bytes before the end, when its comment
        // has the greatest length, so no more than that is read.
        const uint64_t tail_bytes = std::min(size, kEndOfDirectoryBytes + kMaxCommentBytes);
        const uint64_t tail_start = size - tail_bytes;
        const std::vector<uint8_t> tail = read(tail_start, tail_bytes, size, "end of the file");
        // Starts one past the last place a whole record fits, because the loop steps back before
        // it looks. In a 22-byte file `at` is 1: position 0 is tried, then the file is refused.
        uint64_t at = tail_bytes - kEndOfDirectoryBytes + 1;
        // A signature alone is not enough, since the same four bytes can occur inside a comment:
        // the stated comment must also end at the last byte. A record at 68 of a 100-byte tail
        // needs a 10-byte comment, 68 + 22 + 10 = 100.
        do {
            if (at-- == 0) {
                malformed(path_, "no end-of-directory record ends the file");
            }
        } while (get(&tail[at], 4) != kEndOfDirectory ||
                 at + kEndOfDirectoryBytes + get(&tail[at + 20], 2) != tail_bytes);
        const uint8_t* record = &tail[at];
        Location location;
        location.end = tail_start + at;
        if (get(record + 4, 2) != 0 || get(record + 6, 2) != 0) {
            malformed(path_, "the archive spans several disks (end-of-directory record names disk %llu)",
                      static_cast<ull>(std::max(get(record + 4, 2), get(record + 6, 2))));
        }
        uint64_t entries_on_disk = get(record + 8, 2);
        location.entries = get(record + 10, 2);
        location.size = get(record + 12, 4);
        location.offset = get(record + 16, 4);
        // The locator is looked for even when nothing is saturated, and the record it leads to
        // replaces all four values. Saturated fields are refused only without it, so an archive of
        // exactly 65535 entries needs the zip64 record too.
        if (!read_zip64_end(location, entries_on_disk) &&
            (entries_on_disk == kSaturated16 || location.entries == kSaturated16 || location.size == kSaturated32 ||
             location.offset == kSaturated32)) {
            malformed(path_, "the end-of-directory record defers to a zip64 record, and there is none");
        }
        // Runs after the zip64 values are in, since the 16-bit counts may be placeholders.
        if (entries_on_disk != location.entries) {
            malformed(path_, "the archive spans several disks (%llu of its %llu entries on this one)",
                      static_cast<ull>(entries_on_disk), static_cast<ull>(location.entries));
        }
        if (location.offset > location.end || location.size > location.end - location.offset) {
            malformed(path_, "central directory of %llu bytes at byte %llu runs past byte %llu, where the end records "
                      "begin", static_cast<ull>(location.size), static_cast<ull>(location.offset),
                      static_cast<ull>(location.end));
        }
        // Each entry takes at least 46 bytes, so 100 bytes hold two at most. Dividing avoids
        // overflow in entries * 46, and the bound limits what reserve() in read_entries() asks
        // for.
        if (location.entries > location.size / kCentralHeaderBytes) {
            malformed(path_, "%llu entries cannot fit a central directory of %llu bytes",
                      static_cast<ull>(location.entries), static_cast<ull>(location.size));
        }
        return location;
    }

    // Applies the zip64 end record when a locator precedes the end record.
    bool read_zip64_end(Location& location, uint64_t& entries_on_disk) const {
        if (location.end < kZip64LocatorBytes) {
            return false;
        }
        const uint64_t locator_at = location.end - kZip64LocatorBytes;
        const std::vector<uint8_t> locator = read(locator_at, kZip64LocatorBytes, location.end, "zip64 locator");
        if (get(locator.data(), 4) != kZip64Locator) {
            return false;
        }
        if (get(&locator[4], 4) != 0 || get(&locator[16], 4) != 1) {
            malformed(path_, "the archive spans several disks (zip64 locator counts %llu disks, names disk %llu)",
                      static_cast<ull>(get(&locator[16], 4)), static_cast<ull>(get(&locator[4], 4)));
        }
        const uint64_t record_at = get(&locator[8], 8);
        const std::vector<uint8_t> record =
            read(record_at, kZip64EndOfDirectoryBytes, locator_at, "zip64 end-of-directory record");
        if (get(record.data(), 4) != kZip64EndOfDirectory) {
            malformed(path_, "no zip64 end-of-directory record at byte %llu, where its locator points",
                      static_cast<ull>(record_at));
        }
        const uint64_t record_bytes = get(&record[4], 8);
        // The stated size leaves out the signature and the size field itself, 12 bytes, so a
        // 56-byte record states 44. The upper bound cannot wrap, as read() has shown that at least
        // 56 bytes lie between record_at and the locator.
        if (record_bytes < kZip64EndOfDirectoryBytes - 12 || record_bytes > locator_at - record_at - 12) {
            malformed(path_, "zip64 end-of-directory record states %llu bytes; %llu to %llu fit", 
                      static_cast<ull>(record_bytes), static_cast<ull>(kZip64EndOfDirectoryBytes - 12),
                      static_cast<ull>(locator_at - record_at - 12));
        }
        if (get(&record[16], 4) != 0 || get(&record[20], 4) != 0) {
            malformed(path_, "the archive spans several disks (zip64 end-of-directory record names disk %llu)",
                      static_cast<ull>(std::max(get(&record[16], 4), get(&record[20], 4))));
        }
        entries_on_disk = get(&record[24], 8);
        location.entries = get(&record[32], 8);
        location.size = get(&record[40], 8);
        location.offset = get(&record[48], 8);
        // Moves the limit back, so that the directory must end before the zip64 record too.
        location.end = record_at;
        return true;
    }

    struct Sizes {
        uint64_t compressed;
        uint64_t uncompressed;
        uint64_t local_offset;
        uint64_t disk;
    };

    // Replaces the saturated fields with those of the zip64 extra field.
    void apply_extra(const std::string& name, const uint8_t* extra, uint64_t bytes, Sizes& sizes) const {
        // Decided before the loop, because apply_zip64() overwrites the placeholders this looks
        // for.
        const bool needs_zip64 = sizes.uncompressed == kSaturated32 || sizes.compressed == kSaturated32 ||
                                 sizes.local_offset == kSaturated32 || sizes.disk == kSaturated16;
        bool found = false;
        for (uint64_t at = 0; at < bytes;) {
            // A field needs 4 bytes for its id and length; this also keeps bytes - at - 4 below
            // from wrapping.
            if (bytes - at < 4) {
                malformed(path_, "entry %s has a damaged extra field (%llu stray bytes at its end)", name.c_str(),
                          static_cast<ull>(bytes - at));
            }
            const uint64_t id = get(extra + at, 2);
            const uint64_t field_bytes = get(extra + at + 2, 2);
            if (field_bytes > bytes - at - 4) {
                malformed(path_, "entry %s has a damaged extra field (field %04llx of %llu bytes, %llu left)",
                          name.c_str(), static_cast<ull>(id), static_cast<ull>(field_bytes),
                          static_cast<ull>(bytes - at - 4));
            }
            // Other ids are passed over once their length is checked. A second zip64 field is
            // refused, as it would be read against values already replaced.
            if (id == kZip64ExtraId) {
                if (found) {
                    malformed(path_, "entry %s has two zip64 extra fields", name.c_str());
                }
                found = true;
                apply_zip64(name, extra + at + 4, field_bytes, sizes);
            }
            // Adds at least 4 even for an empty field, so the loop ends; as the length was
            // checked, `at` cannot pass `bytes`.
            at += 4 + field_bytes;
        }
        if (needs_zip64 && !found) {
            malformed(path_, "entry %s defers its sizes to a zip64 extra field it lacks", name.c_str());
        }
    }

    // The zip64 field holds the saturated values, 8 bytes each (4 for the
    // disk), in this order.
    void apply_zip64(const std::string& name, const uint8_t* field, uint64_t bytes, Sizes& sizes) const {
        // The whole length is checked before any value is read: with the uncompressed size and the
        // local offset saturated, 8 + 8 = 16 bytes are needed. Bytes beyond those needed are
        // ignored.
        uint64_t needed = 0;
        for (const uint64_t* value : {&sizes.uncompressed, &sizes.compressed, &sizes.local_offset}) {
            needed += *value == kSaturated32 ? 8 : 0;
        }
        needed += sizes.disk == kSaturated16 ? 4 : 0;
        if (bytes < needed) {
            malformed(path_, "entry %s has a damaged zip64 extra field (%llu bytes, %llu needed)", name.c_str(),
                      static_cast<ull>(bytes), static_cast<ull>(needed));
        }
        // `field` moves on only for saturated values, so what is present is packed: if the local
        // offset alone is saturated, it is in the first 8 bytes.
        for (uint64_t* value : {&sizes.uncompressed, &sizes.compressed, &sizes.local_offset}) {
            if (*value == kSaturated32) {
                *value = get(field, 8);
                field += 8;
            }
        }
        if (sizes.disk == kSaturated16) {
            sizes.disk = get(field, 4);
        }
    }

    std::vector<Entry> read_entries(const Location& location) const {
        const std::vector<uint8_t> directory = read(location.offset, location.size, location.end, "central directory");
        std::vector<Entry> entries;
        entries.reserve(static_cast<std::size_t>(location.entries));
        std::unordered_set<std::string> names;
        uint64_t at = 0;
        for (uint64_t i = 0; i < location.entries; ++i) {
            // The fixed part is checked here before its length fields are read, and the full entry
            // once they are known; `at` therefore cannot pass the directory's end.
            if (directory.size() - at < kCentralHeaderBytes) {
                malformed(path_, "central directory entry %llu runs past the directory", static_cast<ull>(i));
            }
            const uint8_t* header = &directory[at];
            if (get(header, 4) != kCentralHeader) {
                malformed(path_, "central directory entry %llu is damaged (no signature at byte %llu)",
                          static_cast<ull>(i), static_cast<ull>(location.offset + at));
            }
            const uint64_t name_bytes = get(header + 28, 2);
            const uint64_t extra_bytes = get(header + 30, 2);
            const uint64_t comment_bytes = get(header + 32, 2);
            const uint64_t entry_bytes = kCentralHeaderBytes + name_bytes + extra_bytes + comment_bytes;
            if (directory.size() - at < entry_bytes) {
                malformed(path_, "central directory entry %llu runs past the directory", static_cast<ull>(i));
            }
            Entry entry;
            entry.name.assign(reinterpret_cast<const char*>(header + kCentralHeaderBytes), name_bytes);
            // check_entry() calls name.back(), which needs a non-empty name.
            if (entry.name.empty()) {
                malformed(path_, "central directory entry %llu has no name", static_cast<ull>(i));
            }
            if (!names.insert(entry.name).second) {
                malformed(path_, "entry %s appears twice", entry.name.c_str());
            }
            // The header has the compressed size first, at 20, and the uncompressed at 24, the
            // reverse of the zip64 field's order.
            Sizes sizes{get(header + 20, 4), get(header + 24, 4), get(header + 42, 4), get(header + 34, 2)};
            apply_extra(entry.name, header + kCentralHeaderBytes + name_bytes, extra_bytes, sizes);
            entry.method = static_cast<uint32_t>(get(header + 10, 2));
            entry.crc32 = static_cast<uint32_t>(get(header + 16, 4));
            entry.compressed_size = sizes.compressed;
            entry.size = sizes.uncompressed;
            check_entry(entry, get(header + 8, 2), get(header + 38, 4), sizes.disk);
            entry.data_offset = data_offset(entry, sizes.local_offset, location.offset);
            entries.push_back(std::move(entry));
            at += entry_bytes;
        }
        return entries;
    }

    void check_entry(const Entry& entry, uint64_t flags, uint64_t attributes, uint64_t disk) const {
        const char* name = entry.name.c_str();
        if (disk != 0) {
            malformed(path_, "entry %s lies on disk %llu; the archive has one", name, static_cast<ull>(disk));
        }
        if (flags & kRefusedFlags) {
            malformed(path_, "entry %s is encrypted or patch data (flags %04llx)", name, static_cast<ull>(flags));
        }
        if (entry.name.back() == '/' || (attributes & kFolderAttribute)) {
            malformed(path_, "entry %s is a folder, not a file", name);
        }
        if (entry.method != kStored && entry.method != kDeflated) {
            malformed(path_, "entry %s is compressed with method %u; only stored and deflated entries are read", name,
                      entry.method);
        }
        if (entry.method == kStored && entry.compressed_size != entry.size) {
            malformed(path_, "entry %s is stored but states %llu bytes, and %llu uncompressed", name,
                      static_cast<ull>(entry.compressed_size), static_cast<ull>(entry.size));
        }
        // Dividing avoids the overflow that compressed_size * 1032 could reach. From 10 bytes, a
        // stated 11352 gives 11 > 10 and is refused.
        if (entry.method == kDeflated && entry.size / kMaxDeflateRatio > entry.compressed_size) {
            malformed(path_, "entry %s states %llu bytes inflated from %llu, more than deflate can give", name,
                      static_cast<ull>(entry.size), static_cast<ull>(entry.compressed_size));
        }
    }

    // The first byte of the entry's data, after its local header; the data
    // must end before the central directory at `data_end`.
    uint64_t data_offset(const Entry& entry, uint64_t local_offset, uint64_t data_end) const {
        const char* name = entry.name.c_str();
        // The buffer is sized by the directory's name, so the comparison below stays inside it
        // whatever length the local header states.
        const uint64_t header_bytes = kLocalHeaderBytes + entry.name.size();
        if (local_offset > data_end || header_bytes > data_end - local_offset) {
            malformed(path_, "entry %s has its local header at byte %llu, past byte %llu where the central "
                      "directory begins", name, static_cast<ull>(local_offset), static_cast<ull>(data_end));
        }
        const std::vector<uint8_t> local = file_.read(local_offset, static_cast<std::size_t>(header_bytes));
        if (get(local.data(), 4) != kLocalHeader) {
            malformed(path_, "entry %s has no local header at byte %llu", name, static_cast<ull>(local_offset));
        }
        const uint64_t local_name_bytes = get(&local[26], 2);
        if (local_name_bytes != entry.name.size() ||
            std::memcmp(entry.name.data(), &local[kLocalHeaderBytes], entry.name.size()) != 0) {
            malformed(path_, "entry %s has a local header at byte %llu for another name", name,
                      static_cast<ull>(local_offset));
        }
        // The local extra field may differ in length from the directory's, so its own length
        // counts: a header at 0, a name of 5 and an extra of 20 put the data at 30 + 5 + 20 = 55.
        const uint64_t start = local_offset + kLocalHeaderBytes + local_name_bytes + get(&local[28], 2);
        if (start > data_end || entry.compressed_size > data_end - start) {
            malformed(path_, "entry %s of %llu bytes at byte %llu runs past byte %llu, where the central directory "
                      "begins", name, static_cast<ull>(entry.compressed_size), static_cast<ull>(start),
                      static_cast<ull>(data_end));
        }
        return start;
    }

    // Both refer into the caller's InputFile, which must outlive the reader.
    const InputFile& file_;
    const std::string& path_;
};

} // namespace

std::vector<Entry> read_directory(const InputFile& file) { return DirectoryReader(file).run(); }

} // namespace timbre::zip
