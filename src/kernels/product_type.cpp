#include "kernels/product_type.h"

#include <cstring>
#include <variant>

#include <ATen/Context.h>
#include <ATen/Parallel.h>
#include <torch/torch.h>
#include <torch/version.h>

namespace timbre::kernels {

namespace {

// libtorch 1.13's oneDNN prepares a convolution in time and memory that grow
// with its length: at 65 000 steps, some 20 runs' worth of time, and about a
// gigabyte kept in its cache per shape. There a long input runs as a batch of
// windows of one length; libtorch 2's oneDNN has no such cost.
constexpr bool kLengthCostsPreparation = TORCH_VERSION_MAJOR < 2;
constexpr int64_t kWindowSteps = 2048;
// libtorch 1.13's convolution copies a plain kernel into the channels-last
// layout on every call (at one thread, some 160 ms of a 3.5 s conversion).
// libtorch 2's hands it to oneDNN as it is, and a channels-last kernel there
// only raises a conversion's peak memory, by some 280 MB.
constexpr bool kCopiesPlainKernels = TORCH_VERSION_MAJOR < 2;

// The oneDNN convolution of a channels-last bfloat16 image [B, C, 1, L].
torch::Tensor image_product(const torch::Tensor& image, const torch::Tensor& kernel, const torch::Tensor& bias,
                            int64_t padding, int64_t dilation) {
    const int64_t paddings[] = {0, padding};
    const int64_t strides[] = {1, 1};
    const int64_t dilations[] = {1, dilation};
    const c10::optional<torch::Tensor> bias_or_none =
        bias.defined() ? c10::optional<torch::Tensor>(bias) : c10::nullopt;
    return at::mkldnn_convolution(image, kernel.unsqueeze(2), bias_or_none, paddings, strides, dilations, 1);
}

torch::Tensor product_bias(const torch::Tensor& bias) { return bias.defined() ? bias.to(torch::kBFloat16) : bias; }

} // namespace

torch::Tensor bfloat16_product_in_windows(const torch::Tensor& x, const torch::Tensor& kernel,
                                          const torch::Tensor& bias, int64_t padding, int64_t dilation,
                                          int64_t window) {
    const int64_t batch = x.size(0);
    const int64_t channels = x.size(1);
    const int64_t span = dilation * (kernel.size(2) - 1);
    const int64_t out_length = x.size(2) + 2 * padding - span;
    TORCH_CHECK(window > 0 && out_length > 0, "bfloat16 product in windows: no output steps");
    const int64_t windows = (out_length + window - 1) / window;
    // The zero-padded input, time-major, long enough for every window's reach.
    const int64_t padded_length = windows * window + span;
    const torch::Tensor padded = torch::empty({batch, padded_length, channels}, x.options().dtype(torch::kBFloat16));
    padded.narrow(1, 0, padding).zero_();
    padded.narrow(1, padding, x.size(2)).copy_(x.transpose(1, 2));
    padded.narrow(1, padding + x.size(2), padded_length - padding - x.size(2)).zero_();
    // Window n reads steps [n w, n w + w + span) of it, one block of memory
    // there: the windows overlap, so each is copied into a batch of its own.
    // (The framework's copy of the overlapping view goes element by element.)
    const int64_t steps = window + span;
    const torch::Tensor batched = torch::empty({batch * windows, steps, channels}, padded.options());
    const auto* from = reinterpret_cast<const char*>(padded.data_ptr());
    auto* to = reinterpret_cast<char*>(batched.data_ptr());
    const auto element = static_cast<int64_t>(padded.element_size());
    const int64_t block = steps * channels * element;
    at::parallel_for(0, batch * windows, 1, [&](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) {
            const int64_t b = i / windows;
            const int64_t n = i % windows;
            std::memcpy(to + i * block, from + (b * padded_length + n * window) * channels * element,
                        static_cast<size_t>(block));
        }
    });
    const torch::Tensor images = batched.permute({0, 2, 1}).unsqueeze(2);
    // Output window n's steps follow window n - 1's in memory: the whole
    // signal's result, time-major, with the last window's excess cut off.
    const torch::Tensor out = image_product(images, kernel, product_bias(bias), 0, dilation);
    const int64_t out_channels = out.size(1);
    return out.squeeze(2)
        .permute({0, 2, 1})
        .reshape({batch, windows * window, out_channels})
        .narrow(1, 0, out_length)
        .transpose(1, 2);
}

torch::Tensor bfloat16_product(const torch::Tensor& x, const torch::Tensor& kernel, const torch::Tensor& bias,
                               int64_t padding, int64_t dilation) {
    if (!x.device().is_cpu() || !at::hasMKLDNN()) {
        const int64_t paddings[] = {padding};
        const int64_t dilations[] = {dilation};
        const int64_t strides[] = {1};
        return torch::conv1d(x.to(torch::kBFloat16), kernel, product_bias(bias), strides, paddings, dilations);
    }
    if (kLengthCostsPreparation && x.size(2) > 2 * kWindowSteps) {
        return bfloat16_product_in_windows(x, kernel, bias, padding, dilation, kWindowSteps);
    }
    // [B, C, L] as a [B, C, 1, L] image, channels last: each step's channels adjacent.
    const torch::Tensor image =
        x.unsqueeze(2).to(torch::kBFloat16, /*non_blocking=*/false, /*copy=*/false, torch::MemoryFormat::ChannelsLast);
    return image_product(image, kernel, product_bias(bias), padding, dilation).squeeze(2);
}

torch::Tensor bfloat16_convolution(const torch::Tensor& x, const torch::Tensor& kernel, const torch::Tensor& bias,
                                   int64_t padding, int64_t dilation) {
    // Time-major float: what follows is element-wise or another such product
    // (the phase interleave of an upsampling is a view in this order), so
    // the generator's samples stay time-major and every conversion is a
    // straight pass, no transpose.
    return bfloat16_product(x, kernel, bias, padding, dilation).to(torch::kFloat);
}

torch::Tensor bfloat16_kernel(const torch::Tensor& kernel) {
    const torch::Tensor values = kernel.to(torch::kBFloat16);
    return kCopiesPlainKernels ? values.permute({0, 2, 1}).contiguous().permute({0, 2, 1}) : values;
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

} // namespace timbre::kernels
