/*
 * Turns float32 arrays into .npy bytes and back. Writing checks the shape, builds a padded header
 * and hands header and floats to write_output_file. Reading loads the whole input into one string,
 * finds the dict text by the header's length field, parses it, and copies the remaining bytes into
 * floats once their number matches the shape. Sizes read from a file are bounded before they are
 * multiplied or used to allocate. Failures leave through fail as exceptions, so a partly filled
 * array is never returned.
 */
#include "base/npy_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/output_file.h"
#include "base/status.h"
#include "base/stream_copy.h"

namespace timbre {
namespace {

constexpr size_t kPreambleSize = 10; // magic (6), version (2), header length (2)
constexpr size_t kAlignment = 64;
// A size of more digits is beyond kMaxNpyElements whatever its value.
constexpr size_t kMaxSizeDigits = 12;

// Writes the shape as a Python tuple, for the header and for messages: {} gives "()", {5} gives
// "(5,)" and {2, 3} gives "(2, 3)". Without its comma, "(5)" would be a plain number in Python.
std::string shape_text(const std::vector<int64_t>& shape) {
    std::string text = "(";
    for (size_t i = 0; i < shape.size(); ++i) {
        text += (i > 0 ? ", " : "") + std::to_string(shape[i]);
    }
    return text + (shape.size() == 1 ? ",)" : ")");
}

// What `path` holds: a regular file as its size says, a stream (a pipe, a
// device, standard input) up to kMaxStreamBytes.
std::string read_all(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        fail(TIMBRE_ERROR_IO, "cannot read %s: %s", path.c_str(), std::strerror(errno));
    }
    const int fd = open_seekable(path);
    // open_seekable returns a folder as it opened it, so the refusal has to happen here.
    if (::fstat(fd, &status) != 0 || S_ISDIR(status.st_mode)) {
        const int error = S_ISDIR(status.st_mode) ? EISDIR : errno;
        ::close(fd);
        fail(TIMBRE_ERROR_IO, "cannot read %s: %s", path.c_str(), std::strerror(error));
    }
    // This is the size of the opened file or of the stream's copy in memory; the first stat could
    // not give the length of a pipe.
    std::string bytes(static_cast<size_t>(status.st_size), '\0');
    size_t done = 0;
    while (done < bytes.size()) {
        // pread may return less than asked, so the loop goes on from `done`; the explicit offset
        // makes the descriptor's own position irrelevant.
        const ssize_t got = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            // A read of 0 before the expected end means the file shrank after fstat. It sets no
            // errno, so 0 marks this case. errno is saved before close can overwrite it.
            const int error = got < 0 ? errno : 0;
            ::close(fd);
            if (error == 0) {
                fail(TIMBRE_ERROR_IO, "cannot read %s: it ended at byte %zu of %zu", path.c_str(), done,
                     bytes.size());
            }
            fail(TIMBRE_ERROR_IO, "cannot read %s: %s", path.c_str(), std::strerror(error));
        }
        done += static_cast<size_t>(got);
    }
    ::close(fd);
    return bytes;
}

// The three entries of the header's dict, as NumPy writes it:
// {'descr': '<f4', 'fortran_order': False, 'shape': (2, 3), }
struct HeaderFields {
    std::string descr;
    std::string fortran_order; // "True" or "False"
    std::vector<std::string> sizes;
};

// Reads the dict in one pass, left to right, without recursion or
// backtracking: quoted keys, and values that are a quoted text, a word or a
// tuple of sizes. False for anything else, an unknown or repeated key or a
// missing one.
class HeaderParser {
public:
    explicit HeaderParser(const std::string& text) : text_(text) {}

