// Band-limited resampling: what it removes, what it keeps, its lengths and
// refusals, through audio_resample and the unit's resample().
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <torch/torch.h>

#include "audio_io/resampler.h"
#include "audio_io/wav_bytes.h"
#include "base/status.h"
#include "support/test_support.h"
#include "timbre.h"

namespace timbre::audio_io {
namespace {

using test::StderrCapture;

// The arc cosine of -1 is pi to double precision.
const double kPi = std::acos(-1.0);

// Frame i is taken at i / rate seconds. The phase is computed in double and only the result
// rounded to float, so that rounding of the time does not blur the tone on long signals.
torch::Tensor sine(double hz, int32_t rate, int64_t frames, double amplitude) {
    torch::Tensor t = torch::arange(frames, torch::kDouble) / rate;
    return (amplitude * torch::sin(2 * kPi * hz * t)).to(torch::kFloat);
}

// `x` faded in and out over `fade` frames each (raised cosine): a signal that
// starts and stops smoothly, so that its edges add no broadband energy that
// any resampler must keep.
torch::Tensor faded(const torch::Tensor& x, int64_t fade) {
    // Needs at least `fade` frames. The ramp starts at exactly 0 and is 0.5 halfway; flipped, it
    // makes the last frame 0 as well.
    const int64_t n = x.numel();
    torch::Tensor weight = torch::ones({n}, torch::kDouble);
    const torch::Tensor ramp = 0.5 - 0.5 * torch::cos(kPi * torch::arange(fade, torch::kDouble) / fade);
    weight.slice(0, 0, fade).copy_(ramp);
    weight.slice(0, n - fade, n).copy_(ramp.flip(0));
    return (x.to(torch::kDouble) * weight).to(x.scalar_type());
}

// Summed in double, so that float input loses no precision over many samples.
double rms(const torch::Tensor& x) { return x.to(torch::kDouble).pow(2).mean().sqrt().item<double>(); }

// Relative level by RMS: a tenth of the reference's amplitude gives -20 dB.
double level_db(const torch::Tensor& x, const torch::Tensor& reference) { return 20 * std::log10(rms(x) / rms(reference)); }

// `x` at `rate` with every component at or above `hz` removed (FFT bins).
torch::Tensor below(const torch::Tensor& x, int32_t rate, double hz) {
    // Bin k stands for k * rate / n Hz: for 96000 frames at 48000 Hz the bins are 0.5 Hz apart and
    // 7000 Hz is bin 14000, the first one cleared. irfft() is given n because an even and an odd
    // length can share one bin count.
    const int64_t n = x.numel();
    torch::Tensor spectrum = torch::fft::rfft(x.to(torch::kDouble));
    const torch::Tensor frequency = torch::arange(spectrum.numel(), torch::kDouble) * rate / n;
    spectrum.masked_fill_(frequency >= hz, 0);
    return torch::fft::irfft(spectrum, n);
}

// One "figure" line per measurement, for the record of what the preset does.
void report(const std::string& what, double value) {
    std::printf("[ figure   ] %s: %.4g\n", what.c_str(), value);
    ::testing::Test::RecordProperty(test::test_name(what), std::to_string(value));
}

// Tones faded in and out over 10 ms, measured over the whole output.
TEST(BandLimitedResampling, A12kHzToneAt44kHzLeavesNothingAbove80dBDownAt16kHz) {
    // One second of signal. At 16 kHz nothing above 8 kHz can be represented, so the 12 kHz tone
    // must vanish, while the 1 kHz reference goes through the same path and shows the level a kept
    // tone has.
    const int64_t frames = 44100;
    const int64_t fade = 441; // 10 ms
    const torch::Tensor tone = resample(faded(sine(12000, 44100, frames, 0.5), fade), 1, 44100, 16000);
    const torch::Tensor reference = resample(faded(sine(1000, 44100, frames, 0.5), fade), 1, 44100, 16000);
    ASSERT_EQ(tone.numel(), 16000);
    ASSERT_EQ(reference.numel(), 16000);
    // The in-band tone passes whole.
    EXPECT_NEAR(rms(reference), rms(faded(sine(1000, 16000, 16000, 0.5), 160)), 1e-4);
    // Measured against the resampled reference, so that a resampler losing level everywhere gains
    // nothing from it.
    const double folded = level_db(tone, reference);
    report("12 kHz at 44.1 kHz -> 16 kHz, dB relative to 1 kHz", folded);
    EXPECT_LT(folded, -80.0);
    // Taking the nearest sample instead folds the tone back to 4 kHz almost whole:
    // the measure sees aliasing.
    const torch::Tensor nearest =
        faded(sine(12000, 44100, frames, 0.5), fade).index({torch::div(torch::arange(16000, torch::kLong) * 44100, 16000, "floor")});
    const double naive = level_db(nearest, reference);
    report("the same by taking the nearest sample, dB", naive);
    // The loose bound only has to show that the measure reports folding when it is there.
    EXPECT_GT(naive, -10.0);
}

// Noise below 7 kHz, faded in and out over 10 ms.
TEST(BandLimitedResampling, NoiseBelow7kHzSurvives48To16To48kHz) {
    // A fixed seed makes the noise, and so the measured error, repeatable.
    torch::manual_seed(11);
    const int32_t rate = 48000;
    // Two seconds, 96000 frames: a multiple of 3, so the way down gives exactly 32000 and the way
    // back 96000.
    const int64_t frames = 2 * rate;
    // The 7 kHz edge stays under the 8 kHz limit of the 16 kHz stage, so the noise should survive
    // the round trip.
    const torch::Tensor noise = below(torch::randn({frames}, torch::kDouble), rate, 7000);
    // Dividing by the RMS brings the level to 0.25 before the fade; rate / 100 is 480 frames, the
    // 10 ms.
    const torch::Tensor scaled = faded(0.25 * noise / rms(noise), rate / 100).to(torch::kFloat);
    const torch::Tensor down = resample(scaled, 1, rate, 16000);
    const torch::Tensor back = resample(down, 1, 16000, rate);
    ASSERT_EQ(down.numel(), frames / 3);
    ASSERT_EQ(back.numel(), frames);
    // Fading spreads a little energy above 7 kHz, so both signals are limited again and only the
    // band that must survive is compared.
    const torch::Tensor original = below(scaled, rate, 7000);
    const double error = test::relative_l2(below(back, rate, 7000), original);
    report("48 -> 16 -> 48 kHz, relative L2 below 7 kHz", error);
    EXPECT_LT(error, 1e-3);
}

// The 12 kHz channel should come out nearly silent, so a leak from either neighbour would stand
// out in it.
TEST(BandLimitedResampling, ChannelsAreResampledEachOnItsOwn) {
    // Three channels, each a different tone; each must equal its resampling alone.
    const int64_t frames = 4410;
    const std::vector<torch::Tensor> channels = {sine(440, 44100, frames, 0.5), sine(3000, 44100, frames, 0.3),
                                                 sine(12000, 44100, frames, 0.7)};
    // Stacking along dimension 1 gives one row per frame, and flattening the rows yields the
    // interleaved order resample() takes.
    const torch::Tensor interleaved = torch::stack(channels, 1).reshape({-1});
    const torch::Tensor together = resample(interleaved, 3, 44100, 16000).view({-1, 3});
    // 4410 * 16000 / 44100 = 1600 frames for each channel.
    ASSERT_EQ(together.size(0), 1600);
    for (int64_t c = 0; c < 3; ++c) {
        SCOPED_TRACE(c);
        const torch::Tensor alone = resample(channels[static_cast<size_t>(c)], 1, 44100, 16000);
        EXPECT_LT((together.select(1, c) - alone).abs().max().item<float>(), 1e-6);
    }
}

// The exact length is frames * to / from, rounded: 1001 frames from 44100 to 16000 Hz give 363.17,
// so 363, and 5 frames from 32000 Hz give 2.5, which rounds up to 3.
TEST(BandLimitedResampling, LengthsAreTheNearestFrameCount) {
    const struct {
        int64_t frames;
        int32_t from;
        int32_t to;
        int64_t expected;
    } cases[] = {{44100, 44100, 16000, 16000}, {1001, 44100, 16000, 363}, {1001, 22050, 16000, 726},
                 {3, 48000, 16000, 1},         {5, 32000, 16000, 3},      {1000, 8000, 16000, 2000},
                 {7, 16000, 16000, 7}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.frames) + " at " + std::to_string(c.from) + " -> " + std::to_string(c.to));
        EXPECT_EQ(resampled_frames(c.frames, c.from, c.to), c.expected);
        // With two channels the sample count is twice the frame count, so rounding must be done on
        // frames and not on samples.
        EXPECT_EQ(resample(torch::zeros({c.frames * 2}), 2, c.from, c.to).numel(), c.expected * 2);
    }
}

