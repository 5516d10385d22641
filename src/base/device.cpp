/*
 * Asks the framework about CUDA only when the flag is nonzero, falling back to the CPU without an
 * error.
 */
#include "base/device.h"

#include <torch/cuda.h>

namespace timbre {

bool cuda_available() { return torch::cuda::is_available(); }

c10::Device select_device(int cuda_flag) {
    if (cuda_flag != 0 && cuda_available()) {
        return c10::Device(c10::DeviceType::CUDA, -1);
    }
    return c10::Device(c10::DeviceType::CPU, -1);
}

} // namespace timbre
