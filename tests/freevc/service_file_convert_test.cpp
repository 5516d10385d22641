/*
 * Checks how audio becomes the one-channel 16 kHz signal the converter takes, first on tensors and
 * then through the file calls freevc_convert and freevc_convert_files. Linear resampling is held
 * against a formula worked out here in double precision, and converter_input against the mixing
 * and resampling functions it has to combine. The file tests let no conversion finish: the context
 * has either no WavLM or an empty one, so a call with good inputs stops at a known point. The
 * return value, the last status, the last error text and the captured stderr then show how far the
 * call came.
 */
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <torch/torch.h>

#include <sys/stat.h>

#include "audio_io/resampler.h"
#include "audio_io/wav_bytes.h"
#include "base/status.h"
#include "audio_io/channel_mix.h"
#include "audio_io/converter_input.h"
#include "audio_io/resample.h"
#include "service_support.h"
#include "support/test_support.h"
#include "timbre.h"

namespace timbre::freevc {
namespace {

using timbre::test::StderrCapture;
using timbre::test::TempDir;
using timbre::test::tensors_identical;

// Linear interpolation with half-sample centres, evaluated in double precision.
std::vector<double> interpolated(const torch::Tensor& signal, int64_t new_length) {
    // The accessor demands a one-dimensional float tensor and throws for another type or rank.
    const auto x = signal.accessor<float, 1>();
    const int64_t length = signal.size(0);
    std::vector<double> result(static_cast<size_t>(new_length));
    for (int64_t k = 0; k < new_length; ++k) {
        // The centre of output k is scaled back to the input and shifted by half a sample.
        // Shrinking 441 samples to 160 puts output 0 at 0.5 * 2.75625 - 0.5 = 0.878. Stretching
        // them to 882 would put it at -0.25, which the clamp moves to sample 0.
        const double position =
            std::max(0.0, (static_cast<double>(k) + 0.5) * static_cast<double>(length) / new_length - 0.5);
        // The cast truncates, which equals rounding down only because the position was clamped to
        // 0 or more.
        const auto lower = static_cast<int64_t>(position);
        // At the end there is no right neighbour, so the last sample serves as both. With 441
        // samples stretched to 882, output 881 lies at 440.25 and takes x[440] twice.
        const int64_t upper = std::min(lower + 1, length - 1);
        const double fraction = position - static_cast<double>(lower);
        result[static_cast<size_t>(k)] = x[lower] * (1.0 - fraction) + x[upper] * fraction;
    }
    return result;
}

// The expected value is length * 16000 / rate, rounded. One sample at 22050 Hz gives 0.73 and
// becomes 1, one at 48000 Hz gives 0.33 and becomes 0, and three at 96000 Hz give exactly 0.5,
// which rounds up to 1. A rate of zero or below yields 0 instead of a division.
TEST(FreeVCResample, LengthIsTheNearestIntegerOfTheRatio) {
    const struct {
        int64_t length;
        int rate;
        int64_t expected;
    } cases[] = {{44100, 44100, 16000}, {8000, 8000, 16000}, {1, 22050, 1}, {1, 48000, 0},
                 {3, 96000, 1},          {10, 32000, 5},      {100, 0, 0},   {100, -8000, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(audio_io::resampled_length(c.length, c.rate), c.expected) << c.length << " at " << c.rate;
    }
}

// The rates cover shrinking (441 samples to 160, 320 and 147) and stretching (882, 640 and 572).
// At 12345 Hz the exact length is 571.57, so the step must be 441 / 572, taken from the rounded
// length, and not 12345 / 16000.
TEST(FreeVCResample, ValuesFollowTheInterpolationFormula) {
    torch::manual_seed(4);
    // Values lie in [-1, 1), so neighbours differ by less than 2. A position error of 1e-4 samples
    // then moves a result by less than 2e-4, which the tolerance below covers.
    const torch::Tensor signal = torch::rand({441}) * 2 - 1;
    for (const int rate : {44100, 22050, 8000, 11025, 48000, 12345}) {
        const torch::Tensor resampled = audio_io::resample_audio(signal, rate);
        const int64_t new_length = audio_io::resampled_length(441, rate);
        // This has to be an ASSERT, because the loop below indexes the result up to new_length.
        ASSERT_EQ(resampled.sizes(), (std::vector<int64_t>{new_length})) << rate;
        ASSERT_EQ(resampled.scalar_type(), torch::kFloat);
        const std::vector<double> expected = interpolated(signal, new_length);
        const auto values = resampled.accessor<float, 1>();
        for (int64_t k = 0; k < new_length; ++k) {
            // The framework places samples in single precision: positions are off by up to ~1e-4 samples.
            ASSERT_NEAR(values[k], expected[static_cast<size_t>(k)], 5e-4) << rate << " sample " << k;
        }
    }
}

// is_same compares identity, not values: the caller gets its own tensor back, not a copy. A result
// of 0 samples is also answered with the input, so a very short signal does not turn into an empty
// one.
TEST(FreeVCResample, UnchangedAt16kHzOrWithoutAnyOutput) {
    const torch::Tensor signal = torch::rand({50});
    EXPECT_TRUE(audio_io::resample_audio(signal, 16000).is_same(signal));
    const torch::Tensor one = torch::tensor({0.25f});
    EXPECT_TRUE(audio_io::resample_audio(one, 48000).is_same(one)); // rounds to 0 samples
    // Here one sample becomes one sample by way of the interpolation, so only the values are
    // compared, not the identity.
    EXPECT_TRUE(tensors_identical(audio_io::resample_audio(one, 22050), one));
}

// Seven interleaved values of two channels make three frames, and the trailing 0.9 has no partner
// and is left out.
TEST(FreeVCChannelMix, AveragesEachFrameAndDropsAPartialOne) {
    const torch::Tensor stereo = torch::tensor({0.5f, 0.1f, -1.0f, 1.0f, 0.2f, 0.4f, 0.9f});
    const torch::Tensor mono = audio_io::mix_to_mono(stereo, 2);
    ASSERT_EQ(mono.sizes(), (std::vector<int64_t>{3}));
    EXPECT_NEAR(mono[0].item<float>(), 0.3f, 1e-7);
    // The frame of -1 and 1 cancels without rounding, so this one is compared exactly. The other
    // means get 1e-7, about three float steps at 0.3.
    EXPECT_EQ(mono[1].item<float>(), 0.0f);
    EXPECT_NEAR(mono[2].item<float>(), 0.3f, 1e-7);
    // item() works on a single element only, so this line also requires that three values of three
    // channels give one frame.
    const torch::Tensor three = audio_io::mix_to_mono(torch::tensor({0.3f, 0.6f, 0.9f}), 3);
    EXPECT_NEAR(three.item<float>(), 0.6f, 1e-7);
}

// The converter's input: one 16 kHz channel from any rate and channel count,
// by either resampling.
constexpr audio_io::Resampling kBothResamplings[] = {audio_io::Resampling::linear, audio_io::Resampling::band_limited};

// Names the resampling in the trace, so that a failure inside a loop over both shows which one it
// was.
const char* resampling_name(audio_io::Resampling resampling) {
    return resampling == audio_io::Resampling::linear ? "linear" : "band-limited";
}

// What each resampling makes of one channel at `rate`.
torch::Tensor resampled_by(audio_io::Resampling resampling, const torch::Tensor& mono, int rate) {
    // The linear function has 16 kHz built in as its goal, while the band-limited one takes the
    // channel count and both rates. As the expected values come from these functions, the
    // converter_input tests check the combination of steps and not the quality of a resampling.
    return resampling == audio_io::Resampling::linear ? audio_io::resample_audio(mono, rate).contiguous()
                                            : audio_io::resample(mono, 1, rate, 16000);
}

// With nothing to mix and nothing to resample the input tensor itself is returned, whichever
// resampling was asked for.
TEST(FreeVCConverterInput, SixteenKilohertzMonoComesBackAsItIs) {
    const torch::Tensor signal = torch::rand({1600});
    for (const audio_io::Resampling resampling : kBothResamplings) {
        SCOPED_TRACE(resampling_name(resampling));
        EXPECT_TRUE(audio_io::converter_input(signal, 16000, 1, "source", resampling).is_same(signal));
        // A file's channel count of 0 counts every sample as a frame.
        EXPECT_TRUE(audio_io::converter_input(signal, 16000, 0, "source", resampling).is_same(signal));
    }
}

TEST(FreeVCConverterInput, OtherRatesAreResampled) {
    torch::manual_seed(7);
    // One second at 44.1 kHz, the longest input of the table; the shorter cases take its first
    // samples.
    const torch::Tensor signal = torch::rand({44100});
    const struct {
        int rate;
        int64_t length;
        int64_t expected;
    } cases[] = {{44100, 44100, 16000}, {8000, 8000, 16000}, {22050, 1, 1}, {48000, 4800, 1600}};
    for (const audio_io::Resampling resampling : kBothResamplings) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(resampling_name(resampling)) + " from " + std::to_string(c.rate));
            // The slice is a view into the long signal. Its length differs per row and covers the
            // extreme of a single sample, which at 22050 Hz still gives one output.
            const torch::Tensor part = signal.slice(0, 0, c.length);
            const torch::Tensor input = audio_io::converter_input(part, c.rate, 1, "source", resampling);
            EXPECT_TRUE(tensors_identical(input, resampled_by(resampling, part, c.rate)));
            EXPECT_EQ(input.numel(), c.expected);
        }
    }
}

