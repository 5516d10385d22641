// Untrained but well-conditioned stand-ins for the trained WavLM checkpoint
// and FreeVC manifest: full-size, deterministic for a seed, with weights
// scaled so that activations keep a useful range through both networks. They
// run the whole conversion path (the output is not speech).
#pragma once

#include <cstdint>
#include <string>

#include <torch/nn/module.h>
#include <torch/types.h>

#include "freevc_network/freevc_model.h"
#include "speech_encoder/wavlm_model.h"

namespace timbre::model_tools {

// Standard deviations along one forward pass of the two test networks.
struct TestModelCheck {
    int64_t frames = 0;             // WavLM frames of the test signal
    double features_std = 0.0;      // WavLM output
    double prior_mean_std = 0.0;    // content encoder mean
    double latent_std = 0.0;        // after the reverse flow
    int64_t samples = 0;            // generator output length
    double waveform_std = 0.0;      // generator output, before any normalisation
    double waveform_peak = 0.0;
};

struct TestModelPaths {
    std::string wavlm_checkpoint; // DIR/wavlm-test.pt
    std::string freevc_manifest;  // DIR/freevc-test.manifest
};

// Overwrites every parameter of `network` with seeded values: weights
// N(0, 1/fan_in), weight-norm magnitudes equal to the norms of their
// directions, layer-norm weights 1 and biases 0, other biases N(0, 0.02^2).
void fill_test_parameters(torch::nn::Module& network, uint64_t seed);

// A WavLM Large checkpoint in the framework's zip format: {"model": state dict
// under the checkpoint names}. Written through a temporary file.
void write_wavlm_test_checkpoint(const std::string& path, wavlm::WavLMModelImpl& network);

// A FreeVC weights manifest of the network's 471 tensors under their manifest names.
void write_freevc_test_manifest(const std::string& path, freevc::FreeVCModelImpl& network);

// The FreeVC network but its speaker encoder as a training checkpoint in the
// framework's zip format, {"model": state dict under the manifest names},
// which `timbre pack` takes beside a speaker-encoder checkpoint of one's own.
void write_freevc_generator_test_checkpoint(const std::string& path, freevc::FreeVCModelImpl& network);

// Writes DIR/freevc-generator-test.pth (created if needed) from the FreeVC
// network of make_test_models for `seed`; its path.
std::string make_generator_test_checkpoint(const std::string& directory, uint64_t seed);

// One second of a deterministic test signal at 16 kHz: two tones and noise.
torch::Tensor test_signal(uint64_t seed);

// The FreeVC part of the check: content features [1, 1024, T] through the
// content encoder, the reverse flow and the generator, with the embedding of
// synthetic mel frames.
void check_freevc_forward(freevc::FreeVCModelImpl& network, const torch::Tensor& content, uint64_t seed,
                          TestModelCheck& check);

// Writes both files into `directory` (created if needed) and runs the check.
TestModelCheck make_test_models(const std::string& directory, uint64_t seed, TestModelPaths& paths);

} // namespace timbre::model_tools
