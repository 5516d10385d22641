// The network stage of a conversion over the time axis in pieces, so that
// working memory stays bounded however long the source is. Each piece is
// computed with enough real neighbouring frames on both sides that its
// interior equals the whole-utterance computation up to float rounding: zero
// padding then only ever meets the true ends of the signal. Every rebuilt
// kernel is computed once per call and shared by the pieces.
#pragma once

#include <cstdint>
#include <utility>

#include <torch/types.h>

#include "freevc_network/flow.h"
#include "freevc_network/generator.h"
#include "freevc_network/posterior_encoder.h"

namespace timbre::freevc {

// Receptive fields, in latent frames on each side of an output frame:
// - content encoder: 1x1 `pre` and `proj` around 16 WaveNet layers of kernel
//   5 and dilation 1, 2 frames each: 32.
// - flow: 4 coupling layers of 4 such WaveNet layers each (the 1x1 `pre` and
//   `post` add nothing): 32.
// - generator, walked back from the output (samples at each stage's rate):
//   `conv_post` 3 at 480x; a residual block of kernel 11 with dilations
//   1, 3, 5 reaches 5 * (1 + 3 + 5) + 3 * 5 = 60 per stage; the transposed
//   convolutions (kernel k, stride u, padding p) turn n samples into about
//   (n + k - p) / u input samples: 63 at 480x -> 33 at 240x, + 60 -> 24 at
//   60x, + 60 -> 16 at 10x, + 60 -> 9 frames; `conv_pre` adds 3: 12.
// The contexts below keep a margin over these.
constexpr int64_t kContentContextFrames = 40;
constexpr int64_t kFlowContextFrames = 40;
constexpr int64_t kDecoderContextFrames = 20;

// Piece lengths in latent frames (tests lower them). A signal no longer than
// a piece is computed whole.
struct ChunkSizes {
    int64_t content_frames = 2000;
    int64_t content_context = kContentContextFrames;
    int64_t flow_frames = 2000;
    int64_t flow_context = kFlowContextFrames;
    // At 480 samples per frame the generator's last stages dominate memory:
    // 500 frames are about 33 MB per 32-channel tensor.
    int64_t decoder_frames = 500;
    int64_t decoder_context = kDecoderContextFrames;
    // Within a piece, the generator's residual blocks run in tiles of samples
    // (0: residual_tile_samples(), by the thread count).
    int64_t residual_tile = 0;
};

// features [B, 1024, T] -> (mean, log-scale), each [B, 192, T].
std::pair<torch::Tensor, torch::Tensor> encode_content(PosteriorEncoderImpl& encoder, const torch::Tensor& features,
                                                       const ChunkSizes& sizes = ChunkSizes{});

// The flow in reverse: mean [B, 192, T], embedding [B, 256, 1] -> latent [B, 192, T].
torch::Tensor reverse_flow(FlowImpl& flow, const torch::Tensor& mean, const torch::Tensor& embedding,
                           const ChunkSizes& sizes = ChunkSizes{});

// latent [B, 192, T], embedding [B, 256, 1] -> waveform [B, 1, 480 T].
torch::Tensor decode(DecoderImpl& decoder, const torch::Tensor& latent, const torch::Tensor& embedding,
                     const ChunkSizes& sizes = ChunkSizes{});

} // namespace timbre::freevc
