// One speaker embedding from a mel spectrogram of any length, through the
// speaker encoder's fixed 160-frame view.
#pragma once

#include <cstdint>
#include <vector>

#include <torch/types.h>

#include "freevc_network/speaker_encoder.h"

namespace timbre::freevc {

constexpr int64_t kPartialFrames = 160;
constexpr int64_t kPartialStep = 77;
// Partial utterances encoded together (tests lower it).
constexpr int64_t kWindowsPerBatch = 64;

// First frames of the partial utterances of a spectrogram of `frames` frames
// (more than 160): every 77 frames while a whole window fits, then one last
// window over the final 160 frames.
std::vector<int64_t> partial_window_starts(int64_t frames);

// mel [1, 40, F] -> unit-length [1, 256, 1]. Up to 160 frames: padded with
// zero frames to 160 and encoded once. Longer: the average of the partial
// utterances' embeddings, renormalised (logged with their count).
torch::Tensor embed_speaker(SpeakerEncoderImpl& encoder, const torch::Tensor& mel,
                            int64_t windows_per_batch = kWindowsPerBatch);

} // namespace timbre::freevc
