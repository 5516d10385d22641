// The relative position bias as the attention layers read it: rows of the
// [1, H, T, T] bias for a block of query frames. It is held either whole or as
// the one value per head and key-minus-query offset that it is made of, from
// which rows are cut on demand, so long inputs never hold T x T values.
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
    // query frame i where j - i = m - (T - 1).
    static PositionBias by_offset(torch::Tensor values);

    bool defined() const { return whole_.defined() || by_offset_.defined(); }
    // Bias rows of query frames first + count - 1 down to first, [1, H, count, T]:
    // last query first, the order in which the offset form holds them, so that
    // it hands them out as a view without copying T x count values.
    torch::Tensor rows_last_first(int64_t first, int64_t count) const;
    PositionBias to(const c10::Device& device) const;

private:
    torch::Tensor whole_;
    torch::Tensor by_offset_;
};

} // namespace timbre::wavlm
