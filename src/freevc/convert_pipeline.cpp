// Voice conversion on sample tensors, and its two halves for hosts that reuse
// one speaker embedding for many sources.
#include "freevc/convert_pipeline.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include <ATen/record_function.h>
#include <torch/torch.h>

#include "audio_io/audio_limits.h"
#include "audio_io/resample.h"
#include "base/finite_values.h"
#include "base/log.h"
#include "base/rethrow.h"
#include "base/status.h"
#include "base/thread_count.h"
#include "freevc/freevc.h"
#include "freevc/mel_frames.h"
#include "freevc/speaker_embedding.h"
#include "freevc_network/dimensions.h"
#include "wavlm/wavlm.h"

namespace timbre::freevc {
namespace {

static_assert(kContentChannels == wavlm::kFeatureWidth, "the content features are WavLM's");

constexpr float kMinNormalisedPeak = 0.01f;
// One content frame per 320 source samples becomes 480 output samples.

// A framework-owned float copy of `values` on `device`.
torch::Tensor device_copy(const torch::Tensor& values, const c10::Device& device) {
    // The forced copy gives new storage even when type and device already match, so the result
    // does not share the caller's memory.
    return values.to(device, torch::kFloat, /*non_blocking=*/false, /*copy=*/true);
}

// Scales in place so that the largest magnitude becomes 1: a peak of 0.5 doubles every sample,
// while a peak of 0.005 leaves them unchanged, which keeps near-silence from being blown up and
// avoids dividing by zero. Samples must be finite, because a NaN compares false and would not show
// in the peak.
void normalise_peak(float* samples, int32_t count) {
    float peak = 0.0f;
    for (int32_t i = 0; i < count; ++i) {
        peak = std::max(peak, std::fabs(samples[i]));
    }
    if (peak > kMinNormalisedPeak) {
        const float scale = 1.0f / peak;
        for (int32_t i = 0; i < count; ++i) {
            samples[i] *= scale;
        }
    }
}

// Runs `stages` with gradient recording off (the caller's mode is restored on
// every way out; inference mode measured no faster here); a failure of the
// network becomes MODEL "<what> failed: <message>".
template <typename Stages>
auto run_stages(const char* what, Stages&& stages) {
    torch::NoGradGuard no_gradients;
    follow_thread_count();
    return network_call(TIMBRE_ERROR_MODEL, what, std::forward<Stages>(stages));
}

// A source whose output the interface could not count is refused before any
// network runs.
void require_output_fits(const torch::Tensor& source) {
    // The added frame makes this an estimate on the high side of the plain quotient: 16000 samples
    // give 16000 / 320 + 1 = 51 frames, hence 24480 output samples. Only the range check matters,
    // so the returned count is dropped.
    const int64_t frames = source.numel() / kSourceSamplesPerFrame + 1;
    audio_io::interface_sample_count(frames * kOutputSamplesPerFrame,
                                     "output of a source of " + std::to_string(source.numel()) + " samples");
}

} // namespace

torch::Tensor Waveform::tensor() const { return torch::from_blob(samples.get(), {count}, torch::kFloat); }

void dump_tensor(const char* label, const torch::Tensor& tensor) {
    if (!log_enabled(TIMBRE_LOG_DEBUG)) {
        return;
    }
    const torch::Tensor values = tensor.detach().to(torch::kCPU, torch::kFloat).contiguous();
    // An empty tensor has no minimum or maximum, so it is refused here with its label in the
    // message.
    TORCH_CHECK(values.numel() > 0, "no statistics of the empty tensor ", label);
    // One value has no N - 1 deviation; asking libtorch 2 for it prints a warning.
    const float deviation = values.numel() > 1 ? values.std().item<float>() : std::nanf("");
    const float mean = values.mean().item<float>();
    const float maximum = values.max().item<float>();
    const float minimum = values.min().item<float>();

    std::string shape;
    char number[64];
    for (int64_t d = 0; d < values.dim(); ++d) {
        // Sizes are joined with commas, and the first one goes without: [1, 192, 500] becomes
        // "1,192,500".
        std::snprintf(number, sizeof number, d == 0 ? "%ld" : ",%ld", static_cast<long>(values.size(d)));
        shape += number;
    }
    log_line(TIMBRE_LOG_DEBUG, "[freevc] %s: shape=[%s] min=%.6f max=%.6f mean=%.6f std=%.6f", label, shape.c_str(),
             minimum, maximum, mean, deviation);
}

void require_wavlm(const FreeVCContext& context) {
    if (context.wavlm != nullptr) {
        return;
    }
    if (context.wavlm_failure.empty()) {
        fail(TIMBRE_ERROR_MODEL, "WavLM not loaded");
    }
    fail(TIMBRE_ERROR_MODEL, "WavLM not loaded (%s)", context.wavlm_failure.c_str());
}

torch::Tensor content_features(const FreeVCContext& context, const torch::Tensor& source) {
    require_wavlm(context);
    const torch::Tensor frame_major = with_prefix("WavLM feature extraction failed: ", [&] {
        return wavlm::extract_features(*context.wavlm, source).contiguous();
    });
    // The extractor gives time first, the network wants channels first: [50, 1024] becomes [1, 50,
    // 1024] and then [1, 1024, 50]. Both steps are views over the same values.
    const torch::Tensor features = frame_major.unsqueeze(0).permute({0, 2, 1});
    log_line(TIMBRE_LOG_INFO, "[freevc] SSL features: %ld frames x %ld dim", static_cast<long>(frame_major.size(0)),
             static_cast<long>(frame_major.size(1)));
    dump_tensor("ssl", features);
    return features;
}

torch::Tensor target_embedding(const FreeVCContext& context, const torch::Tensor& target) {
    RECORD_USER_SCOPE("timbre:speaker encoder");
    // The guard needs a name: an unnamed temporary would end at once, whereas this one holds until
    // the function returns.
    const SmallStageThreads few_threads;
    torch::Tensor signal = device_copy(target, context.device);
    // Trimming comes before the loudness step, so the level is adjusted on the kept sound alone,
    // and the length reported in the warning below is also the trimmed one.
    signal = trim_silence(signal);
    log_line(TIMBRE_LOG_INFO, "[freevc] Target after trim: %ld samples", static_cast<long>(signal.size(0)));
    signal = raise_loudness(signal);
    const torch::Tensor mel = mel_spectrogram(signal, context.speaker_filterbank);
    // A short target only draws a warning; the embedding is still computed from what there is.
    if (mel.size(2) < kPartialFrames) {
        // Padded with silence to one window, the voice comes out of a fraction of one.
        log_line(TIMBRE_LOG_WARNING,
                 "[freevc] WARNING: the target holds %.2f s of sound after its silence is trimmed, less than one "
                 "speaker-encoder window (%.1f s); a voice needs at least that, and is taken best from several "
                 "seconds of speech",
                 static_cast<double>(signal.size(0)) / audio_io::kConverterRate,
                 static_cast<double>(kPartialFrames * kMelHop) / audio_io::kConverterRate);
    }
    const torch::Tensor embedding = embed_speaker(*context.model->enc_spk_ex, mel);
    require_finite_result(embedding, "The speaker embedding's values", target);
    log_line(TIMBRE_LOG_INFO, "[freevc] Speaker embedding: [%ld, %ld, %ld]", static_cast<long>(embedding.size(0)),
             static_cast<long>(embedding.size(1)), static_cast<long>(embedding.size(2)));
    dump_tensor("spk_emb", embedding);
    return embedding;
}

// Chains encoder, flow and decoder, then moves the samples into a heap block that the result owns.
// The embedding must already be [1, 256, 1] on the context's device, as target_embedding returns
// it and convert_with_embedding shapes it. The log-scale is used for the debug line only.
Waveform synthesize(const FreeVCContext& context, const torch::Tensor& features, const torch::Tensor& embedding,
                    const ChunkSizes& sizes) {
    const FreeVCModelImpl& network = *context.model;
    const auto [mean, log_scale] = encode_content(*network.enc_p, features, sizes);
    dump_tensor("z_p_m", mean);
    dump_tensor("z_p_logs", log_scale);
    // The prior mean itself is the latent: no noise is drawn.
    const torch::Tensor latent = reverse_flow(*network.flow, mean, embedding, sizes);
    dump_tensor("z (after flow)", latent);
    const torch::Tensor waveform = decode(*network.dec, latent, embedding, sizes);
    dump_tensor("audio (decoder output)", waveform);

    // Drops the batch and channel axes, [1, 1, N] to [N]. The copy below reads through a raw
    // pointer, so the values must lie in CPU memory, as floats, without gaps.
    const torch::Tensor samples = waveform.select(0, 0).select(0, 0).to(torch::kCPU, torch::kFloat).contiguous();
    // This has to precede the normalisation: an infinite peak would give a scale of 0, silencing
    // the finite samples and turning the infinite ones into NaN.
    require_finite_result(samples, "The converted samples", features);
    const int64_t length = samples.numel();
    Waveform result;
    // The 64-bit length is brought into the 32-bit count before anything is allocated.
    result.count = audio_io::interface_sample_count(length, "output");
    // At least one element, so that an empty result is not mistaken for a failed allocation.
    result.samples.reset(static_cast<float*>(std::malloc(sizeof(float) * std::max<int64_t>(length, 1))));
    if (!result.samples) {
        fail(TIMBRE_ERROR_OUT_OF_MEMORY, "Out of memory for %lld output samples", static_cast<long long>(length));
    }
    std::memcpy(result.samples.get(), samples.data_ptr<float>(), sizeof(float) * static_cast<std::size_t>(length));
    normalise_peak(result.samples.get(), result.count);
    return result;
}

// The checks run outside run_stages, so their errors leave as thrown, and a missing extractor or
// unusable input is reported before any network work begins.
Waveform convert(const FreeVCContext& context, const torch::Tensor& source, const torch::Tensor& target) {
    require_finite_input(source, "source");
    require_finite_input(target, "target");
    require_output_fits(source);
    require_wavlm(context);
    return run_stages("Convert", [&] {
        const torch::Tensor features = content_features(context, source);
        const torch::Tensor embedding = target_embedding(context, target);
        return synthesize(context, features, embedding);
    });
}

Waveform convert_with_embedding(const FreeVCContext& context, const torch::Tensor& source,
                                const torch::Tensor& embedding) {
    require_finite_input(source, "source");
    require_finite_input(embedding, "embedding");
    require_output_fits(source);
    require_wavlm(context);
    return run_stages("Convert", [&] {
        const torch::Tensor features = content_features(context, source);
        // Any layout holding exactly kSpeakerChannels values fits, such as [256] or [1, 256, 1];
        // another count makes reshape throw. The values are used as given, without renormalising
        // them to unit length.
        const torch::Tensor speaker = device_copy(embedding.reshape({1, kSpeakerChannels, 1}), context.device);
        return synthesize(context, features, speaker);
    });
}

torch::Tensor speaker_embedding(const FreeVCContext& context, const torch::Tensor& target) {
    {
        // The inner block ends this guard before run_stages starts, so the reduced thread setting
        // covers only the input check. target_embedding sets up its own guard later.
        const SmallStageThreads few_threads;
        require_finite_input(target, "target");
    }
    return run_stages("Speaker embedding", [&] {
        const torch::Tensor embedding = target_embedding(context, target).to(torch::kCPU).contiguous();
        if (embedding.numel() != kSpeakerChannels) {
            fail(TIMBRE_ERROR_INTERNAL, "The speaker encoder gave %lld values, not %lld",
                 static_cast<long long>(embedding.numel()), static_cast<long long>(kSpeakerChannels));
        }
        return embedding.reshape({kSpeakerChannels});
    });
}

torch::Tensor voice_embedding(const FreeVCContext& context, const std::vector<torch::Tensor>& recordings) {
    if (recordings.empty()) {
        fail(TIMBRE_ERROR_INVALID_ARGUMENT, "A voice needs at least one recording");
    }
    std::vector<std::string> names;
    {
        // A separate pass over all recordings, so that a bad last one is refused before time is
        // spent encoding the earlier ones. The names collected here serve again as error prefixes
        // below.
        const SmallStageThreads few_threads;
        for (size_t i = 0; i < recordings.size(); ++i) {
            names.push_back("recording " + std::to_string(i));
            require_finite_input(recordings[i], names.back().c_str());
        }
    }
    auto embedding_of = [&](size_t i) {
        const std::string prefix = "Voice embedding, " + names[i] + ": ";
        return with_prefix(prefix.c_str(), [&] { return speaker_embedding(context, recordings[i]); });
    };
    // One recording's voice is its embedding as a conversion takes it, to the bit.
    if (recordings.size() == 1) {
        return embedding_of(0);
    }
    // Summed in double to keep rounding small before the final conversion to float.
    // speaker_embedding returns CPU tensors, which match this accumulator's device.
    torch::Tensor sum = torch::zeros({kSpeakerChannels}, torch::kDouble);
    for (size_t i = 0; i < recordings.size(); ++i) {
        sum += embedding_of(i).to(torch::kDouble);
    }
    // The mean of unit vectors that differ is shorter than each (0.955 for
    // three recordings of one voice); the network is conditioned on unit length.
    const double length = sum.norm().item<double>();
    // Dividing the sum by its own length gives the same direction as the mean, so the number of
    // recordings is not needed: two perpendicular unit vectors sum to length 1.414 and come out at
    // length 1. If the embeddings cancel exactly, the zero vector is returned instead of NaN
    // values from a division by zero.
    return (length > 0.0 ? sum / length : sum).to(torch::kFloat);
}

} // namespace timbre::freevc
