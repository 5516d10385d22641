/*
 * Runs the three network stages of a conversion, each in one go when the signal fits its piece
 * length and otherwise over windows along the frame axis. All three stages follow one pattern:
 * derive the weights once, compare the frame count with the stage's limit, then return the direct
 * result or allocate the full output and let over_pieces fill it through a callback that computes
 * one window. synthesize chains them, so the encoder's mean feeds the flow and the flow's latent
 * feeds the decoder.
 */
#include "freevc/chunked_synthesis.h"

#include "freevc_network/dimensions.h"
#include "freevc_network/time_pieces.h"

#include <ATen/record_function.h>
#include <torch/torch.h>

namespace timbre::freevc {
namespace {

constexpr int64_t kStatisticsChannels = 2 * kLatentChannels; // mean and log-scale

// The memory is uninitialised, so the pieces must together write every position. Batch size, type
// and device follow the input.
torch::Tensor output_like(const torch::Tensor& input, int64_t channels, int64_t length) {
    return torch::empty({input.size(0), channels, length}, input.options());
}

} // namespace

std::pair<torch::Tensor, torch::Tensor> encode_content(PosteriorEncoderImpl& encoder, const torch::Tensor& features,
                                                       const ChunkSizes& sizes) {
    RECORD_USER_SCOPE("timbre:content encoder");
    // The undefined tensor stands where the other two stages pass the speaker embedding: content
    // is encoded without a speaker.
    const WaveNetWeights weights = encoder.enc->weights(torch::Tensor());
    const int64_t frames = features.size(2);
    if (frames <= sizes.content_frames) {
        return PosteriorEncoderImpl::split(encoder.statistics(features, weights));
    }
    // Mean and log-scale share one tensor, so a single pass fills both and the split waits until
    // all frames are present.
    torch::Tensor statistics = output_like(features, kStatisticsChannels, frames);
    over_pieces(frames, sizes.content_frames, sizes.content_context, 1, statistics, [&](int64_t from, int64_t length) {
        return encoder.statistics(features.narrow(2, from, length), weights);
    });
    return PosteriorEncoderImpl::split(statistics);
}

torch::Tensor reverse_flow(FlowImpl& flow, const torch::Tensor& mean, const torch::Tensor& embedding,
                           const ChunkSizes& sizes) {
    RECORD_USER_SCOPE("timbre:flow");
    const auto weights = flow.weights(embedding);
    const int64_t frames = mean.size(2);
    if (frames <= sizes.flow_frames) {
        return flow.run(mean, weights, /*reverse=*/true);
    }
    torch::Tensor latent = output_like(mean, kLatentChannels, frames);
    over_pieces(frames, sizes.flow_frames, sizes.flow_context, 1, latent,
                [&](int64_t from, int64_t length) { return flow.run(mean.narrow(2, from, length), weights, true); });
    return latent;
}

torch::Tensor decode(DecoderImpl& decoder, const torch::Tensor& latent, const torch::Tensor& embedding,
                     const ChunkSizes& sizes) {
    RECORD_USER_SCOPE("timbre:generator");
    const DecoderWeights weights = decoder.weights(embedding);
    const int64_t frames = latent.size(2);
    if (frames <= sizes.decoder_frames) {
        return decoder.run(latent, weights, sizes.residual_tile);
    }
    // The output is longer than the input here: 1200 latent frames exceed the default 500 and fill
    // 1200 * 480 = 576000 samples.
    torch::Tensor waveform = output_like(latent, 1, frames * kOutputSamplesPerFrame);
    over_pieces(frames, sizes.decoder_frames, sizes.decoder_context, kOutputSamplesPerFrame, waveform,
                [&](int64_t from, int64_t length) {
                    return decoder.run(latent.narrow(2, from, length), weights, sizes.residual_tile);
                });
    return waveform;
}

} // namespace timbre::freevc
