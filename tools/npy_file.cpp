/*
 * Moves float32 arrays between the caller's vectors and the library's .npy reader and writer,
 * turning '-' into a device path for the call and back into a readable name in errors.
 */
#include "npy_file.h"

#include "library_failure.h"
#include "standard_streams.h"
#include "timbre.h"

namespace timbre::cli {

bool write_npy_float32(const std::string& path, const float* values, const std::vector<int64_t>& shape,
                       std::string& error) {
    if (timbre_write_npy(output_path(path).c_str(), values, shape.data(), static_cast<int32_t>(shape.size())) != 0) {
        error = library_failure("cannot write " + output_name(path));
        return false;
    }
    return true;
}

bool read_npy_float32(const std::string& path, std::vector<int64_t>& shape, std::vector<float>& values,
                      std::string& error) {
    const std::string readable = input_path(path);
    TimbreArray array{};
    if (timbre_read_npy(readable.c_str(), &array) != 0) {
        // The library names the path it read; the user named standard input.
        error = library_failure("cannot read " + input_name(path));
        // For '-' a message that begins with the device path is reworded: "/dev/stdin: bad header"
        // would become "standard input: bad header". A real path equals readable, so its message
        // stays as it is.
        if (readable != path && error.compare(0, readable.size(), readable) == 0) {
            error = input_name(path) + error.substr(readable.size());
        }
        return false;
    }
    // Both vectors take copies before the library's array is freed; a failed read returns above
    // and leaves them untouched.
    shape.assign(array.shape, array.shape + array.ndim);
    values.assign(array.values, array.values + array.count);
    timbre_free_array(&array);
    return true;
}

} // namespace timbre::cli
