#include "npy_file.h"

#include <cstdio>
#include <exception>

#include "base/output_file.h"

namespace timbre::cli {
namespace {

constexpr size_t kPreambleSize = 10; // magic (6), version (2), header length (2)
constexpr size_t kAlignment = 64;

} // namespace

std::string npy_header(int64_t rows, int64_t columns) {
    std::string dict = "{'descr': '<f4', 'fortran_order': False, 'shape': (" + std::to_string(rows) + ", " +
                       std::to_string(columns) + "), }";
    const size_t unpadded = kPreambleSize + dict.size() + 1; // + the closing newline
    dict.append((kAlignment - unpadded % kAlignment) % kAlignment, ' ');
    dict.push_back('\n');
    std::string header("\x93NUMPY\x01\x00", 8);
    header.push_back(static_cast<char>(dict.size() & 0xff));
    header.push_back(static_cast<char>((dict.size() >> 8) & 0xff));
    return header + dict;
}

bool write_npy_float32(const std::string& path, const float* values, int64_t rows, int64_t columns,
                       std::string& error) {
    static_assert(sizeof(float) == 4, "float32 expected");
    const std::string header = npy_header(rows, columns);
    const size_t count = static_cast<size_t>(rows) * static_cast<size_t>(columns);
    try {
        // x86-64 is little-endian, so the floats are written as they lie in memory.
        write_output_file(path, [&](std::FILE* file) {
            return std::fwrite(header.data(), 1, header.size(), file) == header.size() &&
                   (count == 0 || std::fwrite(values, sizeof(float), count, file) == count);
        });
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    return true;
}

} // namespace timbre::cli
