/*
 * Stops a command early when the GPU was asked for but libtorch cannot use one; otherwise lets it
 * go on.
 */
#include "device_option.h"

#include "timbre.h"

namespace timbre::cli {

int check_cuda_option(const ParsedArgs& parsed) {
    if (cuda_flag(parsed) != 0 && torch_cuda_available() == 0) {
        return fail("--cuda: no usable CUDA device on this machine (libtorch finds no GPU and driver); "
                    "leave out --cuda to run on the CPU");
    }
    return 0;
}

} // namespace timbre::cli