    bool parse(HeaderFields& fields) {
        bool descr = false, order = false, shape = false;
        if (!take('{')) {
            return false;
        }
        // Each pass has to consume a quoted key, so the loop also ends on text that stops early.
        // "{}" leaves it at once and fails the final check for the three keys.
        while (!take('}')) {
            std::string key;
            if (!quoted(key) || !take(':')) {
                return false;
            }
            bool* seen = key == "descr" ? &descr : key == "fortran_order" ? &order : key == "shape" ? &shape : nullptr;
            if (seen == nullptr || *seen) {
                return false;
            }
            *seen = true;
            const bool value = key == "descr"           ? quoted(fields.descr)
                               : key == "fortran_order" ? word(fields.fortran_order)
                                                        : sizes(fields.sizes);
            if (!value) {
                return false;
            }
            // The comma may be missing only before the closing brace; one that stands there, as
            // NumPy writes it, is accepted too.
            if (!take(',') && !next_is('}')) {
                return false;
            }
        }
        // The padding blanks and the newline after the dict belong to the header text; anything
        // else after the brace makes the parse fail.
        skip_blanks();
        return descr && order && shape && at_ == text_.size();
    }

private:
    void skip_blanks() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n')) {
            ++at_;
        }
    }

    bool next_is(char c) {
        skip_blanks();
        return at_ < text_.size() && text_[at_] == c;
    }

    // Consumes `c` when it comes next after blanks. On a mismatch only the blanks are passed, so
    // callers can try another character at the same place.
    bool take(char c) {
        if (!next_is(c)) {
            return false;
        }
        ++at_;
        return true;
    }

    // 'text' or "text", without escapes (NumPy's keys and types have none).
    bool quoted(std::string& out) {
        skip_blanks();
        if (at_ >= text_.size() || (text_[at_] != '\'' && text_[at_] != '"')) {
            return false;
        }
        // The closing quote must be of the same kind as the opening one.
        const size_t end = text_.find(text_[at_], at_ + 1);
        if (end == std::string::npos) {
            return false;
        }
        out = text_.substr(at_ + 1, end - at_ - 1);
        at_ = end + 1;
        return true;
    }

    bool word(std::string& out) {
        skip_blanks();
        const size_t start = at_;
        // The cast matters: isalpha is undefined for a negative char, which a damaged header can
        // contain.
        while (at_ < text_.size() && std::isalpha(static_cast<unsigned char>(text_[at_]))) {
            ++at_;
        }
        out = text_.substr(start, at_ - start);
        return out == "True" || out == "False";
    }

    // (), (n,) or (n, m, ...) with an optional trailing comma.
    bool sizes(std::vector<std::string>& out) {
        if (!take('(')) {
            return false;
        }
        while (!take(')')) {
            skip_blanks();
            const size_t start = at_;
            while (at_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[at_]))) {
                ++at_;
            }
            // No digit where a size is due refuses "(-1,)", "(,)" and "(2,,3)".
            if (at_ == start) {
                return false;
            }
            out.push_back(text_.substr(start, at_ - start));
            if (!take(',') && !next_is(')')) {
                return false;
            }
        }
        return true;
    }

    // Only a reference: read_npy passes a temporary string, which lives just until the end of the
    // statement that calls parse.
    const std::string& text_;
    size_t at_ = 0;
};

} // namespace

std::string npy_header(const std::vector<int64_t>& shape) {
    std::string dict = "{'descr': '<f4', 'fortran_order': False, 'shape': " + shape_text(shape) + ", }";
    const size_t unpadded = kPreambleSize + dict.size() + 1; // + the closing newline
    // For shape (2, 3) the dict has 59 characters, so unpadded is 10 + 59 + 1 = 70 and 58 blanks
    // bring the header to 128 bytes. The outer remainder adds none when the length already fits.
    dict.append((kAlignment - unpadded % kAlignment) % kAlignment, ' ');
    dict.push_back('\n');
    // The explicit length 8 keeps the zero version byte, at which a plain C string would end.
    std::string header("\x93NUMPY\x01\x00", 8);
    // The length goes low byte first and counts the blanks and the newline: 118 for shape (2, 3),
    // stored as 0x76 0x00.
    header.push_back(static_cast<char>(dict.size() & 0xff));
    header.push_back(static_cast<char>((dict.size() >> 8) & 0xff));
    return header + dict;
}

