// Voice conversion on sample buffers, and its two halves for hosts that reuse
// one speaker embedding for many sources.
#include "freevc/convert_pipeline.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include <torch/torch.h>

#include "freevc/freevc_error.h"
#include "freevc/mel_frames.h"
#include "freevc/speaker_embedding.h"
#include "timbre.h"
#include "base/error_text.h"
#include "base/thread_count.h"

namespace timbre::freevc {
namespace {

constexpr int64_t kEmbeddingSize = 256;
constexpr float kMinNormalisedPeak = 0.01f;

// A framework-owned copy of the caller's floats on `device`.
torch::Tensor device_copy(const float* values, torch::IntArrayRef shape, const c10::Device& device) {
    const torch::Tensor borrowed = torch::from_blob(const_cast<float*>(values), shape, torch::kFloat);
    return borrowed.to(device, torch::kFloat, /*non_blocking=*/false, /*copy=*/true);
}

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

float* hand_over(Waveform waveform, int32_t* out_count) {
    *out_count = waveform.count;
    return waveform.samples.release();
}

// Runs `stages` with gradient recording off (the caller's mode is restored on
// every way out; inference mode measured no faster here) and turns any
// failure into the unit's error text: a PipelineError as it stands, anything
// else as "<what>: <message>".
template <typename Result, typename Stages>
Result run_stages(Result failure, const char* what, Stages&& stages) noexcept {
    return guarded(
        failure, [what](const char* message) { set_freevc_error("%s: %s", what, message); },
        [&]() -> Result {
            try {
                torch::NoGradGuard no_gradients;
                follow_thread_count();
                return stages();
            } catch (const PipelineError& error) {
                set_freevc_error("%s", error.what());
                return failure;
            }
        });
}

} // namespace

void dump_tensor(const char* label, const torch::Tensor& tensor) {
    const torch::Tensor values = tensor.detach().to(torch::kCPU, torch::kFloat).contiguous();
    TORCH_CHECK(values.numel() > 0, "no statistics of the empty tensor ", label);
    // One value has no N - 1 deviation; asking libtorch 2 for it prints a warning.
    const float deviation = values.numel() > 1 ? values.std().item<float>() : std::nanf("");
    const float mean = values.mean().item<float>();
    const float maximum = values.max().item<float>();
    const float minimum = values.min().item<float>();

    std::string line = "[freevc] ";
    line += label;
    line += ": shape=[";
    char number[64];
    for (int64_t d = 0; d < values.dim(); ++d) {
        std::snprintf(number, sizeof number, d == 0 ? "%ld" : ",%ld", static_cast<long>(values.size(d)));
        line += number;
    }
    char statistics[256];
    std::snprintf(statistics, sizeof statistics, "] min=%.6f max=%.6f mean=%.6f std=%.6f\n", minimum, maximum, mean,
                  deviation);
    line += statistics;
    std::fputs(line.c_str(), stderr);
}

int32_t interface_sample_count(int64_t count, const std::string& what) {
    if (count > std::numeric_limits<int32_t>::max()) {
        throw std::length_error(what + " of " + std::to_string(count) + " samples exceeds the 32-bit sample count");
    }
    return static_cast<int32_t>(count);
}

torch::Tensor content_features(const FreeVCContext& context, const float* source, int32_t count) {
    int32_t dim = 0;
    int32_t frames = 0;
    std::unique_ptr<float[], HeapRelease> buffer(wavlm_extract_features(context.wavlm, source, count, &dim, &frames));
    if (!buffer) {
        throw PipelineError("WavLM feature extraction failed");
    }
    const torch::Tensor frame_major = device_copy(buffer.get(), {1, frames, dim}, torch::kCPU);
    buffer.reset();
    const torch::Tensor features = frame_major.permute({0, 2, 1}).to(context.device);
    std::fprintf(stderr, "[freevc] SSL features: %ld frames x %ld dim\n", static_cast<long>(frames),
                 static_cast<long>(dim));
    dump_tensor("ssl", features);
    return features;
}

torch::Tensor target_embedding(const FreeVCContext& context, const float* target, int32_t count) {
    torch::Tensor signal = device_copy(target, {count}, context.device);
    signal = trim_silence(signal);
    std::fprintf(stderr, "[freevc] Target after trim: %ld samples\n", static_cast<long>(signal.size(0)));
    signal = raise_loudness(signal);
    const torch::Tensor mel = mel_spectrogram(signal);
    const torch::Tensor embedding = embed_speaker(*context.model->enc_spk_ex, mel);
    std::fprintf(stderr, "[freevc] Speaker embedding: [%ld, %ld, %ld]\n", static_cast<long>(embedding.size(0)),
                 static_cast<long>(embedding.size(1)), static_cast<long>(embedding.size(2)));
    dump_tensor("spk_emb", embedding);
    return embedding;
}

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

