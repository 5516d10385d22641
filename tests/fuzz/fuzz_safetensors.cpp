// Safetensors reader fuzz target: the input is written to a file, opened, and
// every tensor of a float type is loaded in both precisions. A refusal that
// blames the file (FORMAT, or UNSUPPORTED for a tensor of another type) is an
// expected outcome; anything else is a bug.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <torch/torch.h>

#include "base/status.h"
#include "fuzz_input_file.h"
#include "safetensors/safetensors_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* path = timbre::fuzz::input_as_file(data, size);
    if (path == nullptr) {
        return 0;
    }
    try {
        const timbre::safetensors::File file(path);
        volatile float sum = 0.0f;
        for (const auto& entry : file.tensors()) {
            try {
                for (const torch::ScalarType type : {torch::kFloat, torch::kBFloat16}) {
                    // Every value must be readable; NaN and infinity are fine.
                    sum = sum + file.load(entry, type).to(torch::kFloat).sum().item<float>();
                }
            } catch (const timbre::Error& error) {
                if (error.status() != TIMBRE_ERROR_UNSUPPORTED) {
                    std::abort();
                }
            }
        }
        (void)sum;
    } catch (const timbre::Error& error) {
        if (error.status() != TIMBRE_ERROR_FORMAT) {
            std::abort();
        }
    }
    return 0;
}
