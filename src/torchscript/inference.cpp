// Running a TorchScript model's forward on one flat float buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include "timbre.h"
#include "base/error_text.h"
#include "torchscript/last_error.h"
#include "base/thread_count.h"
#include "torchscript/torch_model.h"

namespace timbre {
namespace {

// The tensor that forward's result stands for: the result itself, or the
// first element of a tuple. Sets the error text and gives nothing otherwise.
std::optional<torch::Tensor> output_tensor(const torch::jit::IValue& result) {
    if (result.isTensor()) {
        return result.toTensor();
    }
    if (result.isTuple()) {
        const auto& elements = result.toTupleRef().elements();
        if (!elements.empty() && elements[0].isTensor()) {
            return elements[0].toTensor();
        }
        set_error("Model returned tuple but first element is not a tensor");
        return std::nullopt;
    }
    set_error("Model output is not a tensor or tuple");
    return std::nullopt;
}

struct FreeBlock {
    void operator()(float* block) const noexcept { std::free(block); }
};

float* run_forward(TorchModel& model, const float* input, int32_t length, int32_t* out_length) {
    follow_thread_count();
    // The framework gets its own copy: the caller's array is only read here.
    torch::Tensor in = torch::from_blob(const_cast<float*>(input), {1, length}, torch::TensorOptions(torch::kFloat32))
                           .clone()
                           .to(model.device);
    const torch::jit::IValue result = model.module.get_method("forward")({in});
    std::optional<torch::Tensor> found = output_tensor(result);
    if (!found) {
        return nullptr;
    }
    const torch::Tensor output = found->contiguous().cpu();

    const int64_t count = output.numel();
    if (count > std::numeric_limits<int32_t>::max()) {
        set_error("Inference failed: output has %lld elements, more than %d", static_cast<long long>(count),
                  std::numeric_limits<int32_t>::max());
        return nullptr;
    }
    const int32_t n = static_cast<int32_t>(count);
    // At least one byte, so an empty output still gets a block to free.
    std::unique_ptr<float, FreeBlock> block(static_cast<float*>(std::malloc(n > 0 ? n * sizeof(float) : 1)));
    if (!block) {
        set_error("malloc failed for %d floats", n);
        return nullptr;
    }
    const float* data = output.data_ptr<float>(); // raises unless the elements are 32-bit floats
    if (n > 0) {
        std::memcpy(block.get(), data, n * sizeof(float));
    }
    *out_length = n;
    return block.release();
}

} // namespace
} // namespace timbre

extern "C" {

float* torch_inference(TorchModel* model, const float* input, int32_t length, int32_t* out_length) noexcept {
    timbre::clear_error();
    if (model == nullptr || input == nullptr || length <= 0 || out_length == nullptr) {
        timbre::set_error("Invalid arguments to torch_inference");
        return nullptr;
    }
    *out_length = 0;
    auto report = [](const char* what) { timbre::set_error("Inference failed: %s", what); };
    return timbre::guarded<float*>(nullptr, report,
                                   [&] { return timbre::run_forward(*model, input, length, out_length); });
}

int torch_inference_audio(void) noexcept {
    timbre::clear_error();
    timbre::set_error("torch_inference_audio not yet implemented");
    return -1;
}

} // extern "C"
