// A float32 or bfloat16 linear layer whose weight oneDNN reordered once into
// its own blocked layout. Its product skips the reorder that a plain weight
// costs on every call (time_major_linear's convolution), which makes the
// network's linear layers 1.2 to 1.5 times faster in bfloat16 and, on the few
// frames of a streamed window (35), 4.7 times faster in float32
// (bench/packed_linear.py); it can end in an exact GELU applied to the float
// sums before they are rounded. The copy sits beside the plain weight, which
// the parameters keep.
#pragma once

#include <torch/types.h>

#include <memory>

#include "kernels/onednn_matmul.h"

namespace timbre::kernels {

enum class PackedActivation { none, exact_gelu };

class PackedLinear {
public:
    PackedLinear() = default;

    // weight [out, in] (float32 or bfloat16) and bias [out] (float, or
    // undefined) of a layer on the CPU, packed by the framework's own operators (libtorch 2) or else
    // by the oneDNN that libtorch links (onednn_matmul.h). Empty where
    // neither is offered or the weight is of another kind.
    static PackedLinear pack(const torch::Tensor& weight, const torch::Tensor& bias);

    bool packed() const { return packed_weight_.defined() || onednn_ != nullptr; }

    // x [..., in] of any floating type -> [..., out] in the weight's type. Needs packed().
    torch::Tensor operator()(const torch::Tensor& x, PackedActivation activation = PackedActivation::none) const;

private:
    torch::Tensor packed_weight_; // the framework's: oneDNN's opaque layout
    std::shared_ptr<const OnednnPackedWeight> onednn_;
    torch::Tensor bias_; // as given (float: added to the float sums), or undefined
    int64_t in_features_ = 0;
    int64_t out_features_ = 0;
    torch::ScalarType type_ = torch::kFloat; // the weight's, the product's
};

} // namespace timbre::kernels
