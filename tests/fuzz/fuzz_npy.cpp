// The .npy reader: arbitrary bytes as a file. Its refusals are FORMAT,
// UNSUPPORTED or (for a size past its limits) OUT_OF_MEMORY; anything else,
// a crash, or a read array that is not what its shape says is a bug.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz_input_file.h"
#include "timbre.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* path = timbre::fuzz::input_as_file(data, size);
    if (path == nullptr) {
        return 0;
    }
    timbre_set_log_level(-1);
    TimbreArray array{};
    if (timbre_read_npy(path, &array) == 0) {
        int64_t count = 1;
        for (int32_t i = 0; i < array.ndim; ++i) {
            count *= array.shape[i];
        }
        if (count != array.count || static_cast<size_t>(count) * sizeof(float) > size) {
            std::abort();
        }
        volatile float last = count > 0 ? array.values[count - 1] : 0.0f;
        (void)last;
        timbre_free_array(&array);
        return 0;
    }
    const TimbreStatus status = timbre_last_status();
    if (status != TIMBRE_ERROR_FORMAT && status != TIMBRE_ERROR_UNSUPPORTED && status != TIMBRE_ERROR_OUT_OF_MEMORY) {
        std::abort();
    }
    return 0;
}
