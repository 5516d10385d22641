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

// More than two channels make sox write the extensible format with the PCM sub-format.
TEST(SoxFixtures, ExtensibleThreeChannelFileIsRead) {
    std::string path = fixture_path("audio_io/sox_three_channel.wav");
    AudioData audio{};
    StderrCapture quiet;
    ASSERT_EQ(audio_read_wav(path.c_str(), &audio), 0);
    EXPECT_EQ(audio.channels, 3);
    EXPECT_EQ(audio.sample_rate, 16000);
    ASSERT_EQ(audio.num_frames, 10);
    const double pi = std::acos(-1.0);
    for (int32_t i = 0; i < audio.num_samples; ++i) {
        const double tone = 0.5 * std::sin(2 * pi * 440.0 * (i / 3) / 16000.0);
        ASSERT_NEAR(audio.samples[i], tone, 1e-3) << "sample " << i;
    }
    audio_free(&audio);
}

// sox writing to a pipe leaves the data size at its placeholder: the file is
// read to its end, and gives the samples of the same file written to disk.
TEST(SoxFixtures, APipedSoxFileIsReadToItsEnd) {
    if (timbre::test::run_command("command -v sox >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "sox is not installed: no piped file to read";
    }
    timbre::test::TempDir dir;
    const std::string piped = dir.path("piped.wav");
    std::string output;
    ASSERT_EQ(timbre::test::run_command("sox -D -R -r 16000 -c 1 -n -b 16 -e signed-integer -t wav - synth 100s sine "
                                        "440 vol 0.5 | cat > '" + piped + "'",
                                        &output),
              0)
        << output;
    const std::string written = fixture_path("audio_io/sox_mono_16k.wav");
    AudioData from_pipe{};
    AudioData from_disk{};
    StderrCapture capture;
    ASSERT_EQ(audio_read_wav(piped.c_str(), &from_pipe), 0) << capture.text();
    ASSERT_EQ(audio_read_wav(written.c_str(), &from_disk), 0);
    EXPECT_NE(capture.text().find("[audio_io] WARNING: " + piped + ": "), std::string::npos) << capture.text();
    EXPECT_EQ(from_pipe.sample_rate, 16000);
    EXPECT_EQ(from_pipe.channels, 1);
    ASSERT_EQ(from_pipe.num_samples, from_disk.num_samples);
    for (int32_t i = 0; i < from_pipe.num_samples; ++i) {
        ASSERT_EQ(from_pipe.samples[i], from_disk.samples[i]) << "sample " << i;
    }
    audio_free(&from_pipe);
    audio_free(&from_disk);
}

} // namespace
