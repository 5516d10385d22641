/*
 * Reads the process's own mapping table once, keeps the file mappings that show no written page,
 * and later gives the resident pages of such mappings back to the kernel. The constructor fills
 * the list and drop only looks things up in it. The list is a snapshot: a mapping created
 * afterwards is not found, and a page written afterwards is not noticed.
 */
#include "base/file_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace timbre {
namespace {

// "begin-end perms offset device inode [path]": a mapping's first line.
bool parse_mapping(const std::string& line, std::uintptr_t& begin, std::uintptr_t& end, bool& from_file) {
    std::istringstream fields(line);
    std::string range, perms, offset, device;
    unsigned long long inode = 0;
    if (!(fields >> range >> perms >> offset >> device >> inode)) {
        return false;
    }
    const std::size_t dash = range.find('-');
    // The detail lines after a mapping's first line share the stream, so the dash and the four
    // permission letters (such as r--p) help tell a mapping line from them.
    if (dash == std::string::npos || perms.size() != 4) {
        return false;
    }
    try {
        begin = static_cast<std::uintptr_t>(std::stoull(range.substr(0, dash), nullptr, 16));
        end = static_cast<std::uintptr_t>(std::stoull(range.substr(dash + 1), nullptr, 16));
    } catch (...) {
        return false;
    }
    // Memory with no file behind it has inode 0.
    from_file = inode != 0;
    return true;
}

} // namespace

FilePages::FilePages() {
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    Range current{0, 0};
    bool from_file = false;
    bool written = true;
    const auto close_current = [&] {
        // With no mapping read yet from_file is still false, so the first call adds nothing.
        if (from_file && !written && current.end > current.begin) {
            unwritten_.push_back(current);
        }
    };
    while (std::getline(smaps, line)) {
        std::uintptr_t begin = 0, end = 0;
        bool file = false;
        if (parse_mapping(line, begin, end, file)) {
            close_current();
            current = {begin, end};
            from_file = file;
            written = true; // until its Anonymous line says none was
        } else if (line.rfind("Anonymous:", 0) == 0) {
            std::istringstream fields(line.substr(10));
            // A count that cannot be read is taken as written, which keeps the mapping off the
            // list.
            unsigned long long kilobytes = 1;
            written = !(fields >> kilobytes) || kilobytes != 0;
        }
    }
    close_current();
}

std::size_t FilePages::drop(const void* data, std::size_t bytes) const {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto first = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t last = first + bytes;
    for (const Range& range : unwritten_) {
        if (first < range.begin || last > range.end) {
            continue;
        }
        // The pages inside the range only: those at its ends may hold a
        // neighbour's bytes.
        const std::uintptr_t begin = (first + page - 1) / page * page;
        // The start is rounded up and the end down. With 4096-byte pages, data at 0x1100 of 0x3000
        // bytes ends at 0x4100, so 0x2000 to 0x4000 is dropped and 8192 returned.
        const std::uintptr_t end = last / page * page;
        if (end <= begin || ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED) != 0) {
            return 0;
        }
        return end - begin;
    }
    return 0;
}

} // namespace timbre
