/*
 * Weight-normalised convolutions that store a magnitude weight_g and a direction weight_v and
 * derive the kernel from them. Both layer classes get their kernel through WeightNormKernel, which
 * returns a fixed kernel if one was set, a fresh one while gradients are on, and otherwise a
 * cached one that is rebuilt when a parameter changes. Switching to bfloat16 reads the current
 * kernel, converts it and fixes it, so from then on the parameters no longer affect the output.
 */
#include "freevc_network/wn_conv.h"

#include <torch/torch.h>

#include "kernels/product_type.h"

#include <utility>

namespace timbre::freevc {

// The norm runs over dimensions 1 and 2, giving one value per slice of dimension 0, which the
// matching entry of weight_g scales. A slice holding 3 and 4 with g = 2 has norm 5 and becomes
// about 1.2 and 1.6.
torch::Tensor weight_norm_kernel(const torch::Tensor& weight_g, const torch::Tensor& weight_v) {
    // The 1e-7 keeps an all-zero direction slice finite (it yields a zero kernel slice).
    auto norm = weight_v.norm(2, {1, 2}, /*keepdim=*/true);
    norm.add_(1e-7);
    auto kernel = weight_g * weight_v;
    return kernel.div_(norm);
}

torch::Tensor WeightNormKernel::get(const torch::Tensor& weight_g, const torch::Tensor& weight_v) const {
    Cached& cached = *cached_;
    std::unique_lock<std::mutex> lock(cached.mutex);
    // A fixed kernel outranks the gradient mode and the cache.
    if (cached.fixed.defined()) {
        return cached.fixed;
    }
    // With gradients on, the kernel must carry its own graph back to both parameters, so it is
    // neither taken from the cache nor stored there. The lock is not needed for that work.
    if (torch::GradMode::is_enabled()) {
        lock.unlock();
        return weight_norm_kernel(weight_g, weight_v);
    }
    // The data pointers reveal a parameter whose storage was replaced, the version counters one
    // that was written in place. Either alone would miss the other case and return a stale kernel.
    const bool current = cached.kernel.defined() && cached.g_data == weight_g.data_ptr() &&
                         cached.v_data == weight_v.data_ptr() && cached.g_version == weight_g._version() &&
                         cached.v_version == weight_v._version();
    if (!current) {
        cached.kernel = weight_norm_kernel(weight_g, weight_v);
        cached.g_data = weight_g.data_ptr();
        cached.v_data = weight_v.data_ptr();
        cached.g_version = weight_g._version();
        cached.v_version = weight_v._version();
    }
    // The returned tensor shares its storage with the cache, so callers must only read it.
    return cached.kernel;
}

void WeightNormKernel::fix(torch::Tensor kernel) {
    Cached& cached = *cached_;
    std::lock_guard<std::mutex> lock(cached.mutex);
    cached.fixed = std::move(kernel);
    // The cached kernel can no longer be returned once a fixed one is set, so its memory is
    // released.
    cached.kernel = torch::Tensor();
}

WNConv1dImpl::WNConv1dImpl(int64_t in_channels, int64_t out_channels, int64_t kernel_size, int64_t stride,
                           int64_t padding, int64_t dilation, int64_t groups)
    : in_channels_(static_cast<int32_t>(in_channels)), out_channels_(static_cast<int32_t>(out_channels)),
      kernel_size_(static_cast<int32_t>(kernel_size)), stride_(static_cast<int32_t>(stride)),
      padding_(static_cast<int32_t>(padding)), dilation_(static_cast<int32_t>(dilation)),
      groups_(static_cast<int32_t>(groups)) {
    // One magnitude per output channel, matching dimension 0 of weight_v.
    weight_g = register_parameter("weight_g", torch::ones({out_channels, 1, 1}));
    weight_v = register_parameter("weight_v", torch::randn({out_channels, in_channels / groups, kernel_size}));
    bias = register_parameter("bias", torch::zeros({out_channels}));
}

WNConv1dImpl::~WNConv1dImpl() = default;

torch::Tensor WNConv1dImpl::forward(torch::Tensor x) { return convolve(x, kernel()); }

torch::Tensor WNConv1dImpl::kernel() const { return kernel_.get(weight_g, weight_v); }

// The kernel is a parameter so that a caller with many pieces of one signal can fetch it once and
// reuse it.
torch::Tensor WNConv1dImpl::convolve(const torch::Tensor& x, const torch::Tensor& kernel) const {
    const int64_t stride[] = {stride_};
    const int64_t padding[] = {padding_};
    const int64_t dilation[] = {dilation_};
    // bfloat16_convolution is given no stride or groups, so only layers with both equal to 1 may
    // take this path.
    if (kernel.scalar_type() == torch::kBFloat16 && x.scalar_type() == torch::kFloat && stride_ == 1 && groups_ == 1) {
        return kernels::bfloat16_convolution(x, kernel, bias, padding_, dilation_);
    }
    // Input and bias follow the kernel's type, and the result returns to the type of x, so callers
    // see no change of type.
    if (kernel.scalar_type() != x.scalar_type()) {
        return torch::conv1d(x.to(kernel.scalar_type()), kernel, bias.to(kernel.scalar_type()), stride, padding,
                             dilation, groups_)
            .to(x.scalar_type());
    }
    return torch::conv1d(x, kernel, bias, stride, padding, dilation, groups_);
}

// kernel() has released the mutex before fix locks it. Call this with gradients off, as the
// network-wide conversion does; otherwise the fixed kernel would keep the graph it was computed
// with.
void WNConv1dImpl::use_bfloat16_products() { kernel_.fix(kernels::bfloat16_kernel(kernel())); }

WNConvTranspose1dImpl::WNConvTranspose1dImpl(int64_t in_channels, int64_t out_channels, int64_t kernel_size,
                                             int64_t stride, int64_t padding)
    : in_channels_(static_cast<int32_t>(in_channels)), out_channels_(static_cast<int32_t>(out_channels)),
      kernel_size_(static_cast<int32_t>(kernel_size)), stride_(static_cast<int32_t>(stride)),
      padding_(static_cast<int32_t>(padding)) {
    // Transposed kernels put input channels first, so the magnitudes are per input channel here,
    // while the bias is still per output channel.
    weight_g = register_parameter("weight_g", torch::ones({in_channels, 1, 1}));
    weight_v = register_parameter("weight_v", torch::randn({in_channels, out_channels, kernel_size}));
    bias = register_parameter("bias", torch::zeros({out_channels}));
}

WNConvTranspose1dImpl::~WNConvTranspose1dImpl() = default;

// The output has (T - 1) * stride - 2 * padding + kernel_size steps: kernel 16, stride 10 and
// padding 3 give 10T - 10 - 6 + 16 = 10T.
torch::Tensor WNConvTranspose1dImpl::forward(torch::Tensor x) {
    const int64_t stride[] = {stride_};
    const int64_t padding[] = {padding_};
    const int64_t output_padding[] = {0};
    const int64_t dilation[] = {1};
    const torch::Tensor kernel = this->kernel();
    if (kernel.scalar_type() != x.scalar_type()) {
        return torch::conv_transpose1d(x.to(kernel.scalar_type()), kernel, bias.to(kernel.scalar_type()), stride,
                                       padding, output_padding, /*groups=*/1, dilation)
            .to(x.scalar_type());
    }
    return torch::conv_transpose1d(x, kernel, bias, stride, padding, output_padding, /*groups=*/1, dilation);
}

torch::Tensor WNConvTranspose1dImpl::kernel() const { return kernel_.get(weight_g, weight_v); }

// A plain type conversion keeps the layout that conv_transpose1d takes in forward.
void WNConvTranspose1dImpl::use_bfloat16_products() { kernel_.fix(kernel().to(torch::kBFloat16)); }

} // namespace timbre::freevc