    const torch::Tensor samples = waveform.select(0, 0).select(0, 0).to(torch::kCPU, torch::kFloat).contiguous();
    const int64_t length = samples.numel();
    Waveform result;
    result.count = interface_sample_count(length, "output");
    // At least one element, so that an empty result is not mistaken for a failed allocation.
    result.samples.reset(static_cast<float*>(std::malloc(sizeof(float) * std::max<int64_t>(length, 1))));
    if (!result.samples) {
        throw PipelineError("malloc");
    }
    std::memcpy(result.samples.get(), samples.data_ptr<float>(), sizeof(float) * static_cast<std::size_t>(length));
    normalise_peak(result.samples.get(), result.count);
    return result;
}

namespace {

// The checks shared by both conversions once their arguments are present:
// the output count starts at 0, and a context without WavLM cannot convert.
bool ready_to_convert(const FreeVCContext& context, int32_t* out_count) {
    *out_count = 0;
    if (context.wavlm == nullptr) {
        set_freevc_error("WavLM not loaded");
        return false;
    }
    return true;
}

} // namespace

} // namespace timbre::freevc

extern "C" {

float* freevc_convert_audio(FreeVCContext* context, const float* source, int32_t source_count, const float* target,
                            int32_t target_count, int32_t* out_count) noexcept {
    using namespace timbre::freevc;
    if (context == nullptr || source == nullptr || target == nullptr || source_count <= 0 || target_count <= 0 ||
        out_count == nullptr) {
        set_freevc_error("Bad args");
        return nullptr;
    }
    if (!ready_to_convert(*context, out_count)) {
        return nullptr;
    }
    return run_stages<float*>(nullptr, "Convert failed", [&] {
        const torch::Tensor features = content_features(*context, source, source_count);
        const torch::Tensor embedding = target_embedding(*context, target, target_count);
        return hand_over(synthesize(*context, features, embedding), out_count);
    });
}

int freevc_speaker_embedding(FreeVCContext* context, const float* target, int32_t count, float out[256]) noexcept {
    using namespace timbre::freevc;
    if (context == nullptr || target == nullptr || count <= 0 || out == nullptr) {
        set_freevc_error("Bad args");
        return -1;
    }
    return run_stages<int>(-1, "Speaker embedding failed", [&] {
        const torch::Tensor embedding = target_embedding(*context, target, count).to(torch::kCPU).contiguous();
        if (embedding.numel() != kEmbeddingSize) {
            throw std::logic_error("speaker embedding of " + std::to_string(embedding.numel()) + " values");
        }
        std::memcpy(out, embedding.data_ptr<float>(), sizeof(float) * kEmbeddingSize);
        return 0;
    });
}

float* freevc_convert_with_embedding(FreeVCContext* context, const float* source, int32_t count,
                                     const float embedding[256], int32_t* out_count) noexcept {
    using namespace timbre::freevc;
    if (context == nullptr || source == nullptr || count <= 0 || embedding == nullptr || out_count == nullptr) {
        set_freevc_error("Bad args");
        return nullptr;
    }
    if (!ready_to_convert(*context, out_count)) {
        return nullptr;
    }
    return run_stages<float*>(nullptr, "Convert failed", [&] {
        const torch::Tensor features = content_features(*context, source, count);
        const torch::Tensor speaker = device_copy(embedding, {1, kEmbeddingSize, 1}, context->device);
        return hand_over(synthesize(*context, features, speaker), out_count);
    });
}

} // extern "C"
