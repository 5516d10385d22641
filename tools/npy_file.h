// NumPy .npy files of float32 arrays, read and written by the library
// (timbre_read_npy, timbre_write_npy), with '-' for the standard streams.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace timbre::cli {

// Writes the product of `shape` floats (C order) to `path` ("-": standard
// output) as timbre_write_npy does. Returns false with `error` set on
// failure, leaving `path` as it was.
bool write_npy_float32(const std::string& path, const float* values, const std::vector<int64_t>& shape,
                       std::string& error);

// Reads a C-order little-endian float32 array ("-": standard input). False
// with `error` naming the file for anything else: another type or order, a
// damaged header, fewer or more bytes than the shape holds.
bool read_npy_float32(const std::string& path, std::vector<int64_t>& shape, std::vector<float>& values,
                      std::string& error);

} // namespace timbre::cli
