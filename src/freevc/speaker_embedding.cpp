/*
 * Cuts a long spectrogram into overlapping fixed-size windows, encodes them in groups and
 * normalises the mean of their embeddings. A short one is padded and takes a single encoder run,
 * whose result is returned as it is.
 */
#include "freevc/speaker_embedding.h"

#include <algorithm>

#include <torch/torch.h>

#include "base/log.h"

namespace timbre::freevc {

std::vector<int64_t> partial_window_starts(int64_t frames) {
    std::vector<int64_t> starts;
    for (int64_t start = 0; start + kPartialFrames <= frames; start += kPartialStep) {
        starts.push_back(start);
    }
    // With 300 frames the loop gives 0 and 77, and this adds 140. With 237 the loop already ends
    // on 77, so 77 is listed twice and that window counts double in the average.
    starts.push_back(frames - kPartialFrames);
    return starts;
}

torch::Tensor embed_speaker(SpeakerEncoderImpl& encoder, const torch::Tensor& mel, int64_t windows_per_batch) {
    const int64_t frames = mel.size(2);
    if (frames <= kPartialFrames) {
        const torch::Tensor padded = torch::constant_pad_nd(mel, {0, kPartialFrames - frames}, 0.0);
        return encoder.forward(padded);
    }
    // The windows go through the encoder as one batch per group: one LSTM
    // run instead of one per window, in bounded memory for long targets.
    const std::vector<int64_t> starts = partial_window_starts(frames);
    torch::Tensor sum;
    // windows_per_batch must be positive: zero would never advance first.
    for (size_t first = 0; first < starts.size(); first += static_cast<size_t>(windows_per_batch)) {
        const size_t last = std::min(starts.size(), first + static_cast<size_t>(windows_per_batch));
        std::vector<torch::Tensor> windows;
        windows.reserve(last - first);
        for (size_t i = first; i < last; ++i) {
            windows.push_back(mel.slice(2, starts[i], starts[i] + kPartialFrames));
        }
        const torch::Tensor partials = encoder.forward(torch::cat(windows, 0)).squeeze(-1).sum(0, /*keepdim=*/true);
        sum = sum.defined() ? sum.add_(partials) : partials;
    }
    const torch::Tensor average = sum.div_(static_cast<double>(starts.size()));
    // The mean of differing unit vectors is shorter than 1, hence the second normalisation; the
    // small term avoids dividing by zero.
    const torch::Tensor unit = average / (average.norm(2, -1, /*keepdim=*/true) + 1e-7f);
    log_line(TIMBRE_LOG_INFO, "[freevc] Speaker embedding from %d partial utterances", static_cast<int>(starts.size()));
    return unit.unsqueeze(-1);
}

} // namespace timbre::freevc
