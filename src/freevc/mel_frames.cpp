/*
 * Prepares a recording for a speaker encoder: it cuts quiet ends, lifts a low level and reduces
 * the signal to mel band powers. The two filterbank builders work on the host and differ in mel
 * scale and precision; mel_filterbank picks one and converts it to the caller's type and device.
 * The spectrogram functions then only multiply that matrix with the squared magnitudes of a
 * short-time transform, so one bank can serve many signals.
 */
#include "freevc/mel_frames.h"

#include <algorithm>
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

// Inverse of 2595 log10(1 + f / 700); kMaxMel comes out at 8000 Hz.
float hz_of_mel(float mel) { return 700.0f * (std::pow(10.0f, mel / 2595.0f) - 1.0f); }

torch::Tensor htk_filterbank() {
    float edges[kMelBands + 2];
    for (int64_t j = 0; j < kMelBands + 2; ++j) {
        // Band m rises from edge m to edge m + 1 and falls to edge m + 2, so the bands need two
        // edges more than their number. For 40 bands the step is 2840.0232 / 41, about 69.27 mel,
        // which puts the first centre near 44.4 Hz.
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
                // The guard keeps the division finite if two edges coincide.
                weights[m][i] = (bin - left) / (centre - left + kGuard);
            } else if (centre < bin && bin <= right) {
                weights[m][i] = (right - bin) / (right - centre + kGuard);
            }
        }
        if (right - left > 0.0f) {
            // A triangle of this height over its width in Hz has area 1, so wide high bands do not
            // outweigh narrow low ones.
            const float area_scale = 2.0f / (right - left);
            for (int64_t i = 0; i < kBins; ++i) {
                weights[m][i] *= area_scale;
            }
        }
    }
    return bank;
}

// The Slaney scale: 200/3 Hz a mel up to 1 kHz (mel 15), then 27 mels for
// each factor of 6.4.
constexpr double kSlaneyHzPerMel = 200.0 / 3.0;
constexpr double kSlaneyLogStartHz = 1000.0;
constexpr double kSlaneyLogStartMel = kSlaneyLogStartHz / kSlaneyHzPerMel;

double slaney_log_step() { return std::log(6.4) / 27.0; }

double slaney_mel_of_hz(double hz) {
    if (hz >= kSlaneyLogStartHz) {
        // For 8000 Hz this is 15 + 27 * ln(8) / ln(6.4), about 45.25 mel.
        return kSlaneyLogStartMel + std::log(hz / kSlaneyLogStartHz) / slaney_log_step();
    }
    return hz / kSlaneyHzPerMel;
}

double hz_of_slaney_mel(double mel) {
    if (mel >= kSlaneyLogStartMel) {
        return kSlaneyLogStartHz * std::exp(slaney_log_step() * (mel - kSlaneyLogStartMel));
    }
    return kSlaneyHzPerMel * mel;
}

torch::Tensor slaney_filterbank() {
    // Band edges evenly spaced in mel from 0 Hz to the Nyquist frequency (the
    // last one exactly that), as a linear space is laid out.
    constexpr int64_t kEdges = kMelBands + 2;
    constexpr double kRate = static_cast<double>(audio_io::kConverterRate);
    const double top_mel = slaney_mel_of_hz(kRate / 2.0);
    const double mel_step = top_mel / static_cast<double>(kEdges - 1);
    double edges[kEdges];
    for (int64_t j = 0; j < kEdges; ++j) {
        // The last edge takes top_mel itself, since the step multiplied back up may round to a
        // slightly different value.
        edges[j] = hz_of_slaney_mel(j == kEdges - 1 ? top_mel : static_cast<double>(j) * mel_step);
    }
    const double bin_spacing = 1.0 / (static_cast<double>(kFftSize) * (1.0 / kRate));
    torch::Tensor bank = torch::zeros({kMelBands, kBins}, torch::kFloat);
    auto weights = bank.accessor<float, 2>();
    for (int64_t m = 0; m < kMelBands; ++m) {
        const double rising_width = edges[m + 1] - edges[m];
        const double falling_width = edges[m + 2] - edges[m + 1];
        const double area_scale = 2.0 / (edges[m + 2] - edges[m]);
        for (int64_t i = 0; i < kBins; ++i) {
            const double bin = static_cast<double>(i) * bin_spacing;
            const double rising = (bin - edges[m]) / rising_width;
            const double falling = (edges[m + 2] - bin) / falling_width;
            // The smaller of the two slopes traces the triangle, and is negative outside the band,
            // where the clamp gives 0. In band 0, with edges near 0, 73.6 and 147.1 Hz, the bin at
            // 40 Hz has slopes 0.54 and 1.46, so its weight is 0.54 before scaling.
            const float weight = static_cast<float>(std::max(0.0, std::min(rising, falling)));
            weights[m][i] = static_cast<float>(static_cast<double>(weight) * area_scale);
        }
    }
    return bank;
}

} // namespace

