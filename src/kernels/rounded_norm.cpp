/*
 * Normalizes the last dimension of a tensor, optionally applies GELU, and returns bfloat16. The
 * entry point tests whether the AVX-512 row kernel can take the input and parameters, and
 * otherwise hands the call to the framework's operators. On the kernel path it flattens the
 * leading dimensions into rows and splits them among threads, each writing its own rows of one new
 * tensor.
 */
#include "kernels/rounded_norm.h"

#include <ATen/Parallel.h>
#include <torch/torch.h>

#include <algorithm>
#include <cstdint>

#include "base/bfloat16_support.h"
#include "kernels/gelu.h"
#include "kernels/rounded_norm.h"

namespace timbre::kernels {
namespace {

// Values per task: a few pages of each operand.
constexpr int64_t kGrainValues = 1 << 14;

// The kernel reads one float of gamma and beta per channel through raw pointers, so norms without
// parameters or over several trailing dimensions are refused.
bool row_kernel_applies(const torch::Tensor& x, const torch::nn::LayerNormImpl& norm) {
    const torch::Tensor& gamma = norm.weight;
    const torch::Tensor& beta = norm.bias;
    return cpu_has_avx512_bf16() && x.device().is_cpu() && x.dim() >= 1 &&
           (x.scalar_type() == torch::kFloat || x.scalar_type() == torch::kBFloat16) && gamma.defined() &&
           beta.defined() && gamma.scalar_type() == torch::kFloat && beta.scalar_type() == torch::kFloat &&
           gamma.device().is_cpu() && gamma.dim() == 1 && gamma.size(0) == x.size(-1) && beta.sizes() == gamma.sizes();
}

} // namespace

torch::Tensor norm_as_bfloat16_by_operators(const torch::Tensor& x, const torch::nn::LayerNormImpl& norm, bool gelu) {
    torch::Tensor y = torch::layer_norm(x.to(torch::kFloat), norm.options.normalized_shape(), norm.weight, norm.bias,
                                        norm.options.eps());
    if (gelu) {
        exact_gelu_(y);
    }
    return y.to(torch::kBFloat16);
}

torch::Tensor norm_as_bfloat16(const torch::Tensor& x, const torch::nn::LayerNormImpl& norm, bool gelu) {
    if (!row_kernel_applies(x, norm)) {
        return norm_as_bfloat16_by_operators(x, norm, gelu);
    }
    // The kernel steps by whole rows, so a transposed or strided view is first copied into dense
    // order.
    const torch::Tensor values = x.contiguous();
    const torch::Tensor gamma = norm.weight.contiguous();
    const torch::Tensor beta = norm.bias.contiguous();
    const torch::Tensor out = torch::empty(values.sizes(), values.options().dtype(torch::kBFloat16));
    const int64_t channels = values.size(-1);
    // Shape [2, 100, 512] gives 102400 / 512 = 200 rows; zero channels give no rows instead of a
    // division by zero.
    const int64_t rows = channels == 0 ? 0 : values.numel() / channels;
    const bool bfloat16 = values.scalar_type() == torch::kBFloat16;
    const auto* in = static_cast<const char*>(values.data_ptr());
    auto* rounded = reinterpret_cast<uint16_t*>(out.data_ptr<at::BFloat16>());
    const int64_t element = bfloat16 ? 2 : 4;
    const auto epsilon = static_cast<float>(norm.options.eps());
    // With 512 channels a task takes at least 16384 / 512 = 32 rows; above 16384 channels the
    // quotient is 0 and is raised to 1.
    const int64_t grain = std::max<int64_t>(1, kGrainValues / std::max<int64_t>(1, channels));
    at::parallel_for(0, rows, grain, [&](int64_t begin, int64_t end) {
        // The input offset is in bytes, hence the element size; the output offset counts 16-bit
        // values.
        norm_rows_rounded_avx512(in + begin * channels * element, bfloat16, gamma.data_ptr<float>(),
                                 beta.data_ptr<float>(), epsilon, gelu, rounded + begin * channels, end - begin,
                                 channels);
    });
    return out;
}

} // namespace timbre::kernels
