// Helpers of the voice-conversion service tests: contexts built around an
// untrained network, and signals of known level.
#pragma once

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <torch/torch.h>

#include "freevc/freevc_context.h"
#include "freevc/mel_frames.h"
#include "freevc_network/freevc_model.h"

namespace timbre::freevc::test {

inline c10::Device cpu() { return c10::Device(c10::DeviceType::CPU, -1); }

// A seeded untrained network in evaluation mode.
inline FreeVCModel make_network(uint64_t seed) {
    torch::manual_seed(seed);
    FreeVCModel network;
    network->eval();
    return network;
}

// One network shared by the tests of a program: building it is the slow part.
inline FreeVCModel shared_network() {
    static const FreeVCModel network = make_network(20240601);
    return network;
}

// The speaker filterbank of a load on the CPU.
inline torch::Tensor speaker_filterbank(MelScale scale = MelScale::slaney) {
    return mel_filterbank(scale, torch::TensorOptions().dtype(torch::kFloat));
}

// A context that can compute speaker embeddings but has no WavLM.
inline std::unique_ptr<FreeVCContext> context_without_wavlm(MelScale scale = MelScale::slaney) {
    return std::make_unique<FreeVCContext>(shared_network(), cpu(), speaker_filterbank(scale));
}

// A sine of `seconds` at 16 kHz with the given RMS level in dB.
inline std::vector<float> tone(double seconds, double rms_db, double hz = 220.0) {
    const auto count = static_cast<size_t>(std::lround(seconds * 16000.0));
    const double amplitude = std::sqrt(2.0) * std::pow(10.0, rms_db / 20.0);
    std::vector<float> samples(count);
    for (size_t i = 0; i < count; ++i) {
        samples[i] = static_cast<float>(amplitude * std::sin(2.0 * M_PI * hz * static_cast<double>(i) / 16000.0));
    }
    return samples;
}

inline torch::Tensor as_tensor(const std::vector<float>& samples) {
    return torch::from_blob(const_cast<float*>(samples.data()), {static_cast<int64_t>(samples.size())}, torch::kFloat)
        .clone();
}

inline int count_occurrences(const std::string& text, const std::string& needle) {
    int count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) {
        ++count;
    }
    return count;
}

} // namespace timbre::freevc::test
