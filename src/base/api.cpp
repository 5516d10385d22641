// The library-wide exported functions: version, threads, outcome, log and
// load options.
#include <cstdlib>

#include "base/boundary.h"
#include "base/device.h"
#include "base/log.h"
#include "base/thread_count.h"
#include "timbre.h"

extern "C" {

const char* timbre_version(void) noexcept { return TIMBRE_VERSION_TEXT; }

int32_t timbre_set_num_threads(int32_t n) noexcept {
    // Documented beside the runner's calls: its text tells of this call too.
    timbre::clear_unit_error(timbre::Unit::runner);
    // The check sits inside the lambda because fail throws, and an exception leaving this noexcept
    // function would end the process.
    return timbre::api_call<int32_t>(timbre::Unit::runner, -1, [n] {
        if (n < 0) {
            timbre::fail(TIMBRE_ERROR_INVALID_ARGUMENT, "Thread count %d is negative (0 selects the default)",
                         static_cast<int>(n));
        }
        timbre::choose_thread_count(n);
        return 0;
    });
}

// Catches everything itself instead of going through api_call; -1 reports the failure, as no real
// thread count is negative.
int32_t timbre_get_num_threads(void) noexcept {
    try {
        return timbre::thread_count_in_force();
    } catch (...) {
        return -1;
    }
}

TimbreStatus timbre_last_status(void) noexcept { return timbre::last_status(); }

const char* timbre_last_error(void) noexcept { return timbre::last_error(); }

void timbre_set_log_callback(TimbreLogCallback cb, void* user_data) noexcept {
    timbre::api_call_void(timbre::Unit::library, [&] { timbre::set_log_sink(cb, user_data); });
}

void timbre_set_log_level(int32_t level) noexcept {
    timbre::api_call_void(timbre::Unit::library, [&] { timbre::set_log_level(level); });
}

// A null pointer is ignored. The whole struct is reset first, so a field not named below keeps its
// value-initialised state, and whatever the caller had set before is lost.
void timbre_load_options_init(TimbreLoadOptions* options) noexcept {
    timbre::api_call_void(timbre::Unit::library, [&] {
        if (options != nullptr) {
            *options = TimbreLoadOptions{};
            options->struct_size = static_cast<int32_t>(sizeof(TimbreLoadOptions));
            options->device = TIMBRE_DEVICE_CPU;
            options->precision = TIMBRE_PRECISION_FLOAT32;
            options->strict = 1;
        }
    });
}

// Releases with std::free, so the block must come from malloc or its relatives, not from new. Null
// is allowed and does nothing.
void torch_free(void* block) noexcept {
    timbre::api_call_void(timbre::Unit::library, [&] { std::free(block); });
}

int torch_cuda_available(void) noexcept {
    return timbre::api_call(timbre::Unit::library, 0, [] { return timbre::cuda_available() ? 1 : 0; });
}

// The result points to a string literal, so the caller must not free it. The first successful
// probe fixes the answer for the life of the process; a probe that throws leaves the static unset,
// and the next call tries again.
const char* torch_get_device(void) noexcept {
    return timbre::api_call<const char*>(timbre::Unit::library, "cpu", [] {
        // A function-local static is initialised once, thread-safely.
        static const char* const device = timbre::cuda_available() ? "cuda" : "cpu";
        return device;
    });
}

} // extern "C"
