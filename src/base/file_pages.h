// Pages of a file mapping that the process has read count in its resident
// memory until it drops them; dropped, they are read again from the file
// when next touched, with the same values. A weight used in place from its
// mapped file is dropped so, once a packed copy has taken its place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace timbre {

class FilePages {
public:
    // The process's file mappings as they are now (/proc/self/smaps); none
    // where that cannot be read.
    FilePages();

    // Drops the resident pages wholly inside [data, data + bytes) when these
    // lie in one file mapping none of whose pages was ever written (a private
    // mapping keeps written pages in memory only); elsewhere nothing happens.
    // Returns the bytes of the pages dropped.
    std::size_t drop(const void* data, std::size_t bytes) const;

private:
    struct Range {
        std::uintptr_t begin;
        std::uintptr_t end;
    };
    std::vector<Range> unwritten_;
};

} // namespace timbre
