// Helpers of the stream tests: a converter around the untrained full-size
// networks, speech to convert, and a stream run in pieces.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "freevc/freevc_context.h"
#include "model_tools/test_models.h"
#include "service_support.h"
#include "support/test_support.h"
#include "timbre.h"
#include "wavlm/wavlm_context.h"

namespace timbre::freevc::test {

// The networks of the conversion tests (seeds 1 and 2).
inline FreeVCContext* untrained_converter() {
    auto* wavlm = new WavLMContext;
    wavlm->model = wavlm::WavLMModel();
    // Fixed seeds give the same weights in each run, which the measured bounds of the stream tests
    // rely on.
    model_tools::fill_test_parameters(*wavlm->model, 1);
    // Evaluation mode turns dropout off, so repeated passes over the same input agree.
    wavlm->model->eval();
    wavlm->path = "untrained";
    FreeVCModel network;
    model_tools::fill_test_parameters(*network, 2);
    network->eval();
    // The caller owns the result and ends it with freevc_unload.
    return new FreeVCContext(network, cpu(), speaker_filterbank(), wavlm);
}

// `text` spoken by espeak-ng, at 16 kHz mono (resampled band-limited).
inline std::vector<float> speech(const std::string& text) {
    timbre::test::TempDir dir;
    const std::string wav = dir.path("speech.wav");
    // The text stands between single quotes in the command, so it must hold no apostrophe.
    const int status = timbre::test::run_command("espeak-ng -v en-us -s 150 -w '" + wav + "' '" + text + "'");
    EXPECT_EQ(status, 0) << "espeak-ng makes the test speech (apt-get install espeak-ng)";
    // Zeroed, so that a call failing without writing leaves a null pointer and a count of 0, and
    // the vector comes out empty.
    AudioData read{};
    AudioData resampled{};
    EXPECT_EQ(audio_read_file(wav.c_str(), &read), 0) << timbre_last_error();
    EXPECT_EQ(audio_resample(&read, 16000, &resampled), 0) << timbre_last_error();
    // Copied out before audio_free releases the buffers.
    std::vector<float> samples(resampled.samples, resampled.samples + resampled.num_samples);
    audio_free(&read);
    audio_free(&resampled);
    return samples;
}

// Takes over a block from the library: copies it, then frees it. Callers check for null first, and
// must not use the pointer afterwards.
inline std::vector<float> taken(float* block, int32_t count) {
    std::vector<float> samples(block, block + count);
    torch_free(block);
    return samples;
}

// The whole output of a stream fed `input` in pieces of `piece` samples.
inline std::vector<float> streamed(TimbreStream* stream, const std::vector<float>& input, size_t piece) {
    std::vector<float> out;
    for (size_t at = 0; at < input.size(); at += piece) {
        // The last piece may be shorter: 40000 samples in pieces of 7777 end with one of 1115.
        const auto count = static_cast<int32_t>(std::min(piece, input.size() - at));
        int32_t made = -1;
        float* block = timbre_stream_push(stream, input.data() + at, count, &made);
        EXPECT_NE(block, nullptr) << timbre_last_error();
        if (block == nullptr) {
            // Gives up without flushing; the short output then fails the caller's comparison too.
            return out;
        }
        const std::vector<float> part = taken(block, made);
        out.insert(out.end(), part.begin(), part.end());
    }
    int32_t made = -1;
    // Brings out what the stream still held back. It takes no more input after this, but closing
    // it is left to the caller.
    float* rest = timbre_stream_flush(stream, &made);
    EXPECT_NE(rest, nullptr) << timbre_last_error();
    if (rest != nullptr) {
        const std::vector<float> part = taken(rest, made);
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// Copies the samples, so the tensor may outlive the vector.
inline torch::Tensor tensor_of(const std::vector<float>& samples) {
    return torch::tensor(samples);
}

} // namespace timbre::freevc::test