TEST(BandLimitedResampling, TheSameRateGivesACopy) {
    const torch::Tensor samples = torch::rand({300}) - 0.5;
    const torch::Tensor same = resample(samples, 3, 22050, 22050);
    EXPECT_TRUE(test::tensors_identical(same, samples));
    // Equal values at another address: the result does not share the input's storage.
    EXPECT_NE(same.data_ptr(), samples.data_ptr());
}

// The record borrows the vector, which must outlive it and not be resized. Zero channels give 0
// frames instead of a division by zero, so that bad counts can be passed on to the resampler.
AudioData record(std::vector<float>& samples, int32_t rate, int32_t channels) {
    AudioData audio{};
    audio.samples = samples.data();
    audio.num_samples = static_cast<int32_t>(samples.size());
    audio.sample_rate = rate;
    audio.channels = channels;
    audio.num_frames = channels > 0 ? audio.num_samples / channels : 0;
    return audio;
}

TEST(AudioResample, GivesAnOwnedRecordOfTheNewRate) {
    std::vector<float> samples(2 * 4410);
    const torch::Tensor source = torch::stack({sine(440, 44100, 4410, 0.5), sine(900, 44100, 4410, 0.2)}, 1);
    std::memcpy(samples.data(), source.contiguous().data_ptr<float>(), sizeof(float) * samples.size());
    const AudioData in = record(samples, 44100, 2);
    // Starts from a filled record, so that a field the call fails to write would be noticed.
    AudioData out = test::wav::filled_record();
    ASSERT_EQ(audio_resample(&in, 16000, &out), 0);
    EXPECT_EQ(timbre_last_status(), TIMBRE_OK);
    EXPECT_EQ(out.sample_rate, 16000);
    EXPECT_EQ(out.channels, 2);
    EXPECT_EQ(out.num_frames, 1600);
    ASSERT_EQ(out.num_samples, 3200);
    // from_blob() owns nothing: both vectors of samples must live through the comparison, which is
    // why audio_free() comes last.
    const torch::Tensor expected = resample(torch::from_blob(samples.data(), {8820}), 2, 44100, 16000);
    EXPECT_TRUE(test::tensors_identical(torch::from_blob(out.samples, {3200}), expected));
    audio_free(&out);
}

