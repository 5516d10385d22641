#include "wavlm/position_bias.h"

namespace timbre::wavlm {

PositionBias PositionBias::whole(torch::Tensor bias) {
    PositionBias result;
    result.whole_ = std::move(bias);
    return result;
}

PositionBias PositionBias::by_offset(torch::Tensor values) {
    PositionBias result;
    result.by_offset_ = std::move(values);
    return result;
}

torch::Tensor PositionBias::rows_last_first(int64_t first, int64_t count) const {
    if (whole_.defined()) {
        return whole_.narrow(2, first, count).flip({2});
    }
    if (!by_offset_.defined()) {
        return {};
    }
    const int64_t frames = (by_offset_.size(1) + 1) / 2;
    // windows[h][a][j] = values[h][a + j]; query frame i reads window a = T - 1 - i,
    // so the window range from T - first - count holds the block's rows last first.
    const torch::Tensor windows = by_offset_.unfold(1, frames, 1);
    return windows.narrow(1, frames - first - count, count).unsqueeze(0);
}

PositionBias PositionBias::to(const c10::Device& device) const {
    PositionBias moved;
    if (whole_.defined()) {
        moved.whole_ = whole_.to(device);
    }
    if (by_offset_.defined()) {
        moved.by_offset_ = by_offset_.to(device);
    }
    return moved;
}

} // namespace timbre::wavlm
