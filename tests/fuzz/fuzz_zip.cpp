// Zip reader fuzz target: the input is written to a file, its central
// directory read, and every stored entry checked against its checksum. A
// FORMAT refusal is the expected outcome; anything else is a bug.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/status.h"
#include "fuzz_input_file.h"
#include "zip/checksum.h"
#include "zip/directory.h"
#include "zip/input_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* path = timbre::fuzz::input_as_file(data, size);
    if (path == nullptr) {
        return 0;
    }
    try {
        const timbre::zip::InputFile file(path);
        for (const timbre::zip::Entry& entry : timbre::zip::read_directory(file)) {
            // What the reader accepted lies inside the file.
            if (entry.data_offset > file.size() || entry.compressed_size > file.size() - entry.data_offset) {
                std::abort();
            }
            if (entry.method == timbre::zip::kStored) {
                timbre::zip::check_stored_checksum(file, entry);
            }
        }
    } catch (const timbre::Error& error) {
        if (error.status() != TIMBRE_ERROR_FORMAT) {
            std::abort();
        }
    }
    return 0;
}
