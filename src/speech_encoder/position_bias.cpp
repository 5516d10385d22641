/*
 * Holds the bias whole or by offset; an undefined tensor in either form means no bias.
 */
#include "speech_encoder/position_bias.h"

#include <utility>

namespace timbre::wavlm {

PositionBias PositionBias::whole(torch::Tensor bias) {
    PositionBias result;
    if (bias.defined()) {
        result.values_ = bias[0];
    }
    return result;
}

PositionBias PositionBias::by_offset(torch::Tensor values, int64_t constant_beyond) {
    PositionBias result;
    result.values_ = std::move(values);
    // With no values the reach is reset to 0, so an absent bias looks the same whichever way it
    // was made.
    result.constant_beyond_ = result.values_.defined() ? constant_beyond : 0;
    return result;
}

PositionBias PositionBias::to(const c10::Device& device) const {
    PositionBias moved = *this;
    if (values_.defined()) {
        moved.values_ = values_.to(device);
    }
    return moved;
}

} // namespace timbre::wavlm
