// audio_to_network_input: any record as the networks take it, the way the
// tool brings every recording there.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <torch/torch.h>

#include "support/test_support.h"
#include "timbre.h"

namespace {

using timbre::test::tensors_identical;

// from_blob only borrows the samples. The clone gives the tensor its own memory, so it stays valid
// after audio_free on the buffer.
torch::Tensor samples_of(const AudioData& audio) {
    return torch::from_blob(audio.samples, {audio.num_samples}, torch::kFloat).clone();
}

// The straightforward computation: frame averages, then audio_resample.
torch::Tensor expected_input(const torch::Tensor& interleaved, int32_t rate, int32_t channels) {
    // The integer division leaves out a partial last frame: 5 samples in 2 channels give 2 frames,
    // and the slice keeps 4 samples.
    const int64_t frames = interleaved.numel() / channels;
    torch::Tensor mono = interleaved.slice(0, 0, frames * channels).reshape({frames, channels}).mean(1);
    if (rate == TIMBRE_NETWORK_RATE) {
        return mono;
    }
    AudioData in = audio_from_floats(mono.data_ptr<float>(), static_cast<int32_t>(frames), rate, 1);
    AudioData out{};
    EXPECT_EQ(audio_resample(&in, TIMBRE_NETWORK_RATE, &out), 0) << timbre_last_error();
    torch::Tensor resampled = samples_of(out);
    // The tensor already holds a copy, so the library's buffer can go before the return.
    audio_free(&out);
    return resampled;
}

TEST(NetworkInput, ChannelsAreAveragedThenResampledBandLimited) {
    torch::manual_seed(11);
    // The first four cases last a tenth of a second each, such as 4410 frames at 44100 Hz. The
    // last one has a single frame, the shortest input there can be.
    const struct {
        int32_t rate;
        int32_t channels;
        int64_t frames;
    } cases[] = {{44100, 2, 4410}, {48000, 1, 4800}, {8000, 3, 800}, {16000, 2, 1600}, {22050, 1, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channels");
        torch::Tensor interleaved = torch::rand({c.frames * c.channels}) - 0.5;
        // The count passed here is samples over all channels, not frames: 4410 frames in 2
        // channels are passed as 8820.
        AudioData in = audio_from_floats(interleaved.data_ptr<float>(), static_cast<int32_t>(interleaved.numel()),
                                         c.rate, c.channels);
        AudioData out{};
        ASSERT_EQ(audio_to_network_input(&in, &out), 0) << timbre_last_error();
        EXPECT_EQ(out.sample_rate, TIMBRE_NETWORK_RATE);
        EXPECT_EQ(out.channels, 1);
        EXPECT_EQ(out.num_frames, out.num_samples);
        const torch::Tensor expected = expected_input(interleaved, c.rate, c.channels);
        EXPECT_TRUE(tensors_identical(samples_of(out), expected));
        // A copy of its own, even when nothing changes.
        EXPECT_NE(out.samples, in.samples);
        audio_free(&out);
    }
}

TEST(NetworkInput, TrailingPartialFrameIsDropped) {
    std::vector<float> samples = {0.5f, 0.25f, -0.5f, 0.75f, 0.125f};
    AudioData in = audio_from_floats(samples.data(), 5, TIMBRE_NETWORK_RATE, 2);
    AudioData out{};
    ASSERT_EQ(audio_to_network_input(&in, &out), 0) << timbre_last_error();
    ASSERT_EQ(out.num_samples, 2);
    // The frames (0.5, 0.25) and (-0.5, 0.75) average to 0.375 and 0.125. The fifth sample has no
    // partner, so it adds no third output sample.
    EXPECT_FLOAT_EQ(out.samples[0], 0.375f);
    EXPECT_FLOAT_EQ(out.samples[1], 0.125f);
    audio_free(&out);
}

TEST(NetworkInput, RefusalsLeaveTheOutputEmpty) {
    std::vector<float> samples(1000, 0.1f);
    const AudioData good = audio_from_floats(samples.data(), 1000, 44100, 1);
    // Each case spoils one property of an otherwise valid input, and the error text has to name
    // that property. The frame count 15 of the 65 channel case is 1000 / 65 rounded down.
    const struct {
        const char* name;
        AudioData in;
        TimbreStatus status;
        const char* text;
    } cases[] = {
        {"no samples", AudioData{nullptr, 1000, 44100, 1, 1000}, TIMBRE_ERROR_INVALID_ARGUMENT, "in->samples is NULL"},
        {"no count", audio_from_floats(samples.data(), 0, 44100, 1), TIMBRE_ERROR_INVALID_ARGUMENT,
         "in->num_samples is 0"},
        {"65 channels", AudioData{samples.data(), 1000, 44100, 65, 15}, TIMBRE_ERROR_INVALID_ARGUMENT, "channel count"},
        {"rate 999", audio_from_floats(samples.data(), 1000, 999, 1), TIMBRE_ERROR_INVALID_ARGUMENT, "sample rate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        float stale = 0.0f;
        // The output starts with a pointer and counts that are not zero, so the checks below show
        // that the refused call cleared them. The pointer leads to a stack variable, so the
        // library must not free what it finds there.
        AudioData out{&stale, 1, 1, 1, 1};
        EXPECT_EQ(audio_to_network_input(&c.in, &out), -1);
        EXPECT_EQ(timbre_last_status(), c.status);
        EXPECT_NE(std::string(timbre_last_error()).find(c.text), std::string::npos) << timbre_last_error();
        EXPECT_EQ(out.samples, nullptr);
        EXPECT_EQ(out.num_samples, 0);
    }
    AudioData out{};
    EXPECT_EQ(audio_to_network_input(nullptr, &out), -1);
    EXPECT_EQ(audio_to_network_input(&good, nullptr), -1);
    // One struct as both input and output is refused too, since writing the result would overwrite
    // the description of the input.
    AudioData same = good;
    EXPECT_EQ(audio_to_network_input(&same, &same), -1);
    EXPECT_EQ(timbre_last_status(), TIMBRE_ERROR_INVALID_ARGUMENT);
}

} // namespace