torch::Tensor trim_silence(const torch::Tensor& signal) {
    const torch::Tensor host = signal.to(torch::kCPU).contiguous();
    const float* samples = host.data_ptr<float>();
    const int64_t length = host.numel();

    float peak = 0.0f;
    for (int64_t i = 0; i < length; ++i) {
        peak = std::max(peak, std::fabs(samples[i]));
    }
    // An empty signal also ends here, its peak being 0.
    if (peak < kMinTrimPeak) {
        return signal;
    }
    const float threshold = kTrimThreshold * peak;
    int64_t start = 0;
    // Written as a negation so that a NaN sample counts as quiet. For 0, 0.05, 0.5, -1, 0.05 the
    // threshold is 0.1, start stops at 2 and end at 4, leaving two samples.
    while (start < length && !(std::fabs(samples[start]) > threshold)) {
        ++start;
    }
    // A finite peak exceeds a tenth of itself, so only an infinite peak, whose threshold is
    // infinite too, gets here.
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
        // The clone has its own storage, whereas the untrimmed returns share the caller's.
        return signal.slice(0, start, end).clone();
    }
    return signal;
}

torch::Tensor raise_loudness(const torch::Tensor& signal) {
    const float rms = signal.pow(2).mean().sqrt().item<float>();
    // The negated test also catches a NaN level, such as the mean of an empty signal, and keeps
    // log10 away from zero.
    if (!(rms > kMinRms)) {
        return signal;
    }
    // An RMS of 0.01 is -40 dB, so the gain is 10^(10 / 20), about 3.16.
    const float gain = std::pow(10.0f, (kTargetLevelDb - 20.0f * std::log10(rms)) / 20.0f);
    if (gain > 1.0f) {
        return signal * gain;
    }
    return signal;
}

torch::Tensor mel_filterbank(MelScale scale, const torch::TensorOptions& options) {
    torch::Tensor bank = scale == MelScale::slaney ? slaney_filterbank() : htk_filterbank();
    return bank.to(options);
}

torch::Tensor power_spectrogram(const torch::Tensor& signal) {
    const torch::Tensor batch = signal.unsqueeze(0);
    const torch::Tensor window = torch::hann_window(kFftSize, signal.options());
    // Centring pads 200 zeros at each end, so frame i is centred on sample 160 * i; 16000 samples
    // give 101 frames.
    const torch::Tensor spectrum = torch::stft(batch, kFftSize, kMelHop, kFftSize, window, /*center=*/true,
                                               /*pad_mode=*/"constant", /*normalized=*/false,
                                               /*onesided=*/true, /*return_complex=*/true);
    return spectrum.abs().pow(2);
}

torch::Tensor mel_spectrogram(const torch::Tensor& signal, const torch::Tensor& filterbank) {
    // The matrix broadcasts over the batch dimension that power_spectrogram added.
    return torch::matmul(filterbank, power_spectrogram(signal));
}

} // namespace timbre::freevc