void write_npy(const std::string& path, const float* values, const std::vector<int64_t>& shape) {
    static_assert(sizeof(float) == 4, "float32 expected");
    // An empty shape stays at 1: a scalar, one float.
    int64_t count = 1;
    for (size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] < 0) {
            fail(TIMBRE_ERROR_INVALID_ARGUMENT, "Size %zu of the array for %s is %lld (must not be negative)", i,
                 path.c_str(), static_cast<long long>(shape[i]));
        }
        // Dividing the limit instead of multiplying the count keeps the test itself from
        // overflowing; the check for a size above 0 prevents a division by zero.
        if (shape[i] > 0 && count > kMaxNpyElements / shape[i]) {
            fail(TIMBRE_ERROR_INVALID_ARGUMENT, "The array for %s of shape %s has more than 2^40 elements",
                 path.c_str(), shape_text(shape).c_str());
        }
        count *= shape[i];
    }
    const std::string header = npy_header(shape);
    const auto floats = static_cast<size_t>(count);
    // x86-64 is little-endian, so the floats are written as they lie in memory.
    write_output_file(path, [&](std::FILE* file) {
        // A short write returns false, which write_output_file reports as a failure. With no
        // elements `values` is not touched, so it may be null.
        return std::fwrite(header.data(), 1, header.size(), file) == header.size() &&
               (floats == 0 || std::fwrite(values, sizeof(float), floats, file) == floats);
    });
}

NpyArray read_npy(const std::string& path) {
    const std::string bytes = read_all(path);
    const char* name = path.c_str();
    if (bytes.size() < kPreambleSize || bytes.compare(0, 6, "\x93NUMPY", 6) != 0) {
        fail(TIMBRE_ERROR_FORMAT, "%s is not a NumPy .npy file", name);
    }
    // Versions 2 and 3 keep the header length in four bytes.
    const int version = static_cast<unsigned char>(bytes[6]);
    // The length field must be present in full before the loop below reads bytes[8 + i].
    const size_t length_bytes = version == 1 ? 2 : 4;
    if (version < 1 || version > 3 || bytes.size() < 8 + length_bytes) {
        fail(TIMBRE_ERROR_UNSUPPORTED, "%s: .npy version %d is not one this library reads", name, version);
    }
    size_t header_length = 0;
    for (size_t i = 0; i < length_bytes; ++i) {
        // Low byte first. Without the unsigned cast a byte of 0x80 or more would be sign-extended
        // and set the higher bits.
        header_length |= static_cast<size_t>(static_cast<unsigned char>(bytes[8 + i])) << (8 * i);
    }
    const size_t data_start = 8 + length_bytes + header_length;
    if (data_start > bytes.size()) {
        fail(TIMBRE_ERROR_FORMAT, "%s: the .npy header is cut short", name);
    }
    HeaderFields fields;
    if (!HeaderParser(bytes.substr(8 + length_bytes, header_length)).parse(fields)) {
        fail(TIMBRE_ERROR_FORMAT, "%s: the .npy header is damaged", name);
    }
    if (fields.descr != "<f4" || fields.fortran_order != "False") {
        fail(TIMBRE_ERROR_UNSUPPORTED, "%s holds %s%s, not C-order float32 ('<f4')", name, fields.descr.c_str(),
             fields.fortran_order == "True" ? " in Fortran order" : "");
    }
    NpyArray array;
    int64_t count = 1;
    for (const std::string& digits : fields.sizes) {
        // Twelve digits are at most 999999999999, below 2^40, so stoll cannot overflow; longer
        // text becomes the limit itself.
        const int64_t size = digits.size() > kMaxSizeDigits ? kMaxNpyElements : std::stoll(digits);
        array.shape.push_back(size);
        // The product sticks at the limit instead of overflowing, unless a size of 0 makes it 0;
        // that case is also kept away from the division.
        count = size == 0 ? 0 : (count > kMaxNpyElements / size ? kMaxNpyElements : count * size);
    }
    const size_t data_bytes = bytes.size() - data_start;
    // The match is exact, so surplus bytes are refused like missing ones: shape (2, 3) needs 24.
    // The limit is tested first, before anything is allocated for the floats.
    if (count >= kMaxNpyElements || data_bytes != static_cast<size_t>(count) * sizeof(float)) {
        fail(TIMBRE_ERROR_FORMAT, "%s: shape %s needs %lld bytes of data, the file holds %zu", name,
             shape_text(array.shape).c_str(), static_cast<long long>(count * 4), data_bytes);
    }
    array.values.resize(static_cast<size_t>(count));
    if (count > 0) {
        std::memcpy(array.values.data(), bytes.data() + data_start, data_bytes);
    }
    return array;
}

} // namespace timbre
