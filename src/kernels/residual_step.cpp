/*
 * Adds a bfloat16 step to a float tensor and, on request, also gives the leaky ReLU of the sum in
 * bfloat16. Each public function first asks flat_kernels_apply whether the tensors can be walked
 * as flat arrays by the AVX-512 loops, split over threads; otherwise it falls back to its
 * _by_operators twin, which leaves layouts, broadcasting and devices to torch.
 */
#include "kernels/residual_step.h"

#include <ATen/Parallel.h>
#include <torch/torch.h>

#include <cstdint>

#include "base/bfloat16_support.h"
#include "kernels/residual_step.h"

namespace timbre::kernels {
namespace {

// Elements per task: a few pages of each operand.
constexpr int64_t kGrain = 1 << 14;

// Both on the CPU, dense, and with their elements in the same order, so
// that one flat loop pairs them up.
bool same_dense_layout(const torch::Tensor& a, const torch::Tensor& b) {
    if (!a.device().is_cpu() || !b.device().is_cpu() || a.sizes() != b.sizes() || !a.is_non_overlapping_and_dense() ||
        !b.is_non_overlapping_and_dense()) {
        return false;
    }
    // Strides of dimensions of size 1 are ignored, as they never move the position: for [1, 64,
    // 100] only the last two strides must agree.
    for (int64_t d = 0; d < a.dim(); ++d) {
        if (a.size(d) > 1 && a.stride(d) != b.stride(d)) {
            return false;
        }
    }
    return true;
}

// x float; step bfloat16 in x's layout, or undefined when x alone is read.
bool flat_kernels_apply(const torch::Tensor& x, const torch::Tensor& step) {
    // The processor check guards the calls to the avx512 functions, whose instructions would fault
    // on a CPU without them.
    if (!cpu_has_avx512_bf16() || x.scalar_type() != torch::kFloat) {
        return false;
    }
    if (!step.defined()) {
        return x.device().is_cpu() && x.is_non_overlapping_and_dense();
    }
    // A step that would need broadcasting differs in shape, so it is left to the operators.
    return step.scalar_type() == torch::kBFloat16 && same_dense_layout(x, step);
}

// The vector loops take bfloat16 values as raw 16-bit words; the typed data_ptr still checks the
// tensor's type.
uint16_t* bfloat16_data(const torch::Tensor& t) { return reinterpret_cast<uint16_t*>(t.data_ptr<at::BFloat16>()); }

} // namespace

torch::Tensor leaky_relu_as_bfloat16_by_operators(const torch::Tensor& x, double slope) {
    return torch::leaky_relu(x, slope).to(torch::kBFloat16);
}

ResidualSum add_residual_by_operators(const torch::Tensor& x, const torch::Tensor& step, bool in_place, bool activate,
                                      double slope) {
    ResidualSum result;
    // In place, the sum is x itself, sharing its storage, so the caller's tensor changes.
    result.sum = in_place ? x.add_(step) : x + step;
    if (activate) {
        result.activated = leaky_relu_as_bfloat16_by_operators(result.sum, slope);
    }
    return result;
}

torch::Tensor leaky_relu_as_bfloat16(const torch::Tensor& x, double slope) {
    if (!flat_kernels_apply(x, {})) {
        return leaky_relu_as_bfloat16_by_operators(x, slope);
    }
    // For a dense tensor empty_like keeps the strides, so one flat index names the same element in
    // x and out.
    const torch::Tensor out = torch::empty_like(x, x.options().dtype(torch::kBFloat16));
    const float* in = x.data_ptr<float>();
    uint16_t* rounded = bfloat16_data(out);
    // Tasks get disjoint ranges, so they need no locking; 40 000 elements make at most three
    // tasks.
    at::parallel_for(0, x.numel(), kGrain, [&](int64_t begin, int64_t end) {
        leaky_relu_rounded_avx512(in + begin, rounded + begin, end - begin, static_cast<float>(slope));
    });
    return out;
}

ResidualSum add_residual(const torch::Tensor& x, const torch::Tensor& step, bool in_place, bool activate,
                         double slope) {
    if (!flat_kernels_apply(x, step)) {
        return add_residual_by_operators(x, step, in_place, activate, slope);
    }
    ResidualSum result;
    // In place, in and sum below point to the same memory, each element being read and written at
    // the same index.
    result.sum = in_place ? x : torch::empty_like(x);
    if (activate) {
        result.activated = torch::empty_like(x, x.options().dtype(torch::kBFloat16));
    }
    const float* in = x.data_ptr<float>();
    const uint16_t* added = bfloat16_data(step);
    float* sum = result.sum.data_ptr<float>();
    // Without activation the pointer stays null and is passed on as null, with no offset added;
    // result.activated is then undefined.
    uint16_t* activated = activate ? bfloat16_data(result.activated) : nullptr;
    at::parallel_for(0, x.numel(), kGrain, [&](int64_t begin, int64_t end) {
        add_rounded_avx512(in + begin, added + begin, sum + begin, activated == nullptr ? nullptr : activated + begin,
                           end - begin, static_cast<float>(slope));
    });
    return result;
}

} // namespace timbre::kernels
