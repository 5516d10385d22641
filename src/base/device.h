// Choice of compute device from a loader's CUDA flag.
#pragma once

#include <c10/core/Device.h>

namespace timbre {

// Whether the framework reports a usable CUDA device right now.
bool cuda_available();

// CPU for flag 0; CUDA (index -1) for any other flag when the framework
// reports CUDA available right now; otherwise the CPU.
c10::Device select_device(int cuda_flag);

} // namespace timbre
