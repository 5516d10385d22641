/*
 * Writes short float buffers to WAV files through the library's C interface and compares the bytes
 * on disk with values worked out here. Successful cases build an AudioData, call audio_write_wav
 * on a path in a temporary directory, read the file back and split it at byte 44 into a header and
 * 16-bit samples. The failing cases check the return value or a child's exit status, the error
 * text, and what is left at the path. The last test also sends a file through audio_read_wav
 * first, to pin down what a round trip loses.
 */
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "audio_io/wav_bytes.h"
#include "support/test_support.h"
#include "timbre.h"

namespace {

using timbre::test::put_tag;
using timbre::test::put_u16;
using timbre::test::put_u32;
using timbre::test::read_bytes;
using timbre::test::StderrCapture;
using timbre::test::TempDir;
namespace wav = timbre::test::wav;

// Uses lstat, which doesn't follow symbolic links, so even a dangling link left at the path counts
// as existing.
bool exists(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

// Builds the 44 bytes by hand so that the writer isn't checked against its own arithmetic. Here
// samples counts values over all channels, not frames. For 6 samples at 22050 Hz in 2 channels the
// data size is 12, the RIFF size 48, the byte rate 88200 and the block size 4.
std::vector<uint8_t> expected_header(uint32_t samples, uint32_t rate, uint16_t channels) {
    std::vector<uint8_t> header;
    put_tag(header, "RIFF");
    // The RIFF size leaves out its own tag and size field, so it is the 44 header bytes less 8,
    // plus the data.
    put_u32(header, samples * 2 + 36);
    put_tag(header, "WAVE");
    put_tag(header, "fmt ");
    put_u32(header, 16);
    put_u16(header, 1);
    put_u16(header, channels);
    put_u32(header, rate);
    put_u32(header, rate * channels * 2);
    put_u16(header, static_cast<uint16_t>(channels * 2));
    put_u16(header, 16);
    put_tag(header, "data");
    put_u32(header, samples * 2);
    return header;
}

// Joins byte pairs with the low byte first, as WAV stores them. A file of 44 bytes or fewer gives
// an empty vector, and a lone last byte is dropped.
std::vector<int16_t> samples_after_header(const std::vector<uint8_t>& file) {
    std::vector<int16_t> samples;
    for (size_t i = 44; i + 1 < file.size(); i += 2) {
        samples.push_back(static_cast<int16_t>(file[i] | (file[i + 1] << 8)));
    }
    return samples;
}

// A null error pointer becomes an empty string, because a std::string can't be built from null.
std::string last_error_text() { return timbre_last_error() != nullptr ? timbre_last_error() : ""; }

// GoogleTest makes a new fixture object for each test, so each test gets its own dir_ and can't
// meet another's files.
class WavWriter : public ::testing::Test {
protected:
    TempDir dir_;
};

TEST_F(WavWriter, WritesTheFixedHeader) {
    std::vector<float> samples = {0.0f, 0.25f, -0.25f, 0.75f, -0.75f, 0.125f};
    AudioData audio = audio_from_floats(samples.data(), 6, 22050, 2);
    std::string path = dir_.path("out.wav");
    StderrCapture quiet;
    ASSERT_EQ(audio_write_wav(path.c_str(), &audio), 0);
    EXPECT_EQ(timbre_last_status(), TIMBRE_OK);
    std::vector<uint8_t> file = read_bytes(path);
    // The size has to be settled first: the iterator begin() + 44 below is only valid in a file of
    // at least that length.
    ASSERT_EQ(file.size(), 44u + 12u);
    EXPECT_EQ(std::vector<uint8_t>(file.begin(), file.begin() + 44), expected_header(6, 22050, 2));
    // Samples are scaled by 32767 and cut toward zero, not rounded: 0.25 gives 8191.75 and is
    // stored as 8191, and -0.25 mirrors it as -8191.
    EXPECT_EQ(samples_after_header(file), (std::vector<int16_t>{0, 8191, -8191, 24575, -24575, 4095}));
}

TEST_F(WavWriter, ClipsAndTruncatesSamples) {
    struct Case {
        float in;
        int16_t out;
    };
    // Full scale is symmetric, so -1.0 and anything below it give -32767 and -32768 is not
    // reached. Halves show the truncation: -0.5 scales to -16383.5 and must become -16383. The
    // inputs just under one step scale to about 0.999 and must fall to 0, while the nextafter pair
    // lies one float beyond the limits.
    std::vector<Case> cases = {
        {1.0f, 32767},     {-1.0f, -32767},   {0.5f, 16383},
        {-0.5f, -16383},   {1.5f, 32767},     {-1.5f, -32767},
        {1.0f / 32767.0f * 0.999f, 0},     {-1.0f / 32767.0f * 0.999f, 0},
        {std::nextafter(1.0f, 2.0f), 32767}, {std::nextafter(-1.0f, -2.0f), -32767},
    };
    std::vector<float> samples;
    for (const Case& c : cases) {
        samples.push_back(c.in);
    }
    AudioData audio = audio_from_floats(samples.data(), static_cast<int32_t>(samples.size()), 8000, 1);
    std::string path = dir_.path("clip.wav");
    StderrCapture quiet;
    ASSERT_EQ(audio_write_wav(path.c_str(), &audio), 0);
    std::vector<int16_t> written = samples_after_header(read_bytes(path));
    ASSERT_EQ(written.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(written[i], cases[i].out) << "input " << cases[i].in;
    }
}

TEST_F(WavWriter, ManyBlocksOfSamplesComeOutInOrder) {
    // 10007 is prime, so a writer that converts in blocks of any size from 2 to 10006 ends on a
    // partial one.
    std::vector<float> samples(10007);
    for (size_t i = 0; i < samples.size(); ++i) {
        // The factor 0.9 keeps the wave clear of clipping, so scaling and truncation alone predict
        // each stored value.
        samples[i] = std::sin(static_cast<float>(i) * 0.01f) * 0.9f;
    }
    AudioData audio = audio_from_floats(samples.data(), static_cast<int32_t>(samples.size()), 16000, 1);
    std::string path = dir_.path("long.wav");
    StderrCapture quiet;
    ASSERT_EQ(audio_write_wav(path.c_str(), &audio), 0);
    std::vector<uint8_t> file = read_bytes(path);
    EXPECT_EQ(std::vector<uint8_t>(file.begin(), file.begin() + 44), expected_header(10007, 16000, 1));
    std::vector<int16_t> written = samples_after_header(file);
    ASSERT_EQ(written.size(), samples.size());
    for (size_t i = 0; i < samples.size(); ++i) {
        // ASSERT stops at the first wrong sample, where EXPECT could report thousands of them.
        ASSERT_EQ(written[i], static_cast<int16_t>(samples[i] * 32767.0f)) << "sample " << i;
    }
}

TEST_F(WavWriter, ChannelsZeroIsWrittenAsMonoWhateverTheStoredFrameCount) {
    std::vector<float> samples = {0.1f, 0.2f, 0.3f, 0.4f};
    // The fields are set directly to get a record that contradicts itself: 0 channels and 77
    // frames for 4 samples. The header must still describe one channel, with 8 data bytes.
    AudioData audio{samples.data(), 4, 8000, 0, 77};
    std::string path = dir_.path("zero.wav");
    StderrCapture quiet;
    ASSERT_EQ(audio_write_wav(path.c_str(), &audio), 0);
    std::vector<uint8_t> file = read_bytes(path);
    EXPECT_EQ(std::vector<uint8_t>(file.begin(), file.begin() + 44), expected_header(4, 8000, 1));
}

TEST_F(WavWriter, HeaderSizesComeFromTheSampleCountAlone) {
    std::vector<float> samples(5, 0.0f);
    // Five samples don't divide into stereo frames, and the stored frame count of 1 would account
    // for only 4 data bytes. The header must announce all 10.
    AudioData audio{samples.data(), 5, 16000, 2, 1};
    std::string path = dir_.path("odd.wav");
    StderrCapture quiet;
    ASSERT_EQ(audio_write_wav(path.c_str(), &audio), 0);
    std::vector<uint8_t> file = read_bytes(path);
    ASSERT_EQ(file.size(), 44u + 10u);
    EXPECT_EQ(std::vector<uint8_t>(file.begin(), file.begin() + 44), expected_header(5, 16000, 2));
}

TEST_F(WavWriter, BadArgumentsAreRefusedAndCreateNothing) {
    float sample = 0.5f;
    AudioData good = audio_from_floats(&sample, 1, 16000, 1);
    // Each bad record is a copy of the good one with a single field spoiled, so the expected
    // message can only come from that field.
    AudioData no_samples = good;
    no_samples.samples = nullptr;
    AudioData empty = good;
    empty.num_samples = 0;
    AudioData negative = good;
    negative.num_samples = -5;
    std::string path = dir_.path("never.wav");
    struct Case {
        const char* path;
        const AudioData* audio;
        std::string error;
    };
    const Case cases[] = {
        {nullptr, &good, "path is NULL"},
        {path.c_str(), nullptr, "audio is NULL"},
        {path.c_str(), &no_samples, "audio->samples is NULL"},
        {path.c_str(), &empty, "audio->num_samples is 0 (must be positive)"},
        {path.c_str(), &negative, "audio->num_samples is -5 (must be positive)"},
    };
    StderrCapture quiet;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(audio_write_wav(c.path, c.audio), -1);
        EXPECT_EQ(timbre_last_status(), TIMBRE_ERROR_INVALID_ARGUMENT);
        EXPECT_EQ(last_error_text(), c.error);
    }
    // Checked once after all the cases, since four of them share this path and none may leave a
    // file there.
    EXPECT_FALSE(exists(path));
}

TEST_F(WavWriter, PathsThatCannotBeCreatedAreNamed) {
    float sample = 0.5f;
    AudioData audio = audio_from_floats(&sample, 1, 16000, 1);
    // The first path exists but is a directory, and the second lies in a directory that was not
    // created, so the system's own ENOENT text is expected.
    const std::pair<std::string, std::string> cases[] = {
        {dir_.root(), "it is a directory, not a regular file, a character device or a pipe"},
        {dir_.path("missing/out.wav"), std::strerror(ENOENT)},
    };
    for (const auto& [path, reason] : cases) {
        SCOPED_TRACE(path);
        StderrCapture quiet;
        EXPECT_EQ(audio_write_wav(path.c_str(), &audio), -1);
        EXPECT_EQ(timbre_last_status(), TIMBRE_ERROR_IO);
        EXPECT_EQ(last_error_text(), "Cannot write " + path + ": " + reason);
    }
}

// A device is written straight through: a full one fails with its own reason
// and stays the device it was.
TEST_F(WavWriter, AFullDeviceFailsAndStaysInPlace) {
    struct stat before {};
    ASSERT_EQ(::stat("/dev/full", &before), 0);
    ASSERT_TRUE(S_ISCHR(before.st_mode));
    // One sample makes 46 bytes, which can sit in a stream buffer until it is flushed, so the
    // error may surface only at the end. 100000 samples make 200044 bytes and overrun a usual
    // buffer during the writing.
    for (int32_t count : {1, 100000}) {
        SCOPED_TRACE(count);
        std::vector<float> samples(static_cast<size_t>(count), 0.25f);
        AudioData audio = audio_from_floats(samples.data(), count, 16000, 1);
        StderrCapture quiet;
        EXPECT_EQ(audio_write_wav("/dev/full", &audio), -1);
        EXPECT_EQ(timbre_last_status(), TIMBRE_ERROR_IO);
        EXPECT_EQ(last_error_text(), std::string("Cannot write /dev/full: ") + std::strerror(ENOSPC));
    }
    struct stat after {};
    ASSERT_EQ(::stat("/dev/full", &after), 0);
    // Writing to a temporary file and renaming it over the path would leave a regular file here.
    EXPECT_TRUE(S_ISCHR(after.st_mode));
}

// Writes 100000 samples with the process's file size limit at 4 kB, in a
// child process so the limit dies with it. Exit status 0 when the call failed.
int write_past_file_size_limit(const std::string& path) {
    pid_t child = ::fork();
    if (child == 0) {
        // By default SIGXFSZ kills the process when a write passes the limit. With it ignored, the
        // write fails with EFBIG and the library can report it.
        std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit {4096, 4096};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            ::_exit(10);
        }
        // The file would need 200044 bytes, far beyond the 4096 allowed. The child leaves through
        // _exit, so it doesn't run the parent's exit handlers or flush its copied stdio buffers.
        // Status 10 means the limit couldn't be set, 11 that the write unexpectedly succeeded.
        std::vector<float> samples(100000, 0.5f);
        AudioData audio = audio_from_floats(samples.data(), 100000, 16000, 1);
        ::_exit(audio_write_wav(path.c_str(), &audio) == -1 ? 0 : 11);
    }
    int status = 0;
    // A failed fork, a failed wait or a child killed by a signal gives -1, which no exit status
    // can equal.
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

TEST_F(WavWriter, AFailedWriteLeavesThePathAsItWas) {
    std::string fresh = dir_.path("fresh.wav");
    std::string existing = dir_.path("existing.wav");
    timbre::test::write_text(existing, "old content");
    for (const std::string& path : {fresh, existing}) {
        SCOPED_TRACE(path);
        StderrCapture capture;
        EXPECT_EQ(write_past_file_size_limit(path), 0);
        // The child inherits the captured stderr, so its message arrives here. Exact equality also
        // rules out a second line.
        EXPECT_EQ(capture.text(), "[audio_io] ERROR: Cannot write " + path + ": " + std::strerror(EFBIG) + "\n");
    }
    EXPECT_FALSE(exists(fresh));
    const auto kept = timbre::test::read_bytes(existing);
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "old content");
    // Only existing.wav may remain, so a temporary file left behind by a failed write would be
    // counted.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.root()), {}), 1);
}

