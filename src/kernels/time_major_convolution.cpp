#include "kernels/time_major_convolution.h"

#include <ATen/Context.h>
#include <torch/torch.h>

#include <vector>

namespace timbre::kernels {

bool runs_on_onednn(const torch::Tensor& x) {
    return x.device().is_cpu() && (x.scalar_type() == torch::kFloat || x.scalar_type() == torch::kBFloat16) &&
           at::globalContext().userEnabledMkldnn() && at::hasMKLDNN();
}

torch::Tensor time_major_convolution(const torch::Tensor& x, const torch::Tensor& weight, const torch::Tensor& bias,
                                     int64_t stride, int64_t padding, int64_t groups) {
    TORCH_CHECK(x.dim() == 3 && weight.dim() == 3 && x.size(2) == weight.size(1) * groups,
                "time-major convolution: input of shape ", x.sizes(), " for a kernel of shape ", weight.sizes(), " in ",
                groups, " groups");
    if (weight.scalar_type() != x.scalar_type() || (bias.defined() && bias.scalar_type() != weight.scalar_type())) {
        // The product in the weight's precision (bfloat16: float32 sums), the result in x's.
        const torch::Tensor product_bias = bias.defined() ? bias.to(weight.scalar_type()) : bias;
        return time_major_convolution(x.to(weight.scalar_type()), weight, product_bias, stride, padding, groups)
            .to(x.scalar_type());
    }
    if (!runs_on_onednn(x)) {
        const int64_t strides[] = {stride};
        const int64_t paddings[] = {padding};
        const int64_t dilations[] = {1};
        return torch::conv1d(x.transpose(1, 2), weight, bias, strides, paddings, dilations, groups)
            .transpose(1, 2)
            .contiguous();
    }
    // [B, T, C] seen as a [B, C, 1, T] image in channels-last order: oneDNN
    // reads it in place and writes its result in the same order, which is
    // [B, T_out, C_out] contiguous.
    const torch::Tensor steps = x.contiguous();
    const torch::Tensor image = steps.unsqueeze(1).permute({0, 3, 1, 2});
    const torch::Tensor kernel = weight.unsqueeze(2);
    const int64_t paddings[] = {0, padding};
    const int64_t strides[] = {1, stride};
    const int64_t dilations[] = {1, 1};
    const c10::optional<torch::Tensor> bias_or_none =
        bias.defined() ? c10::optional<torch::Tensor>(bias) : c10::nullopt;
    const torch::Tensor out = at::mkldnn_convolution(image, kernel, bias_or_none, paddings, strides, dilations, groups);
    return out.permute({0, 2, 3, 1}).reshape({x.size(0), out.size(3), out.size(1)});
}

torch::Tensor time_major_linear(const torch::Tensor& x, const torch::Tensor& weight, const torch::Tensor& bias) {
    const int64_t in = weight.size(1);
    TORCH_CHECK(x.dim() >= 1 && x.size(-1) == in, "linear layer: input of shape ", x.sizes(), " for a weight of shape ",
                weight.sizes());
    std::vector<int64_t> shape = x.sizes().vec();
    shape.back() = weight.size(0);
    if (weight.scalar_type() == torch::kBFloat16 && in > weight.size(0) && runs_on_onednn(weight)) {
        // A bfloat16 product that narrows (4096 -> 1024) runs 1.3 to 1.8 times
        // faster as oneDNN's matrix product than as its convolution at 1 and
        // 4 threads, and no slower on all cores, on both libtorch builds.
        const torch::Tensor rows = x.reshape({-1, in}).to(torch::kBFloat16);
        const torch::Tensor product =
            bias.defined() ? torch::addmm(bias.to(torch::kBFloat16), rows, weight.t()) : torch::mm(rows, weight.t());
        return product.to(x.scalar_type()).view(shape);
    }
    const torch::Tensor rows = x.reshape({1, -1, in});
    return time_major_convolution(rows, weight.unsqueeze(2), bias, 1, 0, 1).view(shape);
}

} // namespace timbre::kernels
