/*
 * Chooses between CUDA and CPU and exports C functions for the version text, freeing blocks and
 * device queries. The device name is settled on the first call of torch_get_device and stays the
 * same for the rest of the process.
 */
#include "torch_wrapper/device.h"

#include <cstdlib>

#include <torch/cuda.h>

#include "timbre.h"
#include "torch_wrapper/error_text.h"

namespace timbre {

c10::Device select_device(int cuda_flag) {
    if (cuda_flag != 0 && torch::cuda::is_available()) {
        // Index -1 means the current CUDA device, not a fixed one.
        return c10::Device(c10::DeviceType::CUDA, -1);
    }
    return c10::Device(c10::DeviceType::CPU, -1);
}

} // namespace timbre

extern "C" {

const char* timbre_version(void) noexcept { return TIMBRE_VERSION_TEXT; }

void torch_free(void* block) noexcept { std::free(block); }

int torch_cuda_available(void) noexcept {
    return timbre::guarded(0, timbre::ignore_error, [] { return torch::cuda::is_available() ? 1 : 0; });
}

const char* torch_get_device(void) noexcept {
    // A function-local static is initialised once, thread-safely.
    static const char* const dev = torch_cuda_available() ? "cuda" : "cpu";
    return dev;
}

} // extern "C"
