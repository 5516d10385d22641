// The relative position bias as the attention layers read it, held either
// whole or as the one value per head and key-minus-query offset that it is
// made of, so that long inputs never hold T x T values.
#pragma once

#include <cstdint>

#include <torch/types.h>

namespace timbre::wavlm {

class PositionBias {
public:
    PositionBias() = default; // no bias

    // `bias` [1, H, T, T], or undefined for no bias.
    static PositionBias whole(torch::Tensor bias);
    // `values` [H, 2T - 1]: entry m holds the bias of key frame j towards
    // query frame i where j - i = m - (T - 1). Offsets of `constant_beyond`
    // frames or more (0: none) all hold the value of their side's last entry.
    static PositionBias by_offset(torch::Tensor values, int64_t constant_beyond = 0);

    bool defined() const { return values_.defined(); }
    // [H, T, T] when held whole, [H, 2T - 1] by offset; undefined for no bias.
    const torch::Tensor& values() const { return values_; }
    int64_t constant_beyond() const { return constant_beyond_; }
    PositionBias to(const c10::Device& device) const;

private:
    torch::Tensor values_;
    int64_t constant_beyond_ = 0;
};

} // namespace timbre::wavlm
