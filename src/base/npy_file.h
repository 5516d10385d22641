// NumPy .npy files of C-order little-endian float32 arrays: how the library
// and its tool store features and speaker embeddings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace timbre {

// The most elements an array may have (4 TiB of floats); beyond it a shape
// is taken for damage.
constexpr int64_t kMaxNpyElements = int64_t{1} << 40;

struct NpyArray {
    std::vector<int64_t> shape;
    std::vector<float> values; // the product of `shape`, C order
};

// The complete header of a C-order float32 array of `shape` (format 1.0):
// magic, version, length and the dict text, padded with blanks and a newline
// to a multiple of 64 bytes.
std::string npy_header(const std::vector<int64_t>& shape);

// Writes the product of `shape` floats at `values` to `path` as
// write_output_file does. Throws timbre::Error: TIMBRE_ERROR_INVALID_ARGUMENT
// for a negative size or more than kMaxNpyElements, else as
// write_output_file.
void write_npy(const std::string& path, const float* values, const std::vector<int64_t>& shape);

// Reads the whole of `path` (a pipe, device or standard input too, up to
// kMaxStreamBytes) as a C-order float32 array of
// format 1.0, 2.0 or 3.0. Throws timbre::Error naming `path`: TIMBRE_ERROR_IO
// when it cannot be read, TIMBRE_ERROR_FORMAT for what is not .npy, a
// damaged or short header, or data of another size than the shape's,
// TIMBRE_ERROR_UNSUPPORTED for another version, element type or order.
NpyArray read_npy(const std::string& path);

} // namespace timbre
