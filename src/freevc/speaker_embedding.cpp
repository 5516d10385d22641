#include "freevc/speaker_embedding.h"

#include <cstdio>

#include <torch/torch.h>

namespace timbre::freevc {

std::vector<int64_t> partial_window_starts(int64_t frames) {
    std::vector<int64_t> starts;
    for (int64_t start = 0; start + kPartialFrames <= frames; start += kPartialStep) {
        starts.push_back(start);
    }
    starts.push_back(frames - kPartialFrames);
    return starts;
}

torch::Tensor embed_speaker(SpeakerEncoderImpl& encoder, const torch::Tensor& mel) {
    const int64_t frames = mel.size(2);
    if (frames <= kPartialFrames) {
        const torch::Tensor padded = torch::constant_pad_nd(mel, {0, kPartialFrames - frames}, 0.0);
        return encoder.forward(padded);
    }
    const std::vector<int64_t> starts = partial_window_starts(frames);
    std::vector<torch::Tensor> partials;
    partials.reserve(starts.size());
    for (const int64_t start : starts) {
        partials.push_back(encoder.forward(mel.slice(2, start, start + kPartialFrames)).squeeze(-1));
    }
    const torch::Tensor average = torch::stack(partials).mean(0);
    const torch::Tensor unit = average / (average.norm(2, -1, /*keepdim=*/true) + 1e-7f);
    std::fprintf(stderr, "[freevc] Speaker embedding from %d partial utterances\n", static_cast<int>(starts.size()));
    return unit.unsqueeze(-1);
}

} // namespace timbre::freevc
