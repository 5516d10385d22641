// Computing a time-local operation over overlapping pieces of a signal.
#pragma once

#include <algorithm>
#include <cstdint>

#include <torch/types.h>

namespace timbre::freevc {

// Computes `piece(from, length)` (input steps from..from+length-1, output
// `scale` steps per input step) over pieces of `chunk` input steps with
// `context` steps more on each side where the signal has them, and keeps each
// piece's interior in `out` [B, C, steps * scale]. With a context of at least
// the operation's reach, the pieces join into the whole-signal result.
template <typename Piece>
void over_pieces(int64_t steps, int64_t chunk, int64_t context, int64_t scale, torch::Tensor& out, Piece&& piece) {
    for (int64_t start = 0; start < steps; start += chunk) {
        const int64_t length = std::min(chunk, steps - start);
        const int64_t from = std::max<int64_t>(0, start - context);
        const int64_t to = std::min(steps, start + length + context);
        const torch::Tensor result = piece(from, to - from);
        out.narrow(2, start * scale, length * scale).copy_(result.narrow(2, (start - from) * scale, length * scale));
    }
}

} // namespace timbre::freevc
