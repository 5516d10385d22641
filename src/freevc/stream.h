// Voice conversion of audio that arrives in pieces: each block of content
// frames is converted from WavLM features over a window of left context,
// the block and a lookahead, and joined to the one before it with a
// crossfade. Every block costs the same however long the stream has run:
// the window, the buffered input and the held-back output are bounded by
// the settings.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <torch/types.h>

#include "audio_io/stream_resampler.h"
#include "freevc/freevc_context.h"
#include "freevc_network/generator.h"
#include "freevc/stream_settings.h"
#include "freevc_network/wavenet.h"

namespace timbre::freevc {

class Stream {
public:
    // A stream on `context` (which must have WavLM and outlive the stream) in
    // the voice of `embedding` ([256] finite values). Throws MODEL for a
    // context without WavLM, INVALID_ARGUMENT for a non-finite embedding.
    Stream(const FreeVCContext& context, const torch::Tensor& embedding, const StreamSettings& settings);

    // `count` samples interleaved over the settings' channels, whole frames,
    // at the settings' rate -> the 24 kHz output ready so far. A push of NaN
    // or infinity, or of a partial frame, throws INVALID_ARGUMENT before
    // anything is taken; after finish() every push throws INVALID_ARGUMENT.
    std::vector<float> push(const float* samples, int64_t count);

    // The end of the input: converts the rest (the lookahead at the true end
    // of the signal) and returns it. The whole output is 480 samples for each
    // content frame of the whole 16 kHz input, as in offline conversion.
    // Later calls return nothing.
    std::vector<float> finish();

    const StreamSettings& settings() const { return settings_; }

    // Sees the content features [1, 1024, frames] of each block's frames as
    // they are computed (tests compare them with the offline features).
    std::function<void(const torch::Tensor&)> on_block_features;

private:
    // Converts every block the buffered input allows; at the end, the rest.
    std::vector<float> convert_ready();
    // Output of frames [block, block + length) and of the crossfade beyond,
    // from features of window frames [window, window + frames).
    torch::Tensor convert_block(int64_t window, int64_t frames, int64_t block, int64_t length);
    // Network stages over `features` [1, 1024, W] for window frames
    // [first, end) -> [(end - first) * 480] samples.
    torch::Tensor synthesize_frames(const torch::Tensor& features, int64_t first, int64_t end);
    // Scales `count` output samples by the peak-normalising gain, moving from
    // the gain before them to that of the peak so far.
    void apply_gain(float* samples, int64_t count);

    const FreeVCContext& context_;
    StreamSettings settings_;
    torch::Tensor speaker_;                 // [1, 256, 1] on the context's device
    WaveNetWeights encoder_weights_;        // rebuilt kernels, once per stream
    std::vector<WaveNetWeights> flow_weights_;
    DecoderWeights decoder_weights_;
    audio_io::StreamResampler resampler_;

    std::vector<float> input_;   // 16 kHz mono from sample input_start_ on
    int64_t input_start_ = 0;
    int64_t next_block_ = 0;     // first frame of the next block
    std::vector<float> tail_;    // the last block's output beyond it, to fade from
    float peak_ = 0.0f;          // of all output computed so far
    float gain_ = 1.0f;
    bool gain_set_ = false;
    bool finished_ = false;
};

} // namespace timbre::freevc
