// audio_write_file: the format from the extension, 16-bit samples as the
// header says, refusals that leave the destination alone.
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio_io/wav_bytes.h"
#include "support/test_support.h"
#include "timbre.h"

namespace {

using timbre::test::StderrCapture;
using timbre::test::TempDir;
namespace wav = timbre::test::wav;

// Sends float samples through audio_write_file into a temporary directory, reads them back with
// audio_read_file or audio_read_wav, and compares them with values worked out here from the
// rounding rule. Inputs come from edge_samples, expectations from written_value, and the fixture's
// write joins the two library calls that build a record and store it. A refused write has to
// return -1, record a status and a text, and leave the bytes already at the path. Records filled
// by a reader are released with audio_free.
std::string last_error_text() { return timbre_last_error() != nullptr ? timbre_last_error() : ""; }

// Values on both sides of every rounding and clipping edge, and a ramp.
std::vector<float> edge_samples() {
    // A power of two, so the products with 0.5 and 1.5 below are exact and land right on the
    // rounding edges.
    const float step = 1.0f / 32768.0f;
    // In 16-bit steps, 0.5 goes to 1, -0.5 to -1, 0.49 to 0 and 1.5 to 2. 1.0 scales to 32768 and
    // is clipped to 32767, while -1.0 fits as -32768.
    std::vector<float> samples = {0.0f,        step * 0.5f, -step * 0.5f, step * 0.49f, step * 1.5f, -step * 1.5f,
                                  1.0f,        -1.0f,       1.5f,         -2.0f,        1.0f - step, -1.0f + step,
                                  1e30f,       -1e30f,      3.0f,         0.25f};
    // With the 16 values above this makes 416, a whole number of stereo frames. The peak of 0.8
    // keeps the ramp clear of clipping.
    for (int i = 0; i < 400; ++i) {
        samples.push_back(0.8f * std::sin(0.07f * static_cast<float>(i)));
    }
    return samples;
}

// The header's rule, sample by sample: scaled by 32768, rounded halves away
// from zero, clipped; as read back, divided by 32768.
float written_value(float x) {
    // Double holds the product exactly, and 1e30 stays finite until it is clipped.
    const double scaled = std::round(static_cast<double>(x) * 32768.0);
    // Clipping follows rounding: 1.5 becomes 49152, then 32767, then 0.999969482421875. The result
    // is an integer of at most 16 bits over a power of two, which float holds exactly, so the
    // tests can compare with ==.
    return static_cast<float>(std::min(32767.0, std::max(-32768.0, scaled)) / 32768.0);
}

class SoundFileWriter : public ::testing::Test {
protected:
    int32_t write(const std::string& path, std::vector<float>& samples, int32_t rate, int32_t channels) {
        // The count covers all channels, not frames: ten values with 3 channels are passed on as
        // 10, which is how the partial-frame case reaches the writer.
        const AudioData audio = audio_from_floats(samples.data(), static_cast<int32_t>(samples.size()), rate, channels);
        StderrCapture quiet;
        // The outcome stays in timbre_last_status and timbre_last_error, where callers look after
        // this returns.
        return audio_write_file(path.c_str(), &audio);
    }
    TempDir dir_;
};

TEST_F(SoundFileWriter, TheExtensionPicksWavOrFlacOfTheSameSamples) {
    std::vector<float> samples = edge_samples();
    // "WAVE" sits at byte 8 because "RIFF" and a 4-byte size come before it. The mixed-case names
    // check that the extension is matched without regard to case.
    const struct {
        const char* name;
        const char* magic;   // the file's first bytes
        size_t magic_offset; // where they are
    } cases[] = {{"out.wav", "WAVE", 8}, {"OUT.WAV", "WAVE", 8}, {"out.flac", "fLaC", 0}, {"out.FLaC", "fLaC", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir_.path(c.name);
        ASSERT_EQ(write(path, samples, 22050, 2), 0) << last_error_text();
        const std::vector<uint8_t> bytes = timbre::test::read_bytes(path);
        // Comes before the iterators below, which must not be moved past the end of a short file.
        ASSERT_GT(bytes.size(), c.magic_offset + 4);
        EXPECT_EQ(std::string(bytes.begin() + c.magic_offset, bytes.begin() + c.magic_offset + 4), c.magic);
        AudioData read{};
        {
            StderrCapture quiet;
            ASSERT_EQ(audio_read_file(path.c_str(), &read), 0) << last_error_text();
        }
        EXPECT_EQ(read.sample_rate, 22050);
        EXPECT_EQ(read.channels, 2);
        ASSERT_EQ(read.num_samples, static_cast<int32_t>(samples.size()));
        for (size_t i = 0; i < samples.size(); ++i) {
            // Exact equality holds for FLAC too, since it stores the 16-bit values without loss.
            ASSERT_EQ(read.samples[i], written_value(samples[i])) << "sample " << i << " = " << samples[i];
        }
        audio_free(&read);
    }
    // The WAV file is one the 16-bit WAV reader reads the same.
    AudioData by_wav{};
    StderrCapture quiet;
    // Reads the file left by the first case of the loop above.
    ASSERT_EQ(audio_read_wav(dir_.path("out.wav").c_str(), &by_wav), 0);
    for (size_t i = 0; i < samples.size(); ++i) {
        ASSERT_EQ(by_wav.samples[i], written_value(samples[i])) << "sample " << i;
    }
    audio_free(&by_wav);
}

// What audio_read_file gives of a 16-bit file is written back bit for bit.
TEST_F(SoundFileWriter, SixteenBitSamplesComeBackUnchanged) {
    std::vector<float> samples;
    // Steps of 7 give 9363 values from -32768 to 32766, spread over the whole range without
    // testing all 65536.
    for (int value = -32768; value < 32768; value += 7) {
        samples.push_back(static_cast<float>(value) / 32768.0f);
    }
    samples.push_back(32767.0f / 32768.0f);
    samples.resize(samples.size() / 3 * 3);
    for (const char* name : {"exact.wav", "exact.flac"}) {
        SCOPED_TRACE(name);
        const std::string path = dir_.path(name);
        ASSERT_EQ(write(path, samples, 16000, 3), 0) << last_error_text();
        AudioData read{};
        StderrCapture quiet;
        ASSERT_EQ(audio_read_file(path.c_str(), &read), 0);
        ASSERT_EQ(read.num_samples, static_cast<int32_t>(samples.size()));
        // Compares bit patterns, stricter than ==, which takes 0.0 and -0.0 as equal. The count
        // was asserted first, so neither buffer is read past its end.
        EXPECT_EQ(std::memcmp(read.samples, samples.data(), sizeof(float) * samples.size()), 0);
        audio_free(&read);
    }
}

// Each refusal names its reason and leaves an existing destination whole.
TEST_F(SoundFileWriter, RefusalsLeaveTheDestinationAsItWas) {
    // Ten values are no multiple of 3, while eighteen are two whole frames of 9 channels, so the
    // FLAC case fails on its channel count alone.
    std::vector<float> ten(10, 0.5f);
    std::vector<float> eighteen(18, 0.5f);
    const struct {
        const char* name;
        std::string file;
        std::vector<float>* samples;
        int32_t rate;
        int32_t channels;
        TimbreStatus status;
        std::string error; // after the path's own text, which it begins with when not empty
    } cases[] = {
        {"an MP3 name", "out.mp3", &ten, 16000, 1, TIMBRE_ERROR_UNSUPPORTED,
         "Cannot write {}: unknown audio file extension '.mp3' (expected .wav or .flac)"},
        {"no extension", "out", &ten, 16000, 1, TIMBRE_ERROR_UNSUPPORTED,
         "Cannot write {}: unknown audio file extension '' (expected .wav or .flac)"},
        {"a partial frame", "partial.wav", &ten, 16000, 3, TIMBRE_ERROR_INVALID_ARGUMENT,
         "Cannot write {}: 10 samples are no whole number of 3-channel frames"},
        {"65 channels", "wide.wav", &ten, 16000, 65, TIMBRE_ERROR_INVALID_ARGUMENT,
         "Unsupported channel count in the record for {}: 65 (expected 1 to 64)"},
        {"999 Hz", "slow.flac", &ten, 999, 1, TIMBRE_ERROR_INVALID_ARGUMENT,
         "Unsupported sample rate in the record for {}: 999 Hz (expected 1000 to 768000 Hz)"},
        {"FLAC of 9 channels", "nine.flac", &eighteen, 16000, 9, TIMBRE_ERROR_UNSUPPORTED, "Cannot write {} as FLAC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir_.path(c.file);
        // Puts known bytes at the path first, so that a truncated or replaced destination would
        // show.
        timbre::test::write_text(path, "old content");
        EXPECT_EQ(write(path, *c.samples, c.rate, c.channels), -1);
        EXPECT_EQ(timbre_last_status(), c.status);
        std::string expected = c.error;
        expected.replace(expected.find("{}"), 2, path);
        // rfind with position 0 is a prefix test: the FLAC message may go on after the expected
        // part.
        EXPECT_EQ(last_error_text().rfind(expected, 0), 0u) << last_error_text();
        EXPECT_EQ(timbre::test::read_bytes(path), std::vector<uint8_t>({'o', 'l', 'd', ' ', 'c', 'o', 'n', 't', 'e',
                                                                       'n', 't'}));
    }
    // Nothing else appeared beside them (no partial file).
    int entries = 0;
    // Lists hidden and temporary names as well, so a leftover under another name would raise the
    // count above the six destinations.
    for (const auto& entry : std::filesystem::directory_iterator(dir_.root())) {
        (void)entry;
        ++entries;
    }
    EXPECT_EQ(entries, 6);
}

TEST_F(SoundFileWriter, AnExistingFileIsReplacedWhole) {
    const std::string path = dir_.path("replaced.flac");
    std::vector<float> first(4000, 0.25f);
    // Shorter than the first, with another rate and channel count, so data left from the first
    // file would show. 100 values in 2 channels are the 50 frames expected below.
    std::vector<float> second(100, -0.5f);
    ASSERT_EQ(write(path, first, 16000, 1), 0);
    ASSERT_EQ(write(path, second, 8000, 2), 0);
    AudioData read{};
    StderrCapture quiet;
    ASSERT_EQ(audio_read_file(path.c_str(), &read), 0);
    EXPECT_EQ(read.sample_rate, 8000);
    EXPECT_EQ(read.channels, 2);
    EXPECT_EQ(read.num_frames, 50);
    audio_free(&read);
}

} // namespace
