/*
 * Writes and reads float32 arrays in the NumPy .npy format. The writer puts the bytes of
 * npy_header in front of the raw floats. The reader takes the whole input into memory and checks
 * preamble, version, header length, dict and data size in that order, each check making the next
 * access valid. Failures return false with error filled in.
 */
#include "npy_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <regex>

#include "base/output_file.h"
#include "standard_streams.h"

namespace timbre::cli {
namespace {

constexpr size_t kPreambleSize = 10; // magic (6), version (2), header length (2)
constexpr size_t kAlignment = 64;
// Also the value at which the reader's element count saturates; four times it is 2^42, so the byte
// count cannot overflow.
constexpr int64_t kMaxElements = int64_t{1} << 40;

std::string shape_text(const std::vector<int64_t>& shape) {
    std::string text = "(";
    for (size_t i = 0; i < shape.size(); ++i) {
        text += (i > 0 ? ", " : "") + std::to_string(shape[i]);
    }
    // A single size needs the trailing comma: Python reads (5,) as a tuple but (5) as a number.
    return text + (shape.size() == 1 ? ",)" : ")");
}

bool read_all(const std::string& path, std::string& bytes, std::string& error) {
    if (is_standard_stream(path)) {
        // Empty input also returns true here; the caller's preamble check turns it away.
        bytes.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
        return true;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace

std::string npy_header(const std::vector<int64_t>& shape) {
    std::string dict = "{'descr': '<f4', 'fortran_order': False, 'shape': " + shape_text(shape) + ", }";
    const size_t unpadded = kPreambleSize + dict.size() + 1; // + the closing newline
    // Shape {3} gives a dict of 57 characters, so 68 bytes unpadded; 60 spaces bring the total to
    // 128. The outer remainder turns a padding of 64 into 0 when the size already fits.
    dict.append((kAlignment - unpadded % kAlignment) % kAlignment, ' ');
    dict.push_back('\n');
    // The length is given because the literal holds a zero byte, at which a plain C string would
    // end.
    std::string header("\x93NUMPY\x01\x00", 8);
    header.push_back(static_cast<char>(dict.size() & 0xff));
    header.push_back(static_cast<char>((dict.size() >> 8) & 0xff));
    return header + dict;
}

bool write_npy_float32(const std::string& path, const float* values, const std::vector<int64_t>& shape,
                       std::string& error) {
    static_assert(sizeof(float) == 4, "float32 expected");
    const std::string header = npy_header(shape);
    // Starting from 1 makes an empty shape a single value; a size of 0 makes the count 0, and
    // values is then not read.
    size_t count = 1;
    for (int64_t size : shape) {
        count *= static_cast<size_t>(size);
    }
    try {
        // x86-64 is little-endian, so the floats are written as they lie in memory.
        write_output_file(output_path(path), [&](std::FILE* file) {
            return std::fwrite(header.data(), 1, header.size(), file) == header.size() &&
                   (count == 0 || std::fwrite(values, sizeof(float), count, file) == count);
        });
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    return true;
}

bool read_npy_float32(const std::string& path, std::vector<int64_t>& shape, std::vector<float>& values,
                      std::string& error) {
    std::string bytes;
    if (!read_all(path, bytes, error)) {
        return false;
    }
    const std::string name = input_name(path);
    if (bytes.size() < kPreambleSize || bytes.compare(0, 6, "\x93NUMPY", 6) != 0) {
        error = name + " is not a NumPy .npy file";
        return false;
    }
    // Versions 2 and 3 keep the header length in four bytes.
    const int version = static_cast<unsigned char>(bytes[6]);
    const size_t length_bytes = version == 1 ? 2 : 4;
    // The length bytes must be present before the loop below indexes them.
    if (version < 1 || version > 3 || bytes.size() < 8 + length_bytes) {
        error = name + ": .npy version " + std::to_string(version) + " is not one this tool reads";
        return false;
    }
    size_t header_length = 0;
    for (size_t i = 0; i < length_bytes; ++i) {
        // Without the step through unsigned char, a byte of 0x80 or more could be sign-extended
        // and set all higher bits. The bytes 0x76 0x00 give 118.
        header_length |= static_cast<size_t>(static_cast<unsigned char>(bytes[8 + i])) << (8 * i);
    }
    const size_t data_start = 8 + length_bytes + header_length;
    // Equality is allowed: an array without elements ends with its header.
    if (data_start > bytes.size()) {
        error = name + ": the .npy header is cut short";
        return false;
    }
    const std::string dict = bytes.substr(8 + length_bytes, header_length);
    std::smatch descr;
    std::smatch order;
    std::smatch dims;
    // Each key is searched for separately, so their order in the dict does not matter.
    if (!std::regex_search(dict, descr, std::regex("'descr':\\s*'([^']*)'")) ||
        !std::regex_search(dict, order, std::regex("'fortran_order':\\s*(True|False)")) ||
        !std::regex_search(dict, dims, std::regex("'shape':\\s*\\(([0-9,\\s]*)\\)"))) {
        error = name + ": the .npy header is damaged";
        return false;
    }
    if (descr[1] != "<f4" || order[1] != "False") {
        error = name + " holds " + descr[1].str() + (order[1] == "True" ? " in Fortran order" : "") +
                ", not C-order float32 ('<f4')";
        return false;
    }
    shape.clear();
    int64_t count = 1;
    const std::string sizes = dims[1];
    const std::regex number("[0-9]+");
    for (auto it = std::sregex_iterator(sizes.begin(), sizes.end(), number); it != std::sregex_iterator(); ++it) {
        const std::string digits = it->str();
        // Twelve digits stay below 2^40, so longer numbers can be clamped without parsing, where
        // std::stoll might throw.
        const int64_t size = digits.size() > 12 ? kMaxElements : std::stoll(digits);
        shape.push_back(size);
        // Testing for 0 first avoids a division by zero, and dividing the limit avoids an overflow
        // in the product.
        count = size == 0 ? 0 : (count > kMaxElements / size ? kMaxElements : count * size);
    }
    // The data must match exactly: shape (2, 3) needs 24 bytes, and both missing and extra bytes
    // are refused.
    if (count >= kMaxElements || bytes.size() - data_start != static_cast<size_t>(count) * sizeof(float)) {
        error = name + ": shape " + shape_text(shape) + " needs " + std::to_string(count * 4) +
                " bytes of data, the file holds " + std::to_string(bytes.size() - data_start);
        return false;
    }
    // The first change to values, so a failed read leaves it alone, whereas shape may already hold
    // the parsed sizes.
    values.resize(static_cast<size_t>(count));
    if (count > 0) {
        // Copied bytewise because the data's offset in the string need not be aligned for float.
        std::memcpy(values.data(), bytes.data() + data_start, static_cast<size_t>(count) * sizeof(float));
    }
    return true;
}

} // namespace timbre::cli
