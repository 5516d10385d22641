#include "freevc/mel_frames.h"

#include <cmath>
#include <cstdint>

#include <torch/torch.h>

#include "audio_io/resample.h"
#include "freevc_network/dimensions.h"

namespace timbre::freevc {
namespace {

constexpr float kMinTrimPeak = 1e-10f;
constexpr float kTrimThreshold = 0.1f; // of the peak
constexpr float kMinRms = 1e-8f;
constexpr float kTargetLevelDb = -30.0f;

constexpr int64_t kFftSize = 400;
constexpr int64_t kBins = kFftSize / 2 + 1;
constexpr float kMaxMel = 2840.0232f; // 8000 Hz
constexpr float kGuard = 1e-7f;

float hz_of_mel(float mel) { return 700.0f * (std::pow(10.0f, mel / 2595.0f) - 1.0f); }

} // namespace

torch::Tensor trim_silence(const torch::Tensor& signal) {
    const torch::Tensor host = signal.to(torch::kCPU).contiguous();
    const float* samples = host.data_ptr<float>();
    const int64_t length = host.numel();

    float peak = 0.0f;
    for (int64_t i = 0; i < length; ++i) {
        peak = std::max(peak, std::fabs(samples[i]));
    }
    if (peak < kMinTrimPeak) {
        return signal;
    }
    const float threshold = kTrimThreshold * peak;
    int64_t start = 0;
    while (start < length && !(std::fabs(samples[start]) > threshold)) {
        ++start;
    }
    if (start == length) {
        start = 0; // nothing above the threshold
    }
    int64_t end = length;
    while (end > 0 && !(std::fabs(samples[end - 1]) > threshold)) {
        --end;
    }
    if (end == 0) {
        end = length;
    }
    if (end > start) {
        return signal.slice(0, start, end).clone();
    }
    return signal;
}

torch::Tensor raise_loudness(const torch::Tensor& signal) {
    const float rms = signal.pow(2).mean().sqrt().item<float>();
    if (!(rms > kMinRms)) {
        return signal;
    }
    const float gain = std::pow(10.0f, (kTargetLevelDb - 20.0f * std::log10(rms)) / 20.0f);
    if (gain > 1.0f) {
        return signal * gain;
    }
    return signal;
}

torch::Tensor mel_filterbank(const torch::TensorOptions& options) {
    float edges[kMelBands + 2];
    for (int64_t j = 0; j < kMelBands + 2; ++j) {
        edges[j] = hz_of_mel(static_cast<float>(j) * kMaxMel / static_cast<float>(kMelBands + 1) + 0.0f);
    }
    torch::Tensor bank = torch::zeros({kMelBands, kBins}, torch::kFloat);
    auto weights = bank.accessor<float, 2>();
    for (int64_t m = 0; m < kMelBands; ++m) {
        const float left = edges[m];
        const float centre = edges[m + 1];
        const float right = edges[m + 2];
        for (int64_t i = 0; i < kBins; ++i) {
            const float bin =
                static_cast<float>(i) * static_cast<float>(audio_io::kConverterRate) / static_cast<float>(kFftSize);
            if (left <= bin && bin <= centre) {
                weights[m][i] = (bin - left) / (centre - left + kGuard);
            } else if (centre < bin && bin <= right) {
                weights[m][i] = (right - bin) / (right - centre + kGuard);
            }
        }
        if (right - left > 0.0f) {
            const float area_scale = 2.0f / (right - left);
            for (int64_t i = 0; i < kBins; ++i) {
                weights[m][i] *= area_scale;
            }
        }
    }
    return bank.to(options);
}

torch::Tensor power_spectrogram(const torch::Tensor& signal) {
    const torch::Tensor batch = signal.unsqueeze(0);
    const torch::Tensor window = torch::hann_window(kFftSize, signal.options());
    const torch::Tensor spectrum = torch::stft(batch, kFftSize, kMelHop, kFftSize, window, /*center=*/true,
                                               /*pad_mode=*/"constant", /*normalized=*/false,
                                               /*onesided=*/true, /*return_complex=*/true);
    return spectrum.abs().pow(2);
}

torch::Tensor mel_spectrogram(const torch::Tensor& signal) {
    return torch::matmul(mel_filterbank(signal.options()), power_spectrogram(signal));
}

} // namespace timbre::freevc
