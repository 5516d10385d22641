/*
 * Builds WAV files in memory, valid and damaged, stores them in a temporary directory and checks
 * the samples, header fields, return value, status and message that audio_read_wav gives for them.
 * WavReader::read does this round trip and returns a ReadOutcome. A successful outcome goes
 * through keep, so that TearDown frees its samples; a refused one has a zeroed record and nothing
 * to free. Tests that need the text on stderr, or a path that holds no built file, call
 * audio_read_wav directly. Samples are compared exactly, because scaling by 1/32768 loses nothing
 * in float.
 */
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "audio_io/wav_bytes.h"
#include "support/test_support.h"
#include "timbre.h"
#include "base/status.h"

namespace {

using timbre::test::StderrCapture;
using timbre::test::TempDir;
using timbre::test::write_bytes;
namespace wav = timbre::test::wav;

// A power of two, so an integer sample times kStep equals the sample divided by 32768 bit for bit.
constexpr float kStep = 1.0f / 32768.0f;

// Writes `bytes` as a file, reads it back and keeps the result, the record
// and the call's recorded outcome.
struct ReadOutcome {
    int result = 0;
    // After a successful read this points to samples that have to go to audio_free; the struct
    // does not free them itself.
    AudioData audio{};
    TimbreStatus status = TIMBRE_OK;
    std::string error; // empty after a success
    std::string path;
};

// A std::string must not be built from a null pointer, so "no error" becomes the empty text.
std::string last_error_text() { return timbre_last_error() != nullptr ? timbre_last_error() : ""; }

class WavReader : public ::testing::Test {
protected:
    ReadOutcome read(const std::vector<uint8_t>& bytes, const std::string& name = "in.wav") {
        ReadOutcome outcome;
        outcome.path = dir_.path(name);
        write_bytes(outcome.path, bytes);
        // Starts from non-zero fields, so that is_zeroed after a refusal proves the call cleared
        // them.
        outcome.audio = wav::filled_record();
        StderrCapture quiet;
        outcome.result = audio_read_wav(outcome.path.c_str(), &outcome.audio);
        // Status and text are taken right after the call, and the text is copied, so later library
        // calls do not change the outcome.
        outcome.status = timbre_last_status();
        outcome.error = last_error_text();
        return outcome;
    }

    // Runs even when an ASSERT has ended the test body early, so kept samples are freed then too.
    void TearDown() override {
        for (AudioData& audio : to_free_) {
            audio_free(&audio);
        }
    }

    // Keeps a successful read's samples until the test ends.
    const ReadOutcome& keep(const ReadOutcome& outcome) {
        // Copies the record, not the samples: the list and the outcome share one buffer, so a test
        // must not free a kept outcome itself. The returned reference is the argument; callers
        // passing a temporary have to copy it, as "auto outcome = keep(read(...))" does, because a
        // reference to it would dangle.
        to_free_.push_back(outcome.audio);
        return outcome;
    }

