// Zip archives written field by field, so that a test can state exactly what
// each structure holds and where it lies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/crc32.h"

namespace timbre::test {

using Bytes = std::vector<uint8_t>;

struct ZipPlan {
    struct Entry {
        std::string name;
        Bytes data;
        uint16_t method = 0;  // 0 stored; any other value is written as given
        bool zip64 = false;   // sizes and offset in a zip64 extra field
        Bytes extra = {};     // more central extra bytes, after the zip64 field
        uint64_t stated_size = UINT64_MAX; // uncompressed size to state, when not the data's
        Bytes checksummed = {}; // the bytes whose checksum to state, when not the data's (a deflated entry)
    };
    std::vector<Entry> entries;
    bool zip64_end = true; // zip64 end record and locator before the end record
    std::string comment;
};

// Where each structure of a built archive begins.
struct ZipLayout {
    std::vector<size_t> local;   // local headers
    std::vector<size_t> central; // central directory entries
    size_t directory = 0;
    size_t zip64_end = 0;        // when written
    size_t locator = 0;          // when written
    size_t end = 0;
};

inline void put_le(Bytes& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

inline void set_le(Bytes& out, size_t at, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.at(at + i) = static_cast<uint8_t>(value >> (8 * i));
    }
}

inline Bytes build_zip(const ZipPlan& plan, ZipLayout* layout_out = nullptr) {
    Bytes out;
    ZipLayout layout;
    std::vector<uint32_t> crcs;
    for (const ZipPlan::Entry& entry : plan.entries) {
        Crc32 crc;
        const Bytes& summed = entry.checksummed.empty() ? entry.data : entry.checksummed;
        crc.add(summed.data(), summed.size());
        crcs.push_back(crc.value());
        layout.local.push_back(out.size());
        put_le(out, 0x04034b50, 4);
        put_le(out, 20, 2);
        put_le(out, 0, 2); // flags
        put_le(out, entry.method, 2);
        put_le(out, 0, 4); // time and date
        put_le(out, crcs.back(), 4);
        put_le(out, entry.data.size(), 4);
        put_le(out, entry.data.size(), 4);
        put_le(out, entry.name.size(), 2);
        put_le(out, 0, 2);
        out.insert(out.end(), entry.name.begin(), entry.name.end());
        out.insert(out.end(), entry.data.begin(), entry.data.end());
    }
    layout.directory = out.size();
    for (size_t i = 0; i < plan.entries.size(); ++i) {
        const ZipPlan::Entry& entry = plan.entries[i];
        layout.central.push_back(out.size());
        const uint64_t saturated = 0xffffffff;
        put_le(out, 0x02014b50, 4);
        put_le(out, 45, 2);
        put_le(out, 45, 2);
        put_le(out, 0, 2);
        put_le(out, entry.method, 2);
        put_le(out, 0, 4);
        put_le(out, crcs[i], 4);
        const uint64_t size = entry.stated_size != UINT64_MAX ? entry.stated_size : entry.data.size();
        put_le(out, entry.zip64 ? saturated : entry.data.size(), 4);
        put_le(out, entry.zip64 ? saturated : size, 4);
        put_le(out, entry.name.size(), 2);
        put_le(out, (entry.zip64 ? 28 : 0) + entry.extra.size(), 2);
        put_le(out, 0, 2); // comment
        put_le(out, 0, 2); // disk
        put_le(out, 0, 2); // internal attributes
        put_le(out, 0, 4); // external attributes
        put_le(out, entry.zip64 ? saturated : layout.local[i], 4);
        out.insert(out.end(), entry.name.begin(), entry.name.end());
        if (entry.zip64) {
            put_le(out, 1, 2);
            put_le(out, 24, 2);
            put_le(out, size, 8);
            put_le(out, entry.data.size(), 8);
            put_le(out, layout.local[i], 8);
        }
        out.insert(out.end(), entry.extra.begin(), entry.extra.end());
    }
    const uint64_t directory_bytes = out.size() - layout.directory;
    const uint64_t count = plan.entries.size();
    if (plan.zip64_end) {
        layout.zip64_end = out.size();
        put_le(out, 0x06064b50, 4);
        put_le(out, 44, 8);
        put_le(out, 45, 2);
        put_le(out, 45, 2);
        put_le(out, 0, 4);
        put_le(out, 0, 4);
        put_le(out, count, 8);
        put_le(out, count, 8);
        put_le(out, directory_bytes, 8);
        put_le(out, layout.directory, 8);
        layout.locator = out.size();
        put_le(out, 0x07064b50, 4);
        put_le(out, 0, 4);
        put_le(out, layout.zip64_end, 8);
        put_le(out, 1, 4);
    }
    layout.end = out.size();
    put_le(out, 0x06054b50, 4);
    put_le(out, 0, 2);
    put_le(out, 0, 2);
    put_le(out, plan.zip64_end ? 0xffff : count, 2);
    put_le(out, plan.zip64_end ? 0xffff : count, 2);
    put_le(out, plan.zip64_end ? 0xffffffff : directory_bytes, 4);
    put_le(out, plan.zip64_end ? 0xffffffff : layout.directory, 4);
    put_le(out, plan.comment.size(), 2);
    out.insert(out.end(), plan.comment.begin(), plan.comment.end());
    if (layout_out != nullptr) {
        *layout_out = layout;
    }
    return out;
}

} // namespace timbre::test
