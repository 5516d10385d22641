// NumPy .npy files (format version 1.0) of little-endian float32 matrices.
#pragma once

#include <cstdint>
#include <string>

namespace timbre::cli {

// The complete header of a C-order float32 [rows, columns] array: magic,
// version, length and the dict text, padded with blanks and a newline to a
// multiple of 64 bytes.
std::string npy_header(int64_t rows, int64_t columns);

// Writes rows x columns floats (row-major) to `path` as write_output_file
// does. Returns false with `error` set on failure, leaving `path` as it was.
bool write_npy_float32(const std::string& path, const float* values, int64_t rows, int64_t columns,
                       std::string& error);

} // namespace timbre::cli
