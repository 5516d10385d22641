#include "freevc/stream.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <torch/torch.h>

#include "base/finite_values.h"
#include "base/rethrow.h"
#include "base/status.h"
#include "base/thread_count.h"
#include "audio_io/channel_mix.h"
#include "freevc/chunked_synthesis.h"
#include "freevc/convert_pipeline.h"
#include "freevc_network/dimensions.h"
#include "wavlm/wavlm.h"

namespace timbre::freevc {
namespace {

constexpr int32_t kContentRate = 16000;
constexpr int64_t kSamplesPerFrame = 320;     // 16 kHz input per content frame
constexpr int64_t kOutputPerFrame = 480;      // 24 kHz output per content frame
constexpr int64_t kFrameReach = wavlm::kMinimumSamples - kSamplesPerFrame; // a frame's input beyond its step
// The output is peak-normalised as in offline conversion once louder than this.
constexpr float kMinNormalisedPeak = 0.01f;

template <typename Body>
auto without_gradients(Body&& body) {
    torch::NoGradGuard no_gradients;
    return network_call(TIMBRE_ERROR_MODEL, "Stream", std::forward<Body>(body));
}

torch::Tensor checked_speaker(const FreeVCContext& context, const torch::Tensor& embedding) {
    require_finite_input(embedding, "embedding");
    if (embedding.numel() != kSpeakerChannels) {
        fail(TIMBRE_ERROR_INVALID_ARGUMENT, "The speaker embedding has %lld values, not %lld",
             static_cast<long long>(embedding.numel()), static_cast<long long>(kSpeakerChannels));
    }
    require_wavlm(context);
    return embedding.to(context.device, torch::kFloat, false, true).reshape({1, kSpeakerChannels, 1});
}

// Content frames of `samples` 16 kHz samples, as WavLM counts them.
int64_t frames_of(int64_t samples) {
    return samples < wavlm::kMinimumSamples ? 0 : (samples - wavlm::kMinimumSamples) / kSamplesPerFrame + 1;
}

// Half a raised cosine over `length` samples: the new block's weight at `i`.
float fade_in(int64_t i, int64_t length) {
    return static_cast<float>(0.5 - 0.5 * std::cos(M_PI * (static_cast<double>(i) + 0.5) / static_cast<double>(length)));
}

} // namespace

Stream::Stream(const FreeVCContext& context, const torch::Tensor& embedding, const StreamSettings& settings)
    : context_(context), settings_(settings), speaker_(checked_speaker(context, embedding)),
      encoder_weights_(without_gradients([&] { return context.model->enc_p->enc->weights(torch::Tensor()); })),
      flow_weights_(without_gradients([&] { return context.model->flow->weights(speaker_); })),
      decoder_weights_(without_gradients([&] { return context.model->dec->weights(speaker_); })),
      resampler_(settings.sample_rate, kContentRate) {}

std::vector<float> Stream::push(const float* samples, int64_t count) {
    if (finished_) {
        fail(TIMBRE_ERROR_INVALID_ARGUMENT, "The stream has been flushed: it takes no more input");
    }
    if (count % settings_.channels != 0) {
        fail(TIMBRE_ERROR_INVALID_ARGUMENT, "A push of %lld samples is not a whole number of %d-channel frames",
             static_cast<long long>(count), static_cast<int>(settings_.channels));
    }
    if (count == 0) {
        return {};
    }
    // The output of one call must fit the interface's 32-bit count.
    const int64_t most = (count / settings_.channels) * kOutputPerFrame * kContentRate /
                             (kSamplesPerFrame * static_cast<int64_t>(settings_.sample_rate)) +
                         (settings_.block_frames + settings_.crossfade_frames + settings_.lookahead_frames + 1) *
                             kOutputPerFrame;
    if (most > std::numeric_limits<int32_t>::max()) {
        fail(TIMBRE_ERROR_INVALID_ARGUMENT, "A push of %lld samples at %d Hz could give more output than a 32-bit "
             "count holds: push fewer at a time", static_cast<long long>(count), static_cast<int>(settings_.sample_rate));
    }
    const torch::Tensor given = torch::from_blob(const_cast<float*>(samples), {count}, torch::kFloat);
    require_finite_input(given, "pushed samples");
    const torch::Tensor mono =
        settings_.channels == 1 ? given : audio_io::mix_to_mono(given, settings_.channels).contiguous();
    resampler_.push(mono.data_ptr<float>(), mono.numel(), input_);
    return convert_ready();
}

std::vector<float> Stream::finish() {
    if (finished_) {
        return {};
    }
    finished_ = true;
    resampler_.finish(input_);
    return convert_ready();
}

std::vector<float> Stream::convert_ready() {
    const StreamSettings& s = settings_;
    const int64_t input_end = input_start_ + static_cast<int64_t>(input_.size());
    // At the end every frame of the input is known; before it, a block waits
    // for its crossfade and lookahead frames.
    const int64_t known_frames = finished_ ? frames_of(input_end) : (input_end - kFrameReach) / kSamplesPerFrame;
    std::vector<float> out;
    while (next_block_ < known_frames) {
        const int64_t block = next_block_;
        const int64_t wanted = block + s.block_frames + s.crossfade_frames + s.lookahead_frames;
        if (!finished_ && wanted > known_frames) {
            break;
        }
        const int64_t window = std::max<int64_t>(0, block - s.context_frames);
        const int64_t window_end = std::min(wanted, known_frames);
        const int64_t length = std::min(s.block_frames, known_frames - block);
        const torch::Tensor samples = convert_block(window, window_end - window, block, length);

        const float* values = samples.data_ptr<float>();
        const int64_t kept = length * kOutputPerFrame;
        const int64_t fade = std::min<int64_t>(static_cast<int64_t>(tail_.size()), kept);
        const size_t start = out.size();
        out.insert(out.end(), values, values + kept);
        for (int64_t i = 0; i < fade; ++i) {
            const float w = fade_in(i, fade);
            out[start + i] = w * out[start + i] + (1.0f - w) * tail_[i];
        }
        tail_.assign(values + kept, values + samples.numel());
        for (int64_t i = 0; i < samples.numel(); ++i) {
            peak_ = std::max(peak_, std::fabs(values[i]));
        }
        // Block by block, so that the output does not depend on how the
        // input was cut into pushes.
        if (!finished_) {
            apply_gain(out.data() + start, kept);
        }

        next_block_ = block + length;
        // Input before the next window is never read again.
        const int64_t keep_from = std::max<int64_t>(0, next_block_ - s.context_frames) * kSamplesPerFrame;
        if (keep_from > input_start_) {
            input_.erase(input_.begin(), input_.begin() + (keep_from - input_start_));
            input_start_ = keep_from;
        }
    }
    // The blocks of the flush take the final peak together: a stream whose
    // every block waited for the end is offline conversion, scaled as it is.
    if (finished_) {
        apply_gain(out.data(), static_cast<int64_t>(out.size()));
    }
    return out;
}

torch::Tensor Stream::convert_block(int64_t window, int64_t frames, int64_t block, int64_t length) {
    const int64_t first_sample = window * kSamplesPerFrame - input_start_;
    const int64_t sample_count = (frames - 1) * kSamplesPerFrame + wavlm::kMinimumSamples;
    const torch::Tensor samples =
        torch::from_blob(input_.data() + first_sample, {sample_count}, torch::kFloat);
    return without_gradients([&] {
        follow_thread_count();
        const torch::Tensor features =
            wavlm::extract_features(*context_.wavlm, samples).unsqueeze(0).permute({0, 2, 1});
        const int64_t first = block - window;
        if (on_block_features) {
            on_block_features(features.narrow(2, first, length));
        }
        const int64_t end = std::min(first + length + settings_.crossfade_frames, frames);
        const torch::Tensor out = synthesize_frames(features, first, end).to(torch::kCPU).contiguous();
        require_finite_result(out, "The converted samples", samples);
        return out;
    });
}

torch::Tensor Stream::synthesize_frames(const torch::Tensor& features, int64_t first, int64_t end) {
    // Each stage runs over its output frames and the reach of the stages
    // after it, so that its kept frames are what the whole window would give.
    const int64_t frames = features.size(2);
    const auto span = [&](int64_t reach) {
        return std::make_pair(std::max<int64_t>(0, first - reach), std::min(frames, end + reach));
    };
    const auto [content_from, content_to] = span(kDecoderContextFrames + kFlowContextFrames + kContentContextFrames);
    const auto [flow_from, flow_to] = span(kDecoderContextFrames + kFlowContextFrames);
    const auto [decode_from, decode_to] = span(kDecoderContextFrames);

    const FreeVCModelImpl& network = *context_.model;
    const torch::Tensor statistics =
        network.enc_p->statistics(features.narrow(2, content_from, content_to - content_from), encoder_weights_);
    const torch::Tensor mean = PosteriorEncoderImpl::split(statistics).first;
    const torch::Tensor latent =
        network.flow->run(mean.narrow(2, flow_from - content_from, flow_to - flow_from), flow_weights_, true);
    const torch::Tensor waveform = network.dec->run(
        latent.narrow(2, decode_from - flow_from, decode_to - decode_from), decoder_weights_);
    return waveform.reshape({-1}).narrow(0, (first - decode_from) * kOutputPerFrame, (end - first) * kOutputPerFrame);
}

void Stream::apply_gain(float* samples, int64_t count) {
    if (count == 0) {
        return;
    }
    // Offline conversion scales by the whole output's peak; the stream knows
    // the peak of what it has computed so far, so its gain changes only when
    // that peak grows, and never in a step.
    const float target = peak_ > kMinNormalisedPeak ? 1.0f / peak_ : 1.0f;
    const float from = gain_set_ ? gain_ : target;
    const auto n = static_cast<double>(count);
    for (int64_t i = 0; i < count; ++i) {
        const double t = static_cast<double>(i + 1) / n;
        samples[i] *= static_cast<float>(from + (target - from) * t);
    }
    gain_ = target;
    gain_set_ = true;
}

} // namespace timbre::freevc
