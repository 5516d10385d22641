// The TorchScript runner's exported functions: each checks its arguments,
// then runs the internal call inside the boundary guard. The runner's own
// text (torch_get_last_error) is emptied on entry of each call that can fail.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "base/boundary.h"
#include "timbre.h"
#include "torchscript/inference.h"
#include "torchscript/model_handle.h"
#include "torchscript/model_info.h"

namespace {

using timbre::Unit;

// A C-heap copy of a contiguous float32 CPU tensor; at least one byte, so an
// empty one still gives a block to free.
float* c_heap_floats(const torch::Tensor& values) {
    const std::size_t bytes = static_cast<std::size_t>(values.numel()) * sizeof(float);
    auto* block = static_cast<float*>(std::malloc(bytes > 0 ? bytes : 1));
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    if (bytes > 0) {
        std::memcpy(block, values.data_ptr<float>(), bytes);
    }
    return block;
}

char* c_heap_text(const std::string& text) {
    auto* block = static_cast<char*>(std::malloc(text.size() + 1));
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    std::memcpy(block, text.c_str(), text.size() + 1);
    return block;
}

} // namespace

extern "C" {

const char* torch_get_last_error(void) noexcept { return timbre::unit_error(Unit::runner); }

// A predicate: either answer records TIMBRE_OK, without text or line.
int torch_is_torchscript(const char* path) noexcept {
    timbre::clear_unit_error(Unit::runner);
    return timbre::api_call(Unit::runner, 0, [&] { return path != nullptr && timbre::is_torchscript(path) ? 1 : 0; });
}

TorchModel* torch_load_model(const char* path, int cuda_flag) noexcept {
    timbre::clear_unit_error(Unit::runner);
    return timbre::api_call<TorchModel*>(Unit::runner, nullptr, [&] {
        if (path == nullptr) {
            timbre::fail(TIMBRE_ERROR_INVALID_ARGUMENT, "model_path is NULL");
        }
        return timbre::load_model(path, cuda_flag).release();
    });
}

void torch_unload_model(TorchModel* model) noexcept {
    timbre::api_call_void(Unit::runner, [&] { timbre::unload_model(model); });
}

float* torch_inference(TorchModel* model, const float* input, int32_t length, int32_t* out_length) noexcept {
    timbre::clear_unit_error(Unit::runner);
    return timbre::api_call<float*>(Unit::runner, nullptr, [&] {
        if (model == nullptr || input == nullptr || out_length == nullptr) {
            timbre::fail(TIMBRE_ERROR_INVALID_ARGUMENT, "%s is NULL",
                         model == nullptr ? "model" : input == nullptr ? "input" : "out_length");
        }
        if (length <= 0) {
            timbre::fail(TIMBRE_ERROR_INVALID_ARGUMENT, "input length %d is not positive", static_cast<int>(length));
        }
        *out_length = 0;
        // The framework gets its own copy: the caller's array is only read.
        const torch::Tensor in = torch::from_blob(const_cast<float*>(input), {1, length}, torch::kFloat32).clone();
        const torch::Tensor output = timbre::run_forward(*model, in);
        float* block = c_heap_floats(output);
        *out_length = static_cast<int32_t>(output.numel());
        return block;
    });
}

int torch_inference_audio(void) noexcept {
    timbre::clear_unit_error(Unit::runner);
    return timbre::api_call(Unit::runner, -1, []() -> int {
        timbre::fail(TIMBRE_ERROR_UNSUPPORTED, "torch_inference_audio not yet implemented");
    });
}

char* torch_model_info(TorchModel* model) noexcept {
    timbre::clear_unit_error(Unit::runner);
    return timbre::api_call<char*>(Unit::runner, nullptr, [&] {
        if (model == nullptr) {
            timbre::fail(TIMBRE_ERROR_INVALID_ARGUMENT, "model is NULL");
        }
        return c_heap_text(timbre::describe(*model));
    });
}

} // extern "C"
