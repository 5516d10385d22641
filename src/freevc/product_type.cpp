#include "freevc/product_type.h"

#include <variant>

#include <ATen/Context.h>
#include <torch/torch.h>

#include "freevc/wn_conv.h"

namespace timbre::freevc {

torch::Tensor bfloat16_product(const torch::Tensor& x, const torch::Tensor& kernel, const torch::Tensor& bias,
                               int64_t padding, int64_t dilation) {
    const torch::Tensor product_bias = bias.defined() ? bias.to(torch::kBFloat16) : bias;
    if (!x.device().is_cpu() || !at::hasMKLDNN()) {
        const int64_t paddings[] = {padding};
        const int64_t dilations[] = {dilation};
        const int64_t strides[] = {1};
        return torch::conv1d(x.to(torch::kBFloat16), kernel, product_bias, strides, paddings, dilations);
    }
    // [B, C, L] as a [B, C, 1, L] image, channels last: each step's channels adjacent.
    const torch::Tensor image = x.unsqueeze(2).to(torch::kBFloat16, /*non_blocking=*/false, /*copy=*/false,
                                                  torch::MemoryFormat::ChannelsLast);
    const int64_t paddings[] = {0, padding};
    const int64_t strides[] = {1, 1};
    const int64_t dilations[] = {1, dilation};
    const c10::optional<torch::Tensor> bias_or_none =
        product_bias.defined() ? c10::optional<torch::Tensor>(product_bias) : c10::nullopt;
    return at::mkldnn_convolution(image, kernel.unsqueeze(2), bias_or_none, paddings, strides, dilations, 1).squeeze(2);
}

torch::Tensor bfloat16_convolution(const torch::Tensor& x, const torch::Tensor& kernel, const torch::Tensor& bias,
                                   int64_t padding, int64_t dilation) {
    // Time-major float: what follows is element-wise or another such product
    // (the phase interleave of an upsampling is a view in this order), so
    // the generator's samples stay time-major and every conversion is a
    // straight pass, no transpose.
    return bfloat16_product(x, kernel, bias, padding, dilation).to(torch::kFloat);
}

torch::Tensor convolve(torch::nn::Conv1dImpl& conv, const torch::Tensor& x) {
    if (conv.weight.scalar_type() != torch::kBFloat16) {
        return conv.forward(x);
    }
    const auto& options = conv.options;
    // The padding is a std::variant on libtorch 2 and a c10::variant on 1.13:
    // unqualified calls find either's functions.
    using std::get;
    using std::holds_alternative;
    TORCH_CHECK(options.stride()->front() == 1 && options.groups() == 1 &&
                    holds_alternative<torch::ExpandingArray<1>>(options.padding()),
                "bfloat16 convolution: only stride 1, one group and a padding length are supported");
    const int64_t padding = get<torch::ExpandingArray<1>>(options.padding())->front();
    return bfloat16_convolution(x, conv.weight, conv.bias, padding, options.dilation()->front());
}

void use_bfloat16_products(torch::nn::Module& network) {
    torch::NoGradGuard no_grad;
    for (const auto& module : network.modules(/*include_self=*/false)) {
        if (auto* conv = module->as<WNConv1dImpl>()) {
            conv->use_bfloat16_products();
        } else if (auto* transposed = module->as<WNConvTranspose1dImpl>()) {
            transposed->use_bfloat16_products();
        } else if (auto* plain = module->as<torch::nn::Conv1dImpl>()) {
            plain->weight.set_data(plain->weight.to(torch::kBFloat16));
        }
    }
}

} // namespace timbre::freevc
