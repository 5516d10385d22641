// The exact (erf) form of GELU used throughout the network.
#pragma once

#include <torch/nn/functional/activation.h>

namespace timbre::kernels {

inline torch::Tensor exact_gelu(const torch::Tensor& x) {
    return torch::nn::functional::gelu(x, torch::nn::functional::GELUFuncOptions().approximate("none"));
}

// In place, for tensors that nothing else reads.
inline torch::Tensor& exact_gelu_(torch::Tensor& x) { return at::gelu_(x, "none"); }

} // namespace timbre::kernels
