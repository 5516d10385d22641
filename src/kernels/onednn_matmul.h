// float32 and bfloat16 matrix products by the oneDNN library that libtorch itself
// links, for libtorch builds whose own operators offer no product of a
// weight packed once (Debian's 1.13 links the system's oneDNN, whose
// headers the build then finds). The weight is reordered once into the
// layout oneDNN's product wants; an exact GELU can end the product, taken
// on its float sums.
#pragma once

#include <torch/types.h>

#include <memory>

namespace timbre::kernels {

class OnednnPackedWeight;

// True when this build links oneDNN itself.
bool onednn_matmul_available();

// weight [out, in] float32 or bfloat16 and bias [out] float or undefined,
// both on the CPU; null when !onednn_matmul_available().
std::shared_ptr<const OnednnPackedWeight> onednn_pack(const torch::Tensor& weight, const torch::Tensor& bias);

// rows [M, in] of the weight's type, contiguous -> [M, out] of that type.
torch::Tensor onednn_product(const OnednnPackedWeight& packed, const torch::Tensor& rows, bool gelu);

} // namespace timbre::kernels
