/*
 * Explains in words why an entry's numbers cannot be used, with an empty string for no problem.
 * entry_problem() looks at the entry alone, while span_problem() needs the size of the record.
 */
#include "manifest/entry_check.h"

#include <limits>
#include <string>

namespace timbre::manifest {

std::string entry_problem(int64_t offset, const std::vector<int64_t>& shape, int64_t numel) {
    if (offset < 0) {
        return "negative offset " + std::to_string(offset);
    }
    // The index stores the offset as int32_t, which would cut a larger value.
    if (offset > std::numeric_limits<int32_t>::max()) {
        return "offset " + std::to_string(offset) + " beyond 2147483647";
    }
    // An empty shape is a scalar and needs numel 1.
    int64_t count = 1;
    for (int64_t size : shape) {
        if (size < 0) {
            return "negative size " + std::to_string(size) + " in shape";
        }
        // Dividing first avoids the overflow; a size of 0 skips the division and makes the count
        // 0.
        if (size != 0 && count > std::numeric_limits<int64_t>::max() / size) {
            return "shape element count overflows";
        }
        count *= size;
    }
    if (count != numel) {
        return "shape holds " + std::to_string(count) + " elements but numel is " + std::to_string(numel);
    }
    return {};
}

std::string span_problem(int64_t offset, int64_t count, const std::string& record, size_t record_bytes) {
    const uint64_t elements = record_bytes / 4;
    // Subtracting avoids an overflowing offset + count. In 40 bytes, 10 elements, offset 6 leaves
    // room for 4.
    if (offset >= 0 && count >= 0 && static_cast<uint64_t>(offset) <= elements &&
        static_cast<uint64_t>(count) <= elements - static_cast<uint64_t>(offset)) {
        return {};
    }
    return "needs " + std::to_string(count) + " floats from float " + std::to_string(offset) + " of record " + record +
           ", which holds " + std::to_string(elements);
}

} // namespace timbre::manifest