// The 8820 values are 4410 stereo frames, which give 4410 * 16000 / 44100 = 1600 samples.
// Resampling the interleaved values first would blend left with right and give twice the length.
TEST(FreeVCConverterInput, ChannelsAreMixedBeforeResampling) {
    torch::manual_seed(8);
    const torch::Tensor stereo = torch::rand({2 * 4410});
    for (const audio_io::Resampling resampling : kBothResamplings) {
        SCOPED_TRACE(resampling_name(resampling));
        const torch::Tensor input = audio_io::converter_input(stereo, 44100, 2, "target", resampling);
        EXPECT_TRUE(tensors_identical(input, resampled_by(resampling, audio_io::mix_to_mono(stereo, 2), 44100)));
        EXPECT_EQ(input.numel(), 1600);
        // At 16 kHz the second step drops out and the mixed signal is the result, still 4410
        // samples long.
        EXPECT_TRUE(tensors_identical(audio_io::converter_input(stereo, 16000, 2, "target", resampling), audio_io::mix_to_mono(stereo, 2)));
    }
}

// No rate, or one that would make more than 64 samples of each, is refused
// before anything is allocated.
TEST(FreeVCResample, RatesThatJustifyNoSuchWorkAreRefused) {
    // Fifty samples may become at most 50 * 64 = 3200. At 249 Hz they would become 3212.85,
    // rounded to 3213, and are refused.
    const torch::Tensor signal = torch::rand({50});
    const struct {
        int rate;
        TimbreStatus status;
        std::string text;
    } cases[] = {
        {0, TIMBRE_ERROR_INVALID_ARGUMENT, "Cannot resample source: its sample rate is 0 Hz (must be positive)"},
        {-44100, TIMBRE_ERROR_INVALID_ARGUMENT, "Cannot resample source: its sample rate is -44100 Hz (must be positive)"},
        {1, TIMBRE_ERROR_UNSUPPORTED, "resampled source of 800000 samples is more than 64 times its 50 samples at 1 Hz"},
        {249, TIMBRE_ERROR_UNSUPPORTED, "resampled source of 3213 samples is more than 64 times its 50 samples at 249 Hz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        try {
            // The last argument is the word by which the error text calls the signal.
            audio_io::resample_audio(signal, c.rate, "source");
            // Reached only when the call returned normally. The failure is recorded without a
            // throw, so the catch below does not swallow it.
            ADD_FAILURE() << "no exception";
        } catch (const timbre::Error& error) {
            EXPECT_EQ(error.status(), c.status);
            EXPECT_EQ(std::string(error.what()), c.text);
        }
    }
    // The limit itself is allowed: 50 * 16000 / 250 is exactly 3200.
    EXPECT_EQ(audio_io::resample_audio(signal, 250, "source").numel(), 3200);
}

