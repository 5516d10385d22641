// Weight-normalised convolutions: the kernel is stored as a direction
// `weight_v` and a per-channel magnitude `weight_g`, and rebuilt from them.
#pragma once

#include <torch/nn/module.h>
#include <torch/nn/pimpl.h>
#include <torch/types.h>

#include <cstdint>
#include <memory>
#include <mutex>

namespace timbre::freevc {

// weight_g * weight_v / (||weight_v|| over dims 1 and 2 + 1e-7); the magnitude
// runs along dim 0 of weight_v.
torch::Tensor weight_norm_kernel(const torch::Tensor& weight_g, const torch::Tensor& weight_v);

// The rebuilt kernel of a pair of parameters, kept between calls without
// gradients: a conversion would otherwise rebuild some 150 kernels, each its
// own parallel region, on every call. A parameter changed in place (its
// version moves) or replaced (another storage) is rebuilt from; calls with
// gradients always rebuild, so that the kernel stays in the autograd graph.
class WeightNormKernel {
public:
    torch::Tensor get(const torch::Tensor& weight_g, const torch::Tensor& weight_v) const;
    // From now on the kernel is `kernel`, whatever the parameters hold and
    // with or without gradients (the bfloat16 one, rebuilt once at load).
    void fix(torch::Tensor kernel);

private:
    struct Cached {
        std::mutex mutex; // conversions on one context may run on several threads
        torch::Tensor fixed;
        torch::Tensor kernel;
        const void* g_data = nullptr;
        const void* v_data = nullptr;
        int64_t g_version = -1;
        int64_t v_version = -1;
    };
    std::shared_ptr<Cached> cached_ = std::make_shared<Cached>();
};

class WNConv1dImpl : public torch::nn::Module {
public:
    WNConv1dImpl(int64_t in_channels, int64_t out_channels, int64_t kernel_size, int64_t stride, int64_t padding,
                 int64_t dilation, int64_t groups);
    ~WNConv1dImpl() override;

    // [B, in, L] -> [B, out, L'] by the usual convolution length rule.
    torch::Tensor forward(torch::Tensor x);

    // The rebuilt kernel, and the convolution with a kernel rebuilt earlier:
    // callers that run many pieces of one signal rebuild it once.
    torch::Tensor kernel() const;
    // A kernel of another type than x (bfloat16) sets the product's type: x
    // and the bias are converted to it, the result back to x's type.
    torch::Tensor convolve(const torch::Tensor& x, const torch::Tensor& kernel) const;

    // The kernel rebuilt once and kept in bfloat16 from now on.
    void use_bfloat16_products();

    int32_t in_channels() const { return in_channels_; }
    int32_t out_channels() const { return out_channels_; }
    int32_t kernel_size() const { return kernel_size_; }
    int32_t stride() const { return stride_; }
    int32_t padding() const { return padding_; }
    int32_t dilation() const { return dilation_; }
    int32_t groups() const { return groups_; }

    torch::Tensor weight_g; // [out, 1, 1]
    torch::Tensor weight_v; // [out, in / groups, kernel]
    torch::Tensor bias;     // [out]

private:
    int32_t in_channels_;
    int32_t out_channels_;
    int32_t kernel_size_;
    int32_t stride_;
    int32_t padding_;
    int32_t dilation_;
    int32_t groups_;
    WeightNormKernel kernel_;
};
TORCH_MODULE(WNConv1d);

class WNConvTranspose1dImpl : public torch::nn::Module {
public:
    WNConvTranspose1dImpl(int64_t in_channels, int64_t out_channels, int64_t kernel_size, int64_t stride,
                          int64_t padding);
    ~WNConvTranspose1dImpl() override;

    // [B, in, L] -> [B, out, (L - 1) * stride - 2 * padding + kernel].
    torch::Tensor forward(torch::Tensor x);

    // The rebuilt kernel [in, out, kernel].
    torch::Tensor kernel() const;

    // The kernel rebuilt once and kept in bfloat16 from now on.
    void use_bfloat16_products();

    int32_t in_channels() const { return in_channels_; }
    int32_t out_channels() const { return out_channels_; }
    int32_t kernel_size() const { return kernel_size_; }
    int32_t stride() const { return stride_; }
    int32_t padding() const { return padding_; }

    torch::Tensor weight_g; // [in, 1, 1]: transposed kernels put the input channels first
    torch::Tensor weight_v; // [in, out, kernel]
    torch::Tensor bias;     // [out]

private:
    int32_t in_channels_;
    int32_t out_channels_;
    int32_t kernel_size_;
    int32_t stride_;
    int32_t padding_;
    WeightNormKernel kernel_;
};
TORCH_MODULE(WNConvTranspose1d);

} // namespace timbre::freevc
