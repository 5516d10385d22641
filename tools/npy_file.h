// NumPy .npy files (format version 1.0) of little-endian float32 arrays.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace timbre::cli {

// The complete header of a C-order float32 array of `shape`: magic, version,
// length and the dict text, padded with blanks and a newline to a multiple of
// 64 bytes.
std::string npy_header(const std::vector<int64_t>& shape);

// Writes the product of `shape` floats (C order) to `path` as
// write_output_file does. Returns false with `error` set on failure, leaving
// `path` as it was.
bool write_npy_float32(const std::string& path, const float* values, const std::vector<int64_t>& shape,
                       std::string& error);

// Reads a C-order little-endian float32 array ("-": standard input). False
// with `error` naming the file for anything else: another type or order, a
// damaged header, fewer or more bytes than the shape holds.
bool read_npy_float32(const std::string& path, std::vector<int64_t>& shape, std::vector<float>& values,
                      std::string& error);

} // namespace timbre::cli