// The largest 32-bit count is 2147483647, and 134218 is the first length at 1 Hz to pass it, since
// 134217 samples would give 2147472000. A growth of 16000 times also breaks the limit of 64, so
// the text expected here fixes that the 32-bit check speaks first.
TEST(FreeVCConverterInput, ResampledLengthBeyondThirtyTwoBitsIsRefused) {
    // 134218 samples at 1 Hz would become 2147488000 samples at 16 kHz.
    for (const audio_io::Resampling resampling : kBothResamplings) {
        SCOPED_TRACE(resampling_name(resampling));
        try {
            audio_io::converter_input(torch::zeros({134218}), 1, 1, "source", resampling);
            ADD_FAILURE() << "no exception";
        } catch (const timbre::Error& error) {
            EXPECT_EQ(error.status(), TIMBRE_ERROR_UNSUPPORTED);
            EXPECT_STREQ(error.what(), "resampled source of 2147488000 samples exceeds the 32-bit sample count");
        }
    }
}

// Building a std::string from a null pointer is undefined, and the last error is null when none
// has been set on this thread.
std::string last_error_text() { return timbre_last_error() != nullptr ? timbre_last_error() : "(none)"; }

// Makes the input files for the tests of the file calls. GoogleTest constructs a new fixture for
// each test, so names such as "t.wav" can be used again from one test to the next.
class FreeVCFileConvert : public ::testing::Test {
protected:
    // A WAV file of `frames` frames of a tone at `rate` Hz.
    std::string wav(const std::string& name, int rate, int frames, int channels = 1) {
        // The cast comes before the multiplication, so the product is formed in size_t and not in
        // int.
        std::vector<float> samples(static_cast<size_t>(frames) * channels);
        for (size_t i = 0; i < samples.size(); ++i) {
            // The integer division turns a sample index into its frame index, so all channels of a
            // frame hold the same value and mixing them gives the tone back. The step is 0.05
            // radians per frame whatever the rate, about 127 Hz at 16 kHz.
            samples[i] = 0.3f * std::sin(0.05f * static_cast<float>(i / channels));
        }
        const std::string path = dir_.path(name);
        // The count passed is that of all samples, not of frames. The samples vector lives on
        // until the file has been written.
        const AudioData audio = audio_from_floats(samples.data(), static_cast<int32_t>(samples.size()), rate, channels);
        // Keeps what the writer prints off the test output. It ends with this function, before a
        // test starts the capture it compares.
        StderrCapture quiet;
        // An ASSERT cannot stand here, because it returns without a value and the function returns
        // a string.
        EXPECT_EQ(audio_write_wav(path.c_str(), &audio), 0);
        return path;
    }
    // A named pipe: opening it to read would block until a writer came.
    std::string fifo(const std::string& name) {
        const std::string path = dir_.path(name);
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
        return path;
    }
    // Holds the inputs and the output paths of one test and lives as long as the fixture object.
    TempDir dir_;
};

