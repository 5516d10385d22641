// A bfloat16 linear layer whose weight oneDNN reordered once into its own
// blocked layout. Its product skips the reorder that a plain weight costs
// on every call, which makes the network's linear layers 1.2 to 1.5 times
// faster (bench/packed_linear.py), and can end in an exact GELU
// applied to the float32 sums before they are rounded. Only bfloat16
// layers are packed: the copy sits beside the plain weight, which the
// parameters keep, and in float32 it would add 1.2 GB to the network's 1.3.
#pragma once

#include <torch/types.h>

#include <memory>

#include "kernels/onednn_matmul.h"

namespace timbre::kernels {

enum class PackedActivation { none, exact_gelu };

class PackedLinear {
public:
    PackedLinear() = default;

    // weight [out, in] and bias [out] (or undefined) of a bfloat16 layer on
    // the CPU, packed by the framework's own operators (libtorch 2) or else
    // by the oneDNN that libtorch links (onednn_matmul.h). Empty where
    // neither is offered or the weight is of another kind.
    static PackedLinear pack(const torch::Tensor& weight, const torch::Tensor& bias);

    bool packed() const { return packed_weight_.defined() || onednn_ != nullptr; }

    // x [..., in] of any floating type -> [..., out] in bfloat16. Needs packed().
    torch::Tensor operator()(const torch::Tensor& x, PackedActivation activation = PackedActivation::none) const;

private:
    torch::Tensor packed_weight_; // the framework's: oneDNN's opaque layout
    std::shared_ptr<const OnednnPackedWeight> onednn_;
    torch::Tensor bias_; // as given (float: added to the float sums), or undefined
    int64_t in_features_ = 0;
    int64_t out_features_ = 0;
};

} // namespace timbre::kernels
