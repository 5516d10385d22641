// The one reader of zip central directories in the library: the TorchScript
// runner's pre-check and the checkpoint reader both index their archives with
// it before the framework's archive reader (which trusts what a file states)
// sees them.
//
// The rules, each the strict choice:
//   - The end-of-directory record is the last one whose comment reaches
//     exactly the end of the file.
//   - A zip64 locator before it must name a zip64 end-of-directory record of
//     the right signature and size lying before the locator; fields the end
//     record saturates need that zip64 record.
//   - One disk only: every disk number is 0, the locator counts exactly one
//     disk, and the entries on this disk are all the entries.
//   - The central directory lies before the end records, and its entry count
//     fits its size; every entry lies inside it, has a unique, non-empty name
//     and is a file (not a folder), neither encrypted nor patch data, stored
//     or deflated.
//   - Extra fields must tile the extra area exactly; a size or offset saturated
//     at 0xffffffff must be in a zip64 extra field large enough for all the
//     saturated ones. A damaged extra field is refused, never skipped.
//   - A stored entry's sizes are equal; a deflated one inflates to at most
//     1032 times its size (deflate's limit).
//   - Each entry's local header carries its name, and its data ends before the
//     central directory begins.
//   - Checksums are checked by their readers (zip/checksum.h).
//   - Every size and offset is checked against the file before anything is
//     allocated or read for it; reads retry when interrupted.
// Failures throw timbre::Error: TIMBRE_ERROR_FORMAT "<path>: malformed zip
// archive: ..." naming the entry and what was expected and found, or
// TIMBRE_ERROR_IO when the file cannot be read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zip/input_file.h"

namespace timbre::zip {

constexpr uint32_t kStored = 0;
constexpr uint32_t kDeflated = 8;

struct Entry {
    std::string name;          // full name, folders included
    uint32_t method = kStored; // kStored or kDeflated
    uint32_t crc32 = 0;        // of the uncompressed bytes, as the directory states it
    uint64_t compressed_size = 0;
    uint64_t size = 0;         // uncompressed
    uint64_t data_offset = 0;  // first byte of the (compressed) data
};

// The entries of the archive `file`, in directory order (possibly none).
std::vector<Entry> read_directory(const InputFile& file);

} // namespace timbre::zip
