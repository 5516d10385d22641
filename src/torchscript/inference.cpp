/*
 * Runs a model's forward and brings its result into the one form callers take. The input is moved
 * to the model's device, the call's exceptions become library errors, and the output is unwrapped,
 * checked for size and type, and only then copied to the host.
 */
#include "torchscript/inference.h"

#include <cstdint>
#include <limits>
#include <new>

#include "base/status.h"
#include "base/thread_count.h"

namespace timbre {
namespace {

// The tensor that forward's result stands for.
torch::Tensor output_tensor(const torch::jit::IValue& result) {
    if (result.isTensor()) {
        return result.toTensor();
    }
    if (!result.isTuple()) {
        fail(TIMBRE_ERROR_MODEL, "Model output is %s, not a tensor or a tuple", result.type()->annotation_str().c_str());
    }
    // Elements after the first are ignored, so (tensor, state) yields just the tensor.
    const auto& elements = result.toTupleRef().elements();
    if (elements.empty()) {
        fail(TIMBRE_ERROR_MODEL, "Model output is an empty tuple, not a tensor");
    }
    if (!elements[0].isTensor()) {
        fail(TIMBRE_ERROR_MODEL, "Model output is a tuple whose first element is %s, not a tensor",
             elements[0].type()->annotation_str().c_str());
    }
    return elements[0].toTensor();
}

} // namespace

torch::Tensor run_forward(const TorchModel& model, const torch::Tensor& input) {
    follow_thread_count();
    const c10::optional<torch::jit::Method> forward = model.module.find_method("forward");
    if (!forward) {
        fail(TIMBRE_ERROR_MODEL, "Model has no forward method");
    }
    torch::jit::IValue result;
    try {
        result = (*forward)({input.to(model.device)});
    } catch (const std::bad_alloc&) {
        // Both later handlers would otherwise swallow this: bad_alloc is a std::exception too, and
        // would be reported as a model error.
        throw;
    } catch (const c10::Error& e) {
        fail(TIMBRE_ERROR_MODEL, "Inference failed: %s", e.what_without_backtrace());
    } catch (const std::exception& e) { // an exception the model's code raised
        fail(TIMBRE_ERROR_MODEL, "Inference failed: %s", e.what());
    }
    const torch::Tensor output = output_tensor(result);
    // Keeps the element count within int32_t, the type torch_inference reports it in; checked
    // before the copy below is made.
    if (output.numel() > std::numeric_limits<int32_t>::max()) {
        fail(TIMBRE_ERROR_UNSUPPORTED, "Inference failed: output has %lld elements, more than %d",
             static_cast<long long>(output.numel()), std::numeric_limits<int32_t>::max());
    }
    if (output.scalar_type() != torch::kFloat32) {
        fail(TIMBRE_ERROR_MODEL, "Model output holds %s elements, not Float", c10::toString(output.scalar_type()));
    }
    // Returns the same tensor without copying when it is already contiguous and on the CPU.
    return output.contiguous().cpu();
}

} // namespace timbre
