// Checks that keep every tensor read inside its storage record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace timbre::manifest {

// Why an entry cannot describe a tensor (a negative offset, a negative size,
// a shape whose element count overflows or differs from `numel`), or an empty
// text when it can.
std::string entry_problem(int64_t offset, const std::vector<int64_t>& shape, int64_t numel);

// Why `count` 4-byte elements starting at element `offset` do not lie within
// the record `record` of `record_bytes` bytes, or an empty text when they do.
// Never overflows.
std::string span_problem(int64_t offset, int64_t count, const std::string& record, size_t record_bytes);

} // namespace timbre::manifest