TEST_F(WavWriter, ReadingAndWritingAgainIsNotBitIdentical) {
    std::vector<int16_t> original = {16384, 1, -32768, 32767, -1, 0, -16384};
    // These values fit a read that divides by 32768 and a write that multiplies by 32767 and
    // truncates: 16384 becomes 0.5, then 16383.5, then 16383. A sample of 1 ends just below 1 and
    // drops to 0, and -32768 becomes -1.0 and returns as -32767.
    std::vector<int16_t> expected = {16383, 0, -32767, 32766, 0, 0, -16383};
    std::string in = dir_.path("in.wav");
    std::string out = dir_.path("out.wav");
    timbre::test::write_bytes(in, wav::riff({wav::pcm16_fmt(2, 11025), wav::data_chunk(original)}));
    StderrCapture quiet;
    AudioData audio{};
    ASSERT_EQ(audio_read_wav(in.c_str(), &audio), 0);
    ASSERT_EQ(audio_write_wav(out.c_str(), &audio), 0);
    audio_free(&audio);
    std::vector<uint8_t> file = read_bytes(out);
    EXPECT_EQ(std::vector<uint8_t>(file.begin(), file.begin() + 44), expected_header(7, 11025, 2));
    EXPECT_EQ(samples_after_header(file), expected);
    EXPECT_NE(file, read_bytes(in));
}

} // namespace
