// Files written by another program (see scripts/make_audio_fixtures.sh),
// checked against the text dumps of their samples made beside them.
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "audio_io/wav_bytes.h"
#include "support/test_support.h"
#include "timbre.h"

namespace {

using timbre::test::fixture_path;
using timbre::test::StderrCapture;

// The sample columns of a .dat dump: one row per frame, one value per channel.
std::vector<std::vector<double>> read_dat(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::vector<double>> frames;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == ';') {
            continue;
        }
        std::istringstream fields(line);
        double time = 0;
        fields >> time;
        std::vector<double> values;
        double value = 0;
        while (fields >> value) {
            values.push_back(value);
        }
        frames.push_back(values);
    }
    return frames;
}

struct Fixture {
    const char* name;
    int32_t rate;
    int32_t channels;
    int32_t frames;
    std::vector<double> tone_hz; // per channel, each a 0.5-amplitude sine
};

TEST(SoxFixtures, SamplesMatchTheDumpAndTheTone) {
    std::vector<Fixture> fixtures = {
        {"sox_mono_16k", 16000, 1, 100, {440.0}},
        {"sox_stereo_22k", 22050, 2, 60, {440.0, 1000.0}},
    };
    for (const Fixture& f : fixtures) {
        SCOPED_TRACE(f.name);
        std::string path = fixture_path(std::string("audio_io/") + f.name + ".wav");
        std::vector<std::vector<double>> dump = read_dat(fixture_path(std::string("audio_io/") + f.name + ".dat"));
        ASSERT_EQ(dump.size(), static_cast<size_t>(f.frames));
        AudioData audio{};
        StderrCapture quiet;
        ASSERT_EQ(audio_read_wav(path.c_str(), &audio), 0);
        EXPECT_EQ(timbre_last_status(), TIMBRE_OK);
        EXPECT_EQ(audio.sample_rate, f.rate);
        EXPECT_EQ(audio.channels, f.channels);
        ASSERT_EQ(audio.num_frames, f.frames);
        ASSERT_EQ(audio.num_samples, f.frames * f.channels);
        const double pi = std::acos(-1.0);
        for (int32_t frame = 0; frame < f.frames; ++frame) {
            ASSERT_EQ(dump[frame].size(), static_cast<size_t>(f.channels));
            for (int32_t channel = 0; channel < f.channels; ++channel) {
                float sample = audio.samples[frame * f.channels + channel];
                // The dump prints sample / 32768 to 11 significant digits.
                ASSERT_NEAR(sample, dump[frame][channel], 1e-9) << "frame " << frame << " channel " << channel;
                double tone = 0.5 * std::sin(2 * pi * f.tone_hz[channel] * frame / f.rate);
                ASSERT_NEAR(sample, tone, 1e-3) << "frame " << frame << " channel " << channel;
            }
        }
        audio_free(&audio);
    }
}

TEST(SoxFixtures, ExtensibleThreeChannelFileIsRefused) {
    std::string path = fixture_path("audio_io/sox_three_channel.wav");
    AudioData audio = timbre::test::wav::filled_record();
    StderrCapture quiet;
    EXPECT_EQ(audio_read_wav(path.c_str(), &audio), -1);
    EXPECT_EQ(timbre_last_status(), TIMBRE_ERROR_UNSUPPORTED);
    EXPECT_EQ(std::string(timbre_last_error()),
              "Unsupported WAV encoding in " + path + ": format tag 65534 with 16 bits per sample (need 16-bit PCM)");
    EXPECT_TRUE(timbre::test::wav::is_zeroed(audio));
}

} // namespace
