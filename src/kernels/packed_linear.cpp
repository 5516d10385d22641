/*
 * Packs a linear layer's weight once and applies it to inputs with any number of leading
 * dimensions. pack prefers the framework's two mkldnn operators, reached through the dispatcher,
 * and otherwise turns to onednn_pack; the call operator follows whichever of the two pack filled
 * in. A layer that could not be packed stays empty, so callers test packed() before the call.
 */
#include "kernels/packed_linear.h"

#include <ATen/Context.h>
#include <ATen/core/dispatch/Dispatcher.h>
#include <torch/torch.h>

#include <optional>
#include <vector>

namespace timbre::kernels {
namespace {

// The framework's own operators, looked up once; absent before libtorch 2.
std::optional<c10::OperatorHandle> find_operator(const char* name) {
    auto handle = c10::Dispatcher::singleton().findSchema({name, ""});
    return handle ? std::optional<c10::OperatorHandle>(*handle) : std::nullopt;
}

const std::optional<c10::OperatorHandle>& reorder_operator() {
    static const std::optional<c10::OperatorHandle> handle = find_operator("mkldnn::_reorder_linear_weight");
    return handle;
}

const std::optional<c10::OperatorHandle>& product_operator() {
    static const std::optional<c10::OperatorHandle> handle = find_operator("mkldnn::_linear_pointwise");
    return handle;
}

// callBoxed takes its arguments off the stack and leaves the results there, so the front is then
// the first result.
torch::Tensor call(const c10::OperatorHandle& op, std::vector<c10::IValue> stack) {
    op.callBoxed(&stack);
    return stack.front().toTensor();
}

} // namespace

PackedLinear PackedLinear::pack(const torch::Tensor& weight, const torch::Tensor& bias) {
    PackedLinear layer;
    if (!at::hasMKLDNN() || !at::globalContext().userEnabledMkldnn() || weight.dim() != 2 ||
        !weight.device().is_cpu() ||
        (weight.scalar_type() != torch::kBFloat16 && weight.scalar_type() != torch::kFloat)) {
        return layer;
    }
    // Both operators are needed: the opaque layout that the first one writes is meant for the
    // second to read.
    if (reorder_operator() && product_operator()) {
        layer.packed_weight_ = call(*reorder_operator(), {weight.contiguous(), c10::IValue()});
        layer.bias_ = bias.defined() ? bias.contiguous() : bias;
    } else if (onednn_matmul_available()) {
        // Here the bias goes into the packed object, and bias_ stays undefined.
        layer.onednn_ = onednn_pack(weight, bias);
    } else {
        return layer;
    }
    layer.in_features_ = weight.size(1);
    layer.out_features_ = weight.size(0);
    layer.type_ = weight.scalar_type();
    return layer;
}

torch::Tensor PackedLinear::operator()(const torch::Tensor& x, PackedActivation activation) const {
    TORCH_CHECK(packed(), "packed linear layer: no packed weight");
    TORCH_CHECK(x.dim() >= 1 && x.size(-1) == in_features_, "linear layer: input of shape ", x.sizes(),
                " for a weight of shape [", out_features_, ", ", in_features_, "]");
    std::vector<int64_t> shape = x.sizes().vec();
    shape.back() = out_features_;
    // Leading dimensions are folded into rows: x [2, 35, 512] with a weight [1024, 512] gives rows
    // [70, 512], a product [70, 1024] and a result [2, 35, 1024]. The final contiguous matters
    // because reshape and to can both keep a strided layout.
    const torch::Tensor rows = x.reshape({-1, in_features_}).to(type_).contiguous();
    const bool gelu = activation == PackedActivation::exact_gelu;
    if (onednn_ != nullptr) {
        return onednn_product(*onednn_, rows, gelu).view(shape);
    }
    // The operator's arguments go by position. With gelu, the algorithm "none" asks for the exact
    // erf form, not the tanh approximation.
    const torch::Tensor out =
        call(*product_operator(), {rows, packed_weight_, bias_.defined() ? c10::IValue(bias_) : c10::IValue(),
                                   std::string(gelu ? "gelu" : "none"), c10::List<c10::optional<c10::Scalar>>(),
                                   gelu ? c10::IValue(std::string("none")) : c10::IValue(std::string(""))});
    return out.view(shape);
}

} // namespace timbre::kernels
