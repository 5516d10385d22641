// The library-wide exported functions: version, threads, outcome, log, load
// options and .npy arrays.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/boundary.h"
#include "base/device.h"
#include "base/log.h"
#include "base/npy_file.h"
#include "base/thread_count.h"
#include "timbre.h"

namespace {

// A copy of `count` items at `items` on the C heap: a block to free even for none.
template <typename Item>
Item* heap_copy(const Item* items, size_t count, const char* what) {
    // malloc(0) may return NULL, so room for at least one item is requested and NULL can only mean
    // that memory ran out.
    auto* copy = static_cast<Item*>(std::malloc(sizeof(Item) * (count > 0 ? count : 1)));
    if (copy == nullptr) {
        timbre::fail(TIMBRE_ERROR_OUT_OF_MEMORY, "Out of memory for the %zu %s", count, what);
    }
    // An empty vector's data() may be NULL, which memcpy must not be given even for zero bytes.
    if (count > 0) {
        std::memcpy(copy, items, sizeof(Item) * count);
    }
    return copy;
}

} // namespace

extern "C" {

const char* timbre_version(void) noexcept { return TIMBRE_VERSION_TEXT; }

int32_t timbre_set_num_threads(int32_t n) noexcept {
    // Documented beside the runner's calls: its text tells of this call too.
    timbre::clear_unit_error(timbre::Unit::runner);
    // Returns 0 on success and -1 on failure. Zero passes the check and goes on to
    // choose_thread_count.
    return timbre::api_call<int32_t>(timbre::Unit::runner, -1, [n] {
        if (n < 0) {
            timbre::fail(TIMBRE_ERROR_INVALID_ARGUMENT, "Thread count %d is negative (0 selects the default)",
                         static_cast<int>(n));
        }
        timbre::choose_thread_count(n);
        return 0;
    });
}

// Runs outside api_call, so the guard does not replace the outcome recorded by an earlier call.
// The catch is needed because an exception leaving a noexcept function ends the process.
int32_t timbre_get_num_threads(void) noexcept {
    try {
        return timbre::thread_count_in_force();
    } catch (...) {
        return -1;
    }
}

// This and timbre_last_error bypass api_call as well: its record_success would overwrite the very
// outcome being asked for.
TimbreStatus timbre_last_status(void) noexcept { return timbre::last_status(); }

const char* timbre_last_error(void) noexcept { return timbre::last_error(); }

void timbre_set_log_callback(TimbreLogCallback cb, void* user_data) noexcept {
    // Capturing by reference is enough, as the guard runs the body before this function returns.
    timbre::api_call_void(timbre::Unit::library, [&] { timbre::set_log_sink(cb, user_data); });
}

void timbre_set_log_level(int32_t level) noexcept {
    timbre::api_call_void(timbre::Unit::library, [&] { timbre::set_log_level(level); });
}

void timbre_load_options_init(TimbreLoadOptions* options) noexcept {
    timbre::api_call_void(timbre::Unit::library, [&] {
        // NULL is accepted and changes nothing; the call still counts as a success. Otherwise
        // every field is first reset, then those with a set default are filled in, struct_size
        // with the size this library was built with.
        if (options != nullptr) {
            *options = TimbreLoadOptions{};
            options->struct_size = static_cast<int32_t>(sizeof(TimbreLoadOptions));
            options->device = TIMBRE_DEVICE_CPU;
            options->precision = TIMBRE_PRECISION_FLOAT32;
            options->strict = 1;
        }
    });
}

// The block must come from the C heap, as heap_copy's do; NULL is allowed.
void torch_free(void* block) noexcept {
    timbre::api_call_void(timbre::Unit::library, [&] { std::free(block); });
}

int torch_cuda_available(void) noexcept {
    // An exception also gives 0, so only the recorded status tells a failed query from a machine
    // without CUDA.
    return timbre::api_call(timbre::Unit::library, 0, [] { return timbre::cuda_available() ? 1 : 0; });
}

// Unlike torch_cuda_available, this keeps its first answer for the life of the process. If the
// query throws, the static stays uninitialised: the caller gets "cpu" and the next call asks
// again. The text is a literal and must not be freed.
const char* torch_get_device(void) noexcept {
    return timbre::api_call<const char*>(timbre::Unit::library, "cpu", [] {
        // A function-local static is initialised once, thread-safely.
        static const char* const device = timbre::cuda_available() ? "cuda" : "cpu";
        return device;
    });
}

// NumPy 2.0's limit on dimensions.
constexpr int32_t kMaxNpyDimensions = 64;

int32_t timbre_write_npy(const char* path, const float* values, const int64_t* shape, int32_t ndim) noexcept {
    return timbre::api_call<int32_t>(timbre::Unit::library, -1, [&] {
        if (path == nullptr) {
            timbre::fail(TIMBRE_ERROR_INVALID_ARGUMENT, "path is NULL");
        }
        // Checked before `shape` is read, because ndim decides how many entries are copied from
        // it.
        if (ndim < 0 || ndim > kMaxNpyDimensions) {
            timbre::fail(TIMBRE_ERROR_INVALID_ARGUMENT, "ndim is %d (must be 0..%d)", static_cast<int>(ndim),
                         static_cast<int>(kMaxNpyDimensions));
        }
        if (shape == nullptr && ndim > 0) {
            timbre::fail(TIMBRE_ERROR_INVALID_ARGUMENT, "shape is NULL");
        }
        // With ndim 0 the range is empty, so a NULL shape is fine. Such a scalar still holds one
        // value, and `values` may then not be NULL.
        const std::vector<int64_t> sizes(shape, shape + ndim);
        bool empty = false;
        for (int64_t size : sizes) {
            // One zero size leaves the array without elements: shape {3, 0, 2} may come with NULL
            // values.
            empty = empty || size == 0;
        }
        if (values == nullptr && !empty) {
            timbre::fail(TIMBRE_ERROR_INVALID_ARGUMENT, "values is NULL");
        }
        timbre::write_npy(path, values, sizes);
        return 0;
    });
}

// On success the caller owns both blocks and releases them with timbre_free_array. `out` is
// overwritten without freeing what it held, so an array still in use there must be freed first.
// When reading or copying fails, `out` stays zeroed.
int32_t timbre_read_npy(const char* path, TimbreArray* out) noexcept {
    return timbre::api_call<int32_t>(timbre::Unit::library, -1, [&] {
        if (path == nullptr || out == nullptr) {
            timbre::fail(TIMBRE_ERROR_INVALID_ARGUMENT, "%s is NULL", path == nullptr ? "path" : "out");
        }
        *out = TimbreArray{};
        const timbre::NpyArray array = timbre::read_npy(path);
        float* values = heap_copy(array.values.data(), array.values.size(), "values of the array");
        int64_t* shape = nullptr;
        // The first block is a bare pointer that nothing else would release if the second
        // allocation throws.
        try {
            shape = heap_copy(array.shape.data(), array.shape.size(), "sizes of the array");
        } catch (...) {
            std::free(values);
            throw;
        }
        // Filled in only once both copies exist, so `out` never holds half an array.
        out->values = values;
        out->count = static_cast<int64_t>(array.values.size());
        out->shape = shape;
        out->ndim = static_cast<int32_t>(array.shape.size());
        return 0;
    });
}

void timbre_free_array(TimbreArray* array) noexcept {
    timbre::api_call_void(timbre::Unit::library, [&] {
        if (array == nullptr) {
            return;
        }
        // free accepts NULL, so a zeroed array is fine here. Zeroing the struct afterwards makes a
        // second call on it harmless.
        std::free(array->values);
        std::free(array->shape);
        *array = TimbreArray{};
    });
}

} // extern "C"