TEST(AudioResample, RefusalsLeaveAZeroedRecord) {
    std::vector<float> samples(64, 0.25f);
    // The numbers sit just past each limit: 64 samples in 3 channels leave one over, 64 frames
    // from 768000 to 1000 Hz give 0.08, which rounds to none, and 64 * 64016 / 1000 gives 4097,
    // one more than 64 * 64.
    const struct {
        const char* name;
        AudioData in;
        int32_t rate;
        TimbreStatus status;
        std::string error;
    } cases[] = {
        {"0 channels", record(samples, 16000, 0), 8000, TIMBRE_ERROR_INVALID_ARGUMENT,
         "Unsupported channel count in the input of the resampler: 0 (expected 1 to 64)"},
        {"65 channels", record(samples, 16000, 65), 8000, TIMBRE_ERROR_INVALID_ARGUMENT,
         "Unsupported channel count in the input of the resampler: 65 (expected 1 to 64)"},
        {"input at 999 Hz", record(samples, 999, 1), 8000, TIMBRE_ERROR_INVALID_ARGUMENT,
         "Unsupported sample rate in the input of the resampler: 999 Hz (expected 1000 to 768000 Hz)"},
        {"output at 768001 Hz", record(samples, 16000, 1), 768001, TIMBRE_ERROR_INVALID_ARGUMENT,
         "Unsupported sample rate in the output of the resampler: 768001 Hz (expected 1000 to 768000 Hz)"},
        {"a partial frame", record(samples, 16000, 3), 8000, TIMBRE_ERROR_INVALID_ARGUMENT,
         "Cannot resample 64 samples: not a positive number of 3-channel frames"},
        {"no whole frame", record(samples, 768000, 1), 1000, TIMBRE_ERROR_INVALID_ARGUMENT,
         "Cannot resample 64 frames from 768000 Hz to 1000 Hz: no whole frame results"},
        {"more than 64 times as many", record(samples, 1000, 1), 64016, TIMBRE_ERROR_UNSUPPORTED,
         "Resampling 64 samples from 1000 Hz to 64016 Hz would give 4097 samples (at most 64 times the input's "
         "and 2147483647)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AudioData out = test::wav::filled_record();
        StderrCapture quiet;
        EXPECT_EQ(audio_resample(&c.in, c.rate, &out), -1);
        EXPECT_EQ(timbre_last_status(), c.status);
        EXPECT_EQ(std::string(timbre_last_error()), c.error);
        EXPECT_TRUE(test::wav::is_zeroed(out));
    }
}

// 64 times the input is allowed, one frame more is not; neither is allocated
// when refused, and 2^31 samples never are.
TEST(AudioResample, GrowthIsBoundedBeforeAllocating) {
    // The rounded count decides, not the ratio of the rates: 64 * 64.007 is 4096.45, which rounds
    // to the 4096 allowed.
    EXPECT_EQ(resample(torch::zeros({64}), 1, 1000, 64007).numel(), 4096);
    // 2^26 samples times 48 make 3221225472: within 64 times the input, but over 2147483647, so
    // this reaches the second limit alone.
    try {
        // A view of one value: nothing is allocated for the input either.
        resample(torch::zeros({1}).expand({int64_t{1} << 26}), 1, 16000, 768000);
        ADD_FAILURE() << "no exception";
    } catch (const Error& error) {
        EXPECT_EQ(error.status(), TIMBRE_ERROR_UNSUPPORTED);
        // rfind() with position 0 can match only at the start, so this checks the message's
        // beginning and leaves the rest open.
        EXPECT_EQ(std::string(error.what()).rfind("Resampling 67108864 samples from 16000 Hz to 768000 Hz", 0), 0u)
            << error.what();
    }
}

} // namespace
} // namespace timbre::audio_io