    TempDir dir_;
    std::vector<AudioData> to_free_;
};

std::vector<int16_t> ramp(size_t count, int start, int step) {
    std::vector<int16_t> samples(count);
    for (size_t i = 0; i < count; ++i) {
        // Wraps around the 16-bit range instead of overflowing. With start 12345 and step 37,
        // index 1437 gives 65514 - 32768 = 32746 and index 1438 gives 15 - 32768 = -32753. The sum
        // before the remainder must not be negative, since % would then keep the sign and the
        // result could fall below -32768.
        samples[i] = static_cast<int16_t>((start + static_cast<int>(i) * step) % 65536 - 32768);
    }
    return samples;
}

TEST_F(WavReader, MonoFileGivesEverySample) {
    std::vector<int16_t> samples = ramp(16000, 12345, 37);
    auto outcome = keep(read(wav::riff({wav::pcm16_fmt(1, 16000), wav::data_chunk(samples)})));
    ASSERT_EQ(outcome.result, 0);
    EXPECT_EQ(outcome.audio.num_samples, 16000);
    EXPECT_EQ(outcome.audio.num_frames, 16000);
    EXPECT_EQ(outcome.audio.channels, 1);
    EXPECT_EQ(outcome.audio.sample_rate, 16000);
    EXPECT_EQ(outcome.status, TIMBRE_OK);
    EXPECT_EQ(outcome.error, "");
    ASSERT_NE(outcome.audio.samples, nullptr);
    for (size_t i = 0; i < samples.size(); ++i) {
        ASSERT_EQ(outcome.audio.samples[i], static_cast<float>(samples[i]) / 32768.0f) << "sample " << i;
    }
}

TEST_F(WavReader, StereoSamplesStayInterleaved) {
    std::vector<int16_t> samples;
    for (int frame = 0; frame < 1000; ++frame) {
        // The channels get different slopes and opposite signs, so swapped or separated channels
        // would fail. The extremes, 6993 and -10989, fit in 16 bits.
        samples.push_back(static_cast<int16_t>(frame * 7));   // left
        samples.push_back(static_cast<int16_t>(-frame * 11)); // right
    }
    auto outcome = keep(read(wav::riff({wav::pcm16_fmt(2, 44100), wav::data_chunk(samples)})));
    ASSERT_EQ(outcome.result, 0);
    EXPECT_EQ(outcome.audio.num_samples, 2000);
    EXPECT_EQ(outcome.audio.num_frames, 1000);
    EXPECT_EQ(outcome.audio.channels, 2);
    EXPECT_EQ(outcome.audio.sample_rate, 44100);
    for (int frame = 0; frame < 1000; ++frame) {
        ASSERT_EQ(outcome.audio.samples[2 * frame], frame * 7 * kStep);
        ASSERT_EQ(outcome.audio.samples[2 * frame + 1], -frame * 11 * kStep);
    }
}

TEST_F(WavReader, ExtremeSamplesScaleBy2ToTheMinus15) {
    // The range is lopsided: -32768 gives exactly -1, while 32767 stops one step short of 1.
    auto outcome = keep(read(wav::riff({wav::pcm16_fmt(1, 8000), wav::data_chunk({-32768, 32767, 0, 1, -1})})));
    ASSERT_EQ(outcome.result, 0);
    ASSERT_EQ(outcome.audio.num_samples, 5);
    EXPECT_EQ(outcome.audio.samples[0], -1.0f);
    EXPECT_EQ(outcome.audio.samples[1], 0.999969482421875f);
    EXPECT_EQ(outcome.audio.samples[2], 0.0f);
    EXPECT_EQ(outcome.audio.samples[3], 3.0517578125e-05f);
    EXPECT_EQ(outcome.audio.samples[4], -3.0517578125e-05f);
}

TEST_F(WavReader, LongerFmtChunksUseTheirFirst16Bytes) {
    // 17 is odd, so riff adds a pad byte after it; 18 has room for an extension size and 40 is the
    // length of the extensible layout. The format tag stays 1, so the filler behind byte 16 has to
    // be ignored.
    for (size_t length : {17u, 18u, 40u}) {
        SCOPED_TRACE("fmt of " + std::to_string(length) + " bytes");
        auto outcome = keep(
            read(wav::riff({wav::fmt_chunk(1, 2, 22050, 16, length), wav::data_chunk({100, -100, 200, -200})})));
        ASSERT_EQ(outcome.result, 0) << outcome.error;
        EXPECT_EQ(outcome.audio.channels, 2);
        EXPECT_EQ(outcome.audio.sample_rate, 22050);
        EXPECT_EQ(outcome.audio.num_frames, 2);
        // Index 3 is the second channel of the second frame, reached only if the data chunk was
        // found right after the longer fmt chunk.
        EXPECT_EQ(outcome.audio.samples[3], -200 * kStep);
    }
}

// The extensible layout: the plain 16 bytes, a 2-byte extension size (22),
// valid bits, a channel mask and the sub-format GUID.
wav::Chunk extensible_fmt(uint16_t channels, uint32_t rate, uint16_t bits, bool pcm_sub_format) {
    // 65534 (0xFFFE) is the tag that sends a reader to the sub-format for the real encoding.
    std::vector<uint8_t> body = wav::fmt_body(65534, channels, rate, bits);
    // Counts the bytes that follow it: 2 of valid bits, 4 of mask and 16 of GUID. With the 16
    // plain bytes and this field the body is 40 bytes long.
    timbre::test::put_u16(body, 22);
    timbre::test::put_u16(body, bits);
    timbre::test::put_u32(body, 0);
    // The GUID starts with an ordinary format tag in little-endian order, 1 for PCM and 3 for
    // float; the other bytes are the same for both.
    const std::vector<uint8_t> guid = {pcm_sub_format ? uint8_t{0x01} : uint8_t{0x03}, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                       0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    body.insert(body.end(), guid.begin(), guid.end());
    return {"fmt ", body};
}

TEST_F(WavReader, ExtensibleWithThePcmSubFormatIs16BitPcm) {
    std::vector<int16_t> samples = ramp(300, 777, 91);
    auto outcome = keep(read(wav::riff({extensible_fmt(3, 16000, 16, true), wav::data_chunk(samples)})));
    ASSERT_EQ(outcome.result, 0) << outcome.error;
    EXPECT_EQ(outcome.audio.channels, 3);
    EXPECT_EQ(outcome.audio.sample_rate, 16000);
    EXPECT_EQ(outcome.audio.num_frames, 100);
    for (size_t i = 0; i < samples.size(); ++i) {
        ASSERT_EQ(outcome.audio.samples[i], samples[i] * kStep) << "sample " << i;
    }
}

TEST_F(WavReader, RefusesEverythingBut16BitPcm) {
    struct Case {
        const char* name;
        std::vector<wav::Chunk> chunks;
        TimbreStatus status;
    };
    // The first case has filler where the GUID belongs, and the one cut to 18 bytes ends right
    // after the extension size. An 8-byte fmt holds tag, channels and rate but no bit depth. An
    // encoding that is not read gives UNSUPPORTED, while data before fmt is an error in the file's
    // structure and gives FORMAT.
    std::vector<Case> cases = {
        {"extensible tag without a sub-format", {wav::fmt_chunk(65534, 1, 16000, 16, 40), wav::data_chunk({1, 2})},
         TIMBRE_ERROR_UNSUPPORTED},
        {"extensible float", {extensible_fmt(1, 16000, 32, false), wav::data_chunk({1, 2})}, TIMBRE_ERROR_UNSUPPORTED},
        {"extensible 8-bit PCM", {extensible_fmt(1, 16000, 8, true), wav::data_chunk({1, 2})}, TIMBRE_ERROR_UNSUPPORTED},
        {"extensible PCM cut to 18 bytes", {wav::Chunk{"fmt ", [] {
             std::vector<uint8_t> body = extensible_fmt(1, 16000, 16, true).body;
             body.resize(18);
             return body;
         }()}, wav::data_chunk({1, 2})}, TIMBRE_ERROR_UNSUPPORTED},
        {"8-bit", {wav::fmt_chunk(1, 1, 8000, 8), wav::data_chunk({1, 2})}, TIMBRE_ERROR_UNSUPPORTED},
        {"24-bit", {wav::fmt_chunk(1, 1, 48000, 24), wav::data_chunk({1, 2, 3})}, TIMBRE_ERROR_UNSUPPORTED},
        {"32-bit integer", {wav::fmt_chunk(1, 1, 48000, 32), wav::data_chunk({1, 2})}, TIMBRE_ERROR_UNSUPPORTED},
        {"32-bit float", {wav::fmt_chunk(3, 1, 48000, 32, 18), wav::data_chunk({1, 2})}, TIMBRE_ERROR_UNSUPPORTED},
        {"data before fmt", {wav::data_chunk({1, 2}), wav::pcm16_fmt(1, 16000)}, TIMBRE_ERROR_FORMAT},
        {"fmt shorter than 16 bytes leaves bits at 0", {wav::fmt_chunk(1, 1, 16000, 16, 8), wav::data_chunk({1})},
         TIMBRE_ERROR_UNSUPPORTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Not passed to keep: a refusal leaves no samples to free.
        auto outcome = read(wav::riff(c.chunks));
        EXPECT_EQ(outcome.result, -1);
        EXPECT_EQ(outcome.status, c.status);
        // Only the path is looked for, as the wording differs between the cases.
        EXPECT_NE(outcome.error.find(outcome.path), std::string::npos) << outcome.error;
        EXPECT_TRUE(wav::is_zeroed(outcome.audio));
    }
}

TEST_F(WavReader, SkipsAnOddChunkWithItsPadByte) {
    // Five bytes are declared and six are stored. A reader that went on by the declared size alone
    // would look for the next header one byte early.
    wav::Chunk list{"LIST", {'I', 'N', 'F', 'O', 'x'}};
    // Guards the premise of the test: with an even body there would be no pad byte to skip.
    ASSERT_EQ(list.body.size() % 2, 1u);
    auto outcome = keep(read(wav::riff({wav::pcm16_fmt(1, 16000), list, wav::data_chunk({1000, -1000, 7})})));
    ASSERT_EQ(outcome.result, 0) << outcome.error;
    ASSERT_EQ(outcome.audio.num_samples, 3);
    EXPECT_EQ(outcome.audio.samples[0], 1000 * kStep);
    EXPECT_EQ(outcome.audio.samples[2], 7 * kStep);
}

TEST_F(WavReader, IgnoresTheOddLastByteOfData) {
    wav::Chunk data = wav::data_chunk({300, -300});
    // The chunk now declares 5 bytes: two samples and half of a third, which is dropped. riff pads
    // it, and the trailer shows that a chunk after the pad does no harm.
    data.body.push_back(0x55);
    wav::Chunk trailer{"LIST", {'a', 'b', 'c', 'd'}};
    auto outcome = keep(read(wav::riff({wav::pcm16_fmt(1, 16000), data, trailer})));
    ASSERT_EQ(outcome.result, 0) << outcome.error;
    EXPECT_EQ(outcome.audio.num_samples, 2);
    EXPECT_EQ(outcome.audio.samples[1], -300 * kStep);
}

TEST_F(WavReader, WalksToThePhysicalEndWhateverTheRiffSize) {
    // A RIFF size of 4 covers only the word "WAVE", so a reader that stopped there would find no
    // chunks. Being non-zero, it is also kept by riff, which fills in the true size only for 0.
    auto outcome = keep(read(wav::riff({wav::pcm16_fmt(1, 16000), wav::data_chunk({5, 6})}, 4)));
    ASSERT_EQ(outcome.result, 0) << outcome.error;
    EXPECT_EQ(outcome.audio.num_samples, 2);
}

TEST_F(WavReader, LaterChunksReplaceEarlierOnes) {
    // A second, shorter fmt chunk overwrites only its own leading bytes.
    wav::Chunk short_fmt{"fmt ", {}};
    // Four bytes hold just the tag and the channel count. Rate and bit depth stay as the first fmt
    // chunk set them, 12000 Hz and 16 bits.
    timbre::test::put_u16(short_fmt.body, 1);
    timbre::test::put_u16(short_fmt.body, 2);
    // The second data chunk wins outright: its 4 samples replace the 6, and with the new count of
    // 2 channels they make 2 frames.
    auto outcome = keep(read(wav::riff({wav::pcm16_fmt(1, 12000), wav::data_chunk({1, 2, 3, 4, 5, 6}), short_fmt,
                                        wav::data_chunk({-9, 9, -8, 8})})));
    ASSERT_EQ(outcome.result, 0) << outcome.error;
    EXPECT_EQ(outcome.audio.channels, 2);
    EXPECT_EQ(outcome.audio.sample_rate, 12000);
    ASSERT_EQ(outcome.audio.num_samples, 4);
    EXPECT_EQ(outcome.audio.num_frames, 2);
    EXPECT_EQ(outcome.audio.samples[0], -9 * kStep);
}

// Header values outside 1..64 channels and 1000..768000 Hz are refused before
// the samples are read, naming the field and its value; the limits are read.
TEST_F(WavReader, HeaderValuesOutsideTheLimitsAreRefused) {
    struct Case {
        uint16_t channels;
        uint32_t rate;
        std::string refusal; // empty: read
    };
    const std::string channels = "Unsupported channel count in the header of ";
    const std::string rate = "Unsupported sample rate in the header of ";
    // The values sit right at the limits: 999 and 1000, 768000 and 768001, 64 and 65 channels. The
    // largest 32-bit rate has to appear as 4294967295, so it must not pass through a signed 32-bit
    // integer on its way to the message. The "*" stands for the path, known only after the read.
    const std::vector<Case> cases = {
        {0, 16000, channels + "*: 0 (expected 1 to 64)"},
        {65, 16000, channels + "*: 65 (expected 1 to 64)"},
        {65535, 16000, channels + "*: 65535 (expected 1 to 64)"},
        {1, 0, rate + "*: 0 Hz (expected 1000 to 768000 Hz)"},
        {1, 1, rate + "*: 1 Hz (expected 1000 to 768000 Hz)"},
        {1, 999, rate + "*: 999 Hz (expected 1000 to 768000 Hz)"},
        {1, 768001, rate + "*: 768001 Hz (expected 1000 to 768000 Hz)"},
        {1, 1000000, rate + "*: 1000000 Hz (expected 1000 to 768000 Hz)"},
        {1, 0xFFFFFFFF, rate + "*: 4294967295 Hz (expected 1000 to 768000 Hz)"},
        {1, 1000, ""},
        {64, 768000, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.channels) + " channels at " + std::to_string(c.rate) + " Hz");
        // 128 samples are whole frames at both accepted channel counts: 128 frames of 1 channel or
        // 2 frames of 64.
        auto outcome = read(wav::riff({wav::pcm16_fmt(c.channels, c.rate), wav::data_chunk(ramp(128, 5, 3))}));
        if (c.refusal.empty()) {
            // Only an accepted file has samples to free.
            keep(outcome);
            ASSERT_EQ(outcome.result, 0) << outcome.error;
            EXPECT_EQ(outcome.audio.channels, c.channels);
            EXPECT_EQ(outcome.audio.sample_rate, static_cast<int32_t>(c.rate));
            continue;
        }
        EXPECT_EQ(outcome.result, -1);
        EXPECT_EQ(outcome.status, TIMBRE_ERROR_UNSUPPORTED);
        const size_t star = c.refusal.find('*');
        // Puts the path in place of the "*" and compares the whole text.
        EXPECT_EQ(outcome.error, c.refusal.substr(0, star) + outcome.path + c.refusal.substr(star + 1));
        EXPECT_TRUE(wav::is_zeroed(outcome.audio));
    }
}

TEST_F(WavReader, NoUsableDataChunkIsReported) {
    struct Case {
        const char* name;
        std::vector<wav::Chunk> chunks;
    };
    // One byte is less than a sample. The last data chunk counts even when it is unusable, so the
    // good one before it does not save the file. After an empty fmt chunk the walk stops, and the
    // valid chunks behind it are not seen.
    std::vector<Case> cases = {
        {"no data chunk", {wav::pcm16_fmt(1, 16000), {"LIST", {'a', 'b'}}}},
        {"data of 1 byte", {wav::pcm16_fmt(1, 16000), {"data", {0x12}}}},
        {"a 1-byte data chunk replaces a good one", {wav::pcm16_fmt(1, 16000), wav::data_chunk({4, 4}), {"data", {1}}}},
        {"an empty fmt chunk ends the walk", {{"fmt ", {}}, wav::pcm16_fmt(1, 16000), wav::data_chunk({1})}},
        {"only the RIFF header", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = read(wav::riff(c.chunks));
        EXPECT_EQ(outcome.result, -1);
        EXPECT_EQ(outcome.status, TIMBRE_ERROR_FORMAT);
        EXPECT_EQ(outcome.error, "No data chunk of at least one sample in " + outcome.path);
        EXPECT_TRUE(wav::is_zeroed(outcome.audio));
    }
}

// Each refusal says which chunk, which size and what the file holds.
TEST_F(WavReader, DamagedChunksAreFormatErrorsNamingTheFile) {
    std::vector<uint8_t> cut_one_byte = wav::riff({wav::pcm16_fmt(1, 16000), wav::data_chunk({1, 2, 3, 4})});
    // The header still declares the 8 bytes of four samples, but only 7 remain.
    cut_one_byte.resize(cut_one_byte.size() - 1);
    wav::Chunk overlong_list{"LIST", {'a', 'b', 'c', 'd'}, 1000};
    // The size that marks an open end on a data chunk is no excuse on any other chunk.
    // declared_size has 64 bits, so this value stays distinct from the -1 that means "use the
    // body's length".
    wav::Chunk overlong_fmt{"fmt ", wav::fmt_body(1, 1, 16000, 16), 0xFFFFFFFF};
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::string reason;
    };
    // An empty data chunk is damage with a reason of its own, unlike the 1-byte chunk of the test
    // above. The declared size 0x80000000 is refused although the two nearby sizes in the next
    // test are accepted, so a large size alone does not make the data open-ended.
    std::vector<Case> cases = {
        {"data of size 0", wav::riff({wav::pcm16_fmt(1, 16000), {"data", {}}}), "its data chunk is empty"},
        {"data header at the end", wav::riff({wav::pcm16_fmt(1, 16000), {"data", {}, 64}}),
         "its data chunk claims 64 bytes, but the file ends at its header"},
        {"another chunk longer than the file", wav::riff({wav::pcm16_fmt(1, 16000), wav::data_chunk({1}),
                                                          overlong_list}),
         "its \"LIST\" chunk claims 1000 bytes, but only 4 follow"},
        {"fmt chunk of 4 GB", wav::riff({overlong_fmt}), "its \"fmt \" chunk claims 4294967295 bytes, but only 16 follow"},
        // Cut short: a data size that is no writer's "unknown" is a file that lost its end.
        {"data one byte short", cut_one_byte, "its data chunk claims 8 bytes, but the file holds 7"},
        {"data declared 2 GB", wav::riff({wav::pcm16_fmt(1, 16000), {"data", wav::pcm_body({1, 2}), 0x80000000}}),
         "its data chunk claims 2147483648 bytes, but the file holds 4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = read(c.bytes);
        EXPECT_EQ(outcome.result, -1);
        EXPECT_EQ(outcome.status, TIMBRE_ERROR_FORMAT);
        EXPECT_EQ(outcome.error, "Damaged WAV file " + outcome.path + ": " + c.reason);
        EXPECT_TRUE(wav::is_zeroed(outcome.audio));
    }
}

// A program writing to a pipe cannot go back to fill in the data size: a
// last data chunk of the size such programs leave is read to its end.
TEST_F(WavReader, AFinalDataChunkLongerThanTheFileIsReadToItsEnd) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::vector<int16_t> samples;
    };
    const std::vector<Case> cases = {
        {"declared 4 GB", wav::riff({wav::pcm16_fmt(1, 16000), {"data", wav::pcm_body({1, 2, 3, 4}), 0xFFFFFFFF}}),
         {1, 2, 3, 4}},
        {"declared as a pipe leaves it", wav::riff({wav::pcm16_fmt(1, 16000), {"data", wav::pcm_body({-5, 5}), 0x7FFFF000}}),
         {-5, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir_.path("long.wav");
        // Done by hand instead of through read, because the warning has to be taken from this
        // test's own capture.
        write_bytes(path, c.bytes);
        AudioData audio{};
        StderrCapture capture;
        ASSERT_EQ(audio_read_wav(path.c_str(), &audio), 0) << capture.text();
        // Stored before the checks below, so that the samples are freed even if one of them ends
        // the test.
        to_free_.push_back(audio);
        // Success does not mean silence: the warning has to name the file. Only its beginning is
        // checked.
        EXPECT_NE(capture.text().find("[audio_io] WARNING: " + path + ": "), std::string::npos) << capture.text();
        ASSERT_EQ(audio.num_samples, static_cast<int32_t>(c.samples.size()));
        for (size_t i = 0; i < c.samples.size(); ++i) {
            EXPECT_EQ(audio.samples[i], c.samples[i] * kStep) << "sample " << i;
        }
    }
}

// Peak and current virtual memory of this process, in kB.
long status_kb(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The colon makes the match cover the whole field name, so a longer name with the same
        // beginning is passed over.
        if (line.rfind(field + ":", 0) == 0) {
            // stol skips the blanks before the number and stops at the unit after it.
            return std::stol(line.substr(field.size() + 1));
        }
    }
    // Reached when the field is missing or the file cannot be opened, as on a system without
    // /proc.
    return -1;
}

TEST_F(WavReader, DataSizePastTheEndAllocatesOnlyWhatIsThere) {
    // A 4 GB buffer would raise the peak far above the current size, even untouched.
    std::string path = dir_.path("huge.wav");
    // The size a writer to a pipe leaves: the data runs to the end of the file.
    write_bytes(path, wav::riff({wav::pcm16_fmt(1, 16000), {"data", {1, 2}, 0xFFFFFFFF}}));
    long size_before = status_kb("VmSize");
    // A -1 from status_kb would make the limit below meaningless.
    ASSERT_GT(size_before, 0);
    AudioData audio{};
    StderrCapture quiet;
    EXPECT_EQ(audio_read_wav(path.c_str(), &audio), 0);
    // The two bytes present are one sample, whatever the header claims.
    EXPECT_EQ(audio.num_samples, 1);
    audio_free(&audio);
    // The peak does not go down when memory is released, so a large block shows here even after
    // audio_free.
    long peak_after = status_kb("VmPeak");
    // The limit is 2 GiB in kB, 2097152. The declared 4 GB would add about 4194304 kB and exceed
    // it, while ordinary growth of the process stays far below.
    EXPECT_LT(peak_after, size_before + 2L * 1024 * 1024) << "a multi-gigabyte block was mapped";
}

TEST_F(WavReader, NonWavFilesAreNamed) {
    std::vector<uint8_t> good = wav::riff({wav::pcm16_fmt(1, 16000), wav::data_chunk({1})});
    std::vector<uint8_t> rifx = good;
    // Byte 3 is the last letter of "RIFF" and byte 11 the last of "WAVE". Each variant spoils one
    // of the two words and leaves the rest of a valid file in place.
    rifx[3] = 'X';
    std::vector<uint8_t> wavx = good;
    wavx[11] = 'X';
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    // The header takes 12 bytes, so 11 are one too few even though all of them are right.
    std::vector<Case> cases = {
        {"empty file", {}},
        {"11 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 11)},
        {"RIFX", rifx},
        {"WAVX", wavx},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = read(c.bytes);
        EXPECT_EQ(outcome.result, -1);
        EXPECT_EQ(outcome.status, TIMBRE_ERROR_FORMAT);
        EXPECT_EQ(outcome.error, "Not a WAV file (no RIFF/WAVE header): " + outcome.path);
        EXPECT_TRUE(wav::is_zeroed(outcome.audio));
    }
}

TEST_F(WavReader, ADirectoryIsNotAWavFile) {
    AudioData audio = wav::filled_record();
    StderrCapture capture;
    EXPECT_EQ(audio_read_wav(dir_.root().c_str(), &audio), -1);
    EXPECT_EQ(timbre_last_status(), TIMBRE_ERROR_IO);
    // A directory is reported as "Cannot read", a missing file as "Cannot open", both with the IO
    // status. The reason is the system's own text for EISDIR.
    EXPECT_EQ(last_error_text(), "Cannot read " + dir_.root() + ": " + std::strerror(EISDIR));
    // The failure line is the recorded text.
    EXPECT_EQ(capture.text(), "[audio_io] ERROR: " + last_error_text() + "\n");
    EXPECT_TRUE(wav::is_zeroed(audio));
}

TEST_F(WavReader, MissingFileCannotBeOpened) {
    std::string path = dir_.path("absent.wav");
    AudioData audio = wav::filled_record();
    StderrCapture quiet;
    EXPECT_EQ(audio_read_wav(path.c_str(), &audio), -1);
    EXPECT_EQ(timbre_last_status(), TIMBRE_ERROR_IO);
    EXPECT_EQ(last_error_text(), "Cannot open " + path + ": No such file or directory");
    EXPECT_TRUE(wav::is_zeroed(audio));
    // The refused call has zeroed the record, so this passes audio_free a null pointer and zero
    // counts.
    audio_free(&audio);
}

TEST_F(WavReader, NullArgumentsAreRefusedAndTouchNothing) {
    AudioData audio = wav::filled_record();
    StderrCapture quiet;
    // The one kind of refusal here that leaves the record as it was; the other failures zero it.
    EXPECT_EQ(audio_read_wav(nullptr, &audio), -1);
    EXPECT_EQ(timbre_last_status(), TIMBRE_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(last_error_text(), "path is NULL");
    // No file of this name was written, yet the complaint is about out: the arguments are checked
    // before the file is opened.
    EXPECT_EQ(audio_read_wav(dir_.path("x.wav").c_str(), nullptr), -1);
    EXPECT_EQ(timbre_last_status(), TIMBRE_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(last_error_text(), "out is NULL");
    // filled_record points each record at the same static float, so comparing the pointers is
    // meaningful.
    AudioData untouched = wav::filled_record();
    EXPECT_EQ(audio.samples, untouched.samples);
    EXPECT_EQ(audio.num_samples, untouched.num_samples);
    EXPECT_EQ(audio.num_frames, untouched.num_frames);
}

TEST_F(WavReader, LeavesTheRunnerErrorTextAlone) {
    {
        // The block ends this capture before read starts its own.
        StderrCapture quiet;
        timbre::record_failure(timbre::Unit::runner, TIMBRE_ERROR_IO, "earlier runner failure");
    }
    // Four bytes are too short for a header, so this is a failure that records a text of its own.
    auto failed = read({'n', 'o', 'p', 'e'});
    ASSERT_EQ(failed.result, -1);
    // Must hold before the string comparison below, which expects a text to be there.
    ASSERT_NE(timbre::unit_error(timbre::Unit::runner), nullptr);
    EXPECT_STREQ(timbre::unit_error(timbre::Unit::runner), "earlier runner failure");
    // A success empties the reader's own error text, as the mono test checks; the runner's text
    // has to survive that as well.
    auto succeeded = keep(read(wav::riff({wav::pcm16_fmt(1, 16000), wav::data_chunk({1})})));
    ASSERT_EQ(succeeded.result, 0);
    EXPECT_STREQ(timbre::unit_error(timbre::Unit::runner), "earlier runner failure");
    // The text outlives this test, so it is cleared to keep it from showing up in later ones.
    timbre::clear_unit_error(timbre::Unit::runner);
}

} // namespace