// Each refusal comes before any file is opened: the source is a pipe that
// would block the call, and no output appears.
TEST_F(FreeVCFileConvert, ArgumentsAreRefusedBeforeAnyFileIsOpened) {
    const auto context = test::context_without_wavlm();
    const std::string pipe = fifo("source.pipe");
    const std::string target = wav("t.wav", 16000, 1600);
    const std::string out = dir_.path("out.wav");
    // Each row spoils one argument and leaves the other three valid, so the message can only come
    // from the spoiled one.
    const struct {
        FreeVCContext* context;
        const char* source;
        const char* target;
        const char* output;
        TimbreStatus status;
        const char* text;
    } cases[] = {
        {nullptr, pipe.c_str(), target.c_str(), out.c_str(), TIMBRE_ERROR_INVALID_ARGUMENT, "context is NULL"},
        {context.get(), nullptr, target.c_str(), out.c_str(), TIMBRE_ERROR_INVALID_ARGUMENT, "source_path is NULL"},
        {context.get(), pipe.c_str(), nullptr, out.c_str(), TIMBRE_ERROR_INVALID_ARGUMENT, "target_path is NULL"},
        {context.get(), pipe.c_str(), target.c_str(), nullptr, TIMBRE_ERROR_INVALID_ARGUMENT, "output_path is NULL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A new capture per row, since the whole text is compared: one error line and nothing
        // before or after it.
        StderrCapture capture;
        EXPECT_EQ(freevc_convert(c.context, c.source, c.target, c.output), -1);
        EXPECT_EQ(capture.text(), "[freevc] ERROR: " + std::string(c.text) + "\n");
        EXPECT_EQ(timbre_last_status(), c.status);
        EXPECT_STREQ(freevc_get_last_error(), c.text);
    }
    EXPECT_FALSE(std::filesystem::exists(out));
}

// A context whose WavLM has no network: the files are read and prepared, and
// the conversion fails inside the WavLM unit.
std::unique_ptr<FreeVCContext> context_with_broken_wavlm() {
    // The WavLM pointer is not null, so the converter does not stop with "WavLM not loaded" but
    // goes on to use it. The context takes over the raw pointer and releases it.
    auto context = std::make_unique<FreeVCContext>(test::shared_network(), test::cpu(), test::speaker_filterbank(),
                                                    new WavLMContext);
    return context;
}

// A file that cannot be opened is an I/O error, and one that opens but holds no audio is a format
// error. In each case the reader's own text follows the prefix that tells source from target.
TEST_F(FreeVCFileConvert, UnreadableFilesAreReportedWithTheReadersReason) {
    const auto context = context_with_broken_wavlm();
    const std::string good = wav("good.wav", 16000, 1600);
    const std::string missing = dir_.path("missing.wav");
    const std::string text = dir_.path("text.wav");
    // The name ends in .wav but the content is plain text, so the extension alone must not get the
    // file accepted.
    timbre::test::write_text(text, "no audio here");
    const std::string out = dir_.path("out.wav");
    const struct {
        const char* name;
        std::string source;
        std::string target;
        TimbreStatus status;
        std::string error;
    } cases[] = {
        {"missing source", missing, good, TIMBRE_ERROR_IO,
         "Failed to read source: Cannot open " + missing + ": No such file or directory"},
        {"missing target", good, missing, TIMBRE_ERROR_IO,
         "Failed to read target: Cannot open " + missing + ": No such file or directory"},
        {"text target", good, text, TIMBRE_ERROR_FORMAT,
         "Failed to read target: Not an audio file of a format this build reads: " + text},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StderrCapture capture;
        EXPECT_EQ(freevc_convert(context.get(), c.source.c_str(), c.target.c_str(), out.c_str()), -1);
        const std::string log = capture.text();
        EXPECT_EQ(timbre_last_status(), c.status);
        EXPECT_EQ(last_error_text(), c.error);
        EXPECT_STREQ(freevc_get_last_error(), c.error.c_str());
        // A missing source stops the call before the target is read.
        if (c.source == missing) {
            EXPECT_EQ(log.find("Read " + good), std::string::npos) << log;
        }
    }
    EXPECT_FALSE(std::filesystem::exists(out));
}

// A header saying 1 Hz would make 2147488000 samples of these 134218: the
// file is refused as read, before any resampling.
TEST_F(FreeVCFileConvert, ASourceAtAnAbsurdRateIsRefusedWithoutResampling) {
    // The broken WavLM would give TIMBRE_ERROR_MODEL if the source got as far as the conversion,
    // so the status below shows an earlier stop.
    const auto context = context_with_broken_wavlm();
    const std::string source = dir_.path("slow.wav");
    timbre::test::write_bytes(source, timbre::test::wav::riff({timbre::test::wav::pcm16_fmt(1, 1),
                                                               timbre::test::wav::data_chunk(std::vector<int16_t>(134218, 7))}));
    const std::string target = wav("t.wav", 16000, 1600);
    StderrCapture capture;
    EXPECT_EQ(freevc_convert(context.get(), source.c_str(), target.c_str(), dir_.path("out.wav").c_str()), -1);
    EXPECT_EQ(timbre_last_status(), TIMBRE_ERROR_UNSUPPORTED);
    // The converter_input test meets the same status for this length and rate, but with the text
    // about the 32-bit count. The text here is the reader's range check, which comes first.
    EXPECT_EQ(last_error_text(), "Failed to read source: Unsupported sample rate in the header of " + source +
                                     ": 1 Hz (expected 1000 to 768000 Hz)");
    EXPECT_EQ(capture.text().find("Resampled source"), std::string::npos) << capture.text();
}

// Inputs of any format libsndfile reads; the flag picks the resampling.
TEST_F(FreeVCFileConvert, FlagsPickTheResamplingOfInputsOfAnyFormat) {
    const auto context = context_with_broken_wavlm();
    // Written as WAV first and then turned into FLAC through the library's own reader and writer,
    // at 44.1 kHz in stereo so that it needs both mixing and resampling.
    const std::string wav_source = wav("s.wav", 44100, 4410, 2);
    const std::string source = dir_.path("s.flac");
    AudioData audio{};
    {
        StderrCapture quiet;
        ASSERT_EQ(audio_read_file(wav_source.c_str(), &audio), 0);
        ASSERT_EQ(audio_write_file(source.c_str(), &audio), 0);
    }
    // The samples belong to the caller after the read and are given back once the FLAC file is
    // written.
    audio_free(&audio);
    const std::string target = wav("t.wav", 16000, 1600);
    // The lengths in the log count frames of the mixed signal: 4410 become 1600, although the file
    // holds 8820 values. Both resamplings give the same length, so only the added words tell them
    // apart.
    const struct {
        int32_t flags;
        const char* line;
    } cases[] = {{0, "[freevc] Resampled source: 44100Hz (4410) -> 16kHz (1600)\n"},
                 {TIMBRE_CONVERT_BAND_LIMITED, "[freevc] Resampled source (band-limited): 44100Hz (4410) -> 16kHz (1600)\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        StderrCapture capture;
        EXPECT_EQ(freevc_convert_files(context.get(), source.c_str(), target.c_str(), dir_.path("out.wav").c_str(),
                                       c.flags),
                  -1);
        const std::string log = capture.text();
        // Read and prepared; the conversion fails in the network-less WavLM.
        EXPECT_EQ(timbre_last_status(), TIMBRE_ERROR_MODEL) << last_error_text();
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
    }
}

TEST_F(FreeVCFileConvert, UnknownFlagsAreRefusedBeforeAnyFileIsOpened) {
    const auto context = test::context_without_wavlm();
    const std::string pipe = fifo("source.pipe");
    const std::string target = wav("t.wav", 16000, 1600);
    const std::string out = dir_.path("out.wav");
    // The value 2 is a single unknown bit. The value -1 sets all 32 bits, the known 0x1 among
    // them, so a known bit does not excuse the others.
    const struct {
        int32_t flags;
        const char* text;
    } cases[] = {{2, "flags 0x2 has bits of no meaning (known: 0x1)"},
                 {-1, "flags 0xffffffff has bits of no meaning (known: 0x1)"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        StderrCapture capture;
        EXPECT_EQ(freevc_convert_files(context.get(), pipe.c_str(), target.c_str(), out.c_str(), c.flags), -1);
        EXPECT_EQ(capture.text(), "[freevc] ERROR: " + std::string(c.text) + "\n");
        EXPECT_EQ(timbre_last_status(), TIMBRE_ERROR_INVALID_ARGUMENT);
        EXPECT_STREQ(freevc_get_last_error(), c.text);
    }
    EXPECT_FALSE(std::filesystem::exists(out));
}

// A context with no WavLM at all gives this fixed text, while an empty WavLM gives a longer one
// that starts with the failed extraction.
TEST_F(FreeVCFileConvert, WithoutWavLMBothFilesAreReadThenTheConversionIsRefused) {
    const auto context = test::context_without_wavlm();
    const std::string source = wav("s.wav", 16000, 1600);
    const std::string target = wav("t.wav", 22050, 2205, 2);
    StderrCapture capture;
    EXPECT_EQ(freevc_convert(context.get(), source.c_str(), target.c_str(), dir_.path("out.wav").c_str()), -1);
    EXPECT_EQ(timbre_last_status(), TIMBRE_ERROR_MODEL);
    EXPECT_STREQ(freevc_get_last_error(), "WavLM not loaded");
    EXPECT_FALSE(std::filesystem::exists(dir_.path("out.wav")));
}

TEST_F(FreeVCFileConvert, PreparedInputsReachTheWavLMUnit) {
    const auto context = context_with_broken_wavlm();
    // The source needs mixing and shrinking, the target stretching, and both come to 1600 samples.
    const std::string source = wav("s.wav", 44100, 4410, 2);
    const std::string target = wav("t.wav", 8000, 800);
    StderrCapture capture;
    EXPECT_EQ(freevc_convert(context.get(), source.c_str(), target.c_str(), dir_.path("out.wav").c_str()), -1);
    EXPECT_EQ(timbre_last_status(), TIMBRE_ERROR_MODEL);
    const std::string text = last_error_text();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // What follows the prefix comes from the WavLM unit and is left open.
    EXPECT_EQ(text.rfind("WavLM feature extraction failed: Extract failed: ", 0), 0u) << text;
}

} // namespace
} // namespace timbre::freevc
