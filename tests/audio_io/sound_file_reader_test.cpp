// audio_read_file against files of every common format made by other
// programs (sox, libsndfile's encoders) from one 16-bit original, and against
// damaged files of each kind.
#include <sndfile.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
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

// A quarter of a second. Opus and MP3 both take 48 kHz as it is, so no case needs resampling and
// frames can be compared one to one.
constexpr int32_t kRate = 48000;
constexpr int32_t kFrames = 12000;

// A null pointer must not reach std::string's constructor, so no error text becomes an empty
// string.
std::string last_error_text() { return timbre_last_error() != nullptr ? timbre_last_error() : ""; }

// A record that frees itself.
struct Record {
    // Starts with filler values rather than zeros, so that a test can tell whether a failed read
    // cleared the record.
    AudioData audio = wav::filled_record();
    ~Record() {
        // A samples pointer still equal to the filler's was not set by a reader and must not go to
        // audio_free.
        if (audio.samples != wav::filled_record().samples) {
            audio_free(&audio);
        }
    }
};

// ASSERT_ macros need a function returning void, and a failure leaves only this function: the
// caller goes on, with the test already marked as failed.
void run(const std::string& command) {
    std::string output;
    ASSERT_EQ(timbre::test::run_command(command, &output), 0) << command << "\n" << output;
}

// `path` as 16-bit PCM through libsndfile's own encoder of `format` (sox
// has no Opus writer; libsndfile's MP3 files carry their gapless length).
void encode_with_libsndfile(const std::string& original, const std::string& path, int format) {
    // libsndfile wants the format field to be 0 when it opens a file for reading, and fills in the
    // rest itself.
    SF_INFO in_info{};
    SNDFILE* in = sf_open(original.c_str(), SFM_READ, &in_info);
    ASSERT_NE(in, nullptr) << sf_strerror(nullptr);
    // The readf and writef calls count frames, not samples: 12000 stereo frames need room for
    // 24000 shorts.
    std::vector<short> pcm(static_cast<size_t>(in_info.frames * in_info.channels));
    ASSERT_EQ(sf_readf_short(in, pcm.data(), in_info.frames), in_info.frames);
    sf_close(in);
    SF_INFO out_info{};
    out_info.samplerate = in_info.samplerate;
    out_info.channels = in_info.channels;
    out_info.format = format;
    SNDFILE* out = sf_open(path.c_str(), SFM_WRITE, &out_info);
    ASSERT_NE(out, nullptr) << sf_strerror(nullptr);
    ASSERT_EQ(sf_writef_short(out, pcm.data(), in_info.frames), in_info.frames);
    // Closing is where an encoder writes out what it still holds, so its result is checked like
    // that of a write.
    ASSERT_EQ(sf_close(out), 0);
}

// Signal to error ratio in dB of `got` against `reference` over every sample.
double snr_db(const float* got, const float* reference, int32_t count) {
    double signal = 0;
    double error = 0;
    for (int32_t i = 0; i < count; ++i) {
        signal += static_cast<double>(reference[i]) * reference[i];
        error += (static_cast<double>(got[i]) - reference[i]) * (static_cast<double>(got[i]) - reference[i]);
    }
    // A signal with 1000 times the energy of the error gives 30 dB. An exact match divides by zero
    // and gives infinity, which passes any lower bound.
    return 10.0 * std::log10(signal / error);
}

// The original: two channels of different tones, 16-bit at 48 kHz, made by
// sox; each test file is made from it.
class SoundFileReader : public ::testing::Test {
protected:
    // Runs once before the first test of the suite. The original is read back with audio_read_wav,
    // so audio_read_file is measured against the WAV reader's samples and not against sox's.
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        // `synth 12000s` counts samples, not seconds. The two tones differ, so swapped or mixed
        // channels show as a large error.
        run("sox -n -r " + std::to_string(kRate) + " -c 2 -b 16 " + path("original.wav") +
            " synth " + std::to_string(kFrames) + "s sine 440 sine 1250 vol 0.6");
        StderrCapture quiet;
        ASSERT_EQ(audio_read_wav(path("original.wav").c_str(), &original_), 0);
        ASSERT_EQ(original_.num_frames, kFrames);
    }
    static void TearDownTestSuite() {
        audio_free(&original_);
        delete dir_;
        dir_ = nullptr;
    }
    static std::string path(const std::string& name) { return dir_->path(name); }
    // Static because googletest builds a new fixture object for each test, while the folder and
    // the original are shared by all of them. Tests only read original_; its samples stay valid
    // until TearDownTestSuite.
    static TempDir* dir_;
    static AudioData original_;
};
TempDir* SoundFileReader::dir_ = nullptr;
AudioData SoundFileReader::original_{};

// One row of the format table. A min_snr_db above 0 selects the ratio test and leaves max_error
// unread; with 0 the largest difference decides, and a max_error of 0 demands equal samples.
struct FormatCase {
    const char* name;
    std::string file;
    std::function<void(const std::string& original, const std::string& file)> make;
    std::vector<int> channel_of; // which original channel each of the file's channels holds
    double max_error;            // largest difference allowed per sample (lossless formats)
    double min_snr_db;           // lossy formats: the least signal to error ratio, 0 when max_error applies
    int32_t max_delay = 0;       // frames of encoder delay the file may carry (no gapless length in it)
};

// Returns a function to be run later, so the strings are captured by value: the arguments are gone
// by the time the table's loop calls it. sox applies options to the file named after them, so here
// they describe the output; effects follow the output's name.
std::function<void(const std::string&, const std::string&)> sox(const std::string& options,
                                                               const std::string& effects = "") {
    return [=](const std::string& original, const std::string& file) {
        // -D: no dither, so a narrower encoding is the original rounded.
        run("sox -D " + original + " " + options + " " + file + (effects.empty() ? "" : " " + effects));
    };
}

std::function<void(const std::string&, const std::string&)> libsndfile(int format) {
    return [=](const std::string& original, const std::string& file) { encode_with_libsndfile(original, file, format); };
}

TEST_F(SoundFileReader, EveryFormatGivesTheOriginalWithinItsPrecision) {
    // One step of 8-bit audio on a scale from -1 to 1. Rounding to the nearest step is off by at
    // most half of it, 1/256 or about 0.0039; the 1e-7 added in the table leaves room for float
    // rounding. The tones peak near 0.6, so none is clipped at 127/128.
    const double step8 = 1.0 / 128;
    // The wider PCM encodings and 32-bit float hold each 16-bit value exactly, hence a max_error
    // of 0. `remix 1 2 1` writes the first channel again as the third, which channel_of states as
    // {0, 1, 0}.
    const std::vector<FormatCase> cases = {
        {"16-bit PCM WAV", "pcm16.wav", sox("-b 16"), {0, 1}, 0, 0},
        {"8-bit PCM WAV", "pcm8.wav", sox("-b 8"), {0, 1}, step8 / 2 + 1e-7, 0},
        {"24-bit PCM WAV (extensible)", "pcm24.wav", sox("-b 24"), {0, 1}, 0, 0},
        {"32-bit PCM WAV (extensible)", "pcm32.wav", sox("-b 32"), {0, 1}, 0, 0},
        {"32-bit float WAV", "float32.wav", sox("-e floating-point -b 32"), {0, 1}, 0, 0},
        {"16-bit extensible WAV of 3 channels", "extensible.wav", sox("-b 16", "remix 1 2 1"), {0, 1, 0}, 0, 0},
        {"16-bit AIFF", "pcm16.aiff", sox("-b 16"), {0, 1}, 0, 0},
        {"16-bit FLAC", "lossless.flac", sox("-b 16"), {0, 1}, 0, 0},
        {"Ogg Vorbis", "lossy.ogg", sox("-C 3"), {0, 1}, 0, 30},
        {"Ogg Opus", "lossy.opus", libsndfile(SF_FORMAT_OGG | SF_FORMAT_OPUS), {0, 1}, 0, 25},
        // sox's MP3 files carry the encoder's delay and no gapless length.
        {"MP3", "lossy.mp3", sox("-C 128"), {0, 1}, 0, 20, 2000},
    };
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = path(c.file);
        c.make(path("original.wav"), file);
        // Declared inside the loop, so each case starts from the filler and frees its samples
        // before the next one.
        Record read;
        int32_t result = 0;
        {
            StderrCapture quiet;
            result = audio_read_file(file.c_str(), &read.audio);
        }
        ASSERT_EQ(result, 0) << last_error_text();
        EXPECT_EQ(timbre_last_status(), TIMBRE_OK);
        const auto channels = static_cast<int32_t>(c.channel_of.size());
        ASSERT_EQ(read.audio.channels, channels);
        EXPECT_EQ(read.audio.sample_rate, kRate);
        // Without a delay the length must be exact. With one, both the delay in front and padding
        // at the end may lengthen the file: for MP3, 12000 to 16000 frames are accepted.
        if (c.max_delay == 0) {
            ASSERT_EQ(read.audio.num_frames, kFrames);
        } else {
            ASSERT_GE(read.audio.num_frames, kFrames);
            ASSERT_LE(read.audio.num_frames, kFrames + 2 * c.max_delay);
        }
        ASSERT_EQ(read.audio.num_samples, read.audio.num_frames * channels);
        // Each channel of the file against the original channel it holds.
        for (int32_t channel = 0; channel < channels; ++channel) {
            std::vector<float> expected(kFrames);
            for (int32_t frame = 0; frame < kFrames; ++frame) {
                // The original is interleaved stereo whatever the file holds: frame 5 of channel 1
                // is sample 11.
                expected[frame] = original_.samples[frame * 2 + c.channel_of[channel]];
            }
            // The file's frames from `delay` on, silence past its end.
            auto from = [&](int32_t delay) {
                std::vector<float> got(kFrames, 0.0f);
                // The second condition keeps a large delay from reading past the record; the
                // frames it leaves out stay 0 and count as error.
                for (int32_t frame = 0; frame < kFrames && frame + delay < read.audio.num_frames; ++frame) {
                    got[frame] = read.audio.samples[(frame + delay) * channels + channel];
                }
                return got;
            };
            // The encoder's delay is not known exactly, so each shift from 0 to max_delay is tried
            // and the best ratio counts. With a max_delay of 0 the loop runs once, comparing frame
            // for frame.
            if (c.min_snr_db > 0) {
                double best = -1e9;
                for (int32_t delay = 0; delay <= c.max_delay; ++delay) {
                    const std::vector<float> got = from(delay);
                    best = std::max(best, snr_db(got.data(), expected.data(), kFrames));
                }
                EXPECT_GT(best, c.min_snr_db) << "channel " << channel;
                // Lossy rows carry a max_error of 0, which they could not meet, so the check below
                // is skipped.
                continue;
            }
            const std::vector<float> got = from(0);
            double largest = 0;
            for (int32_t frame = 0; frame < kFrames; ++frame) {
                largest = std::max(largest, std::fabs(static_cast<double>(got[frame]) - expected[frame]));
            }
            // The largest single difference is judged, not an average, so one wrong sample is
            // enough to fail a lossless format.
            EXPECT_LE(largest, c.max_error) << "channel " << channel;
        }
    }
}

// Every WAV file that audio_read_wav reads (the fixtures, the fuzz seeds)
// gives the same record through audio_read_file.
TEST_F(SoundFileReader, SixteenBitWavFilesGiveWhatTheWavReaderGives) {
    std::vector<std::string> files;
    // The second folder is reached from the fixture folder through its parent.
    for (const char* folder : {"audio_io", "../fuzz/corpus/wav"}) {
        for (const auto& entry : std::filesystem::directory_iterator(timbre::test::fixture_path(folder))) {
            if (entry.path().extension() == ".wav") {
                files.push_back(entry.path().string());
            }
        }
    }
    int compared = 0;
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        Record by_wav;
        Record by_file;
        StderrCapture quiet;
        // The WAV reader decides which files count: those it refuses are left out, whatever
        // audio_read_file makes of them.
        if (audio_read_wav(file.c_str(), &by_wav.audio) != 0) {
            continue; // beyond the WAV reader: the format table covers these
        }
        ASSERT_EQ(audio_read_file(file.c_str(), &by_file.audio), 0) << last_error_text();
        EXPECT_EQ(by_file.audio.sample_rate, by_wav.audio.sample_rate);
        EXPECT_EQ(by_file.audio.channels, by_wav.audio.channels);
        // An ASSERT, because the memcmp below takes its length from by_wav alone and would read
        // past a shorter by_file.
        ASSERT_EQ(by_file.audio.num_samples, by_wav.audio.num_samples);
        EXPECT_EQ(by_file.audio.num_frames, by_wav.audio.num_frames);
        // Compares bits, not values: both readers must scale 16-bit samples to float in exactly
        // the same way.
        EXPECT_EQ(std::memcmp(by_file.audio.samples, by_wav.audio.samples,
                              sizeof(float) * static_cast<size_t>(by_wav.audio.num_samples)),
                  0);
        ++compared;
    }
    // Without a lower bound the test would pass on empty folders, or if the WAV reader refused
    // each file.
    EXPECT_GE(compared, 4);
}

// What one damaged or foreign file must give: a refusal of `status` whose
// text names the file and begins with `text`, or (status TIMBRE_OK) a
// record of `frames` frames.
struct HostileCase {
    std::string name;
    std::vector<uint8_t> bytes;
    TimbreStatus status;
    std::string text;
    // Read only for rows with TIMBRE_OK; refused files leave it at 0.
    int32_t frames = 0;
};

// `size` must not exceed bytes.size(), as the end iterator is not checked.
std::vector<uint8_t> prefix(const std::vector<uint8_t>& bytes, size_t size) {
    return std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
}

// Copies the floats in the machine's own byte order, which is what a WAV file needs on a
// little-endian machine.
std::vector<uint8_t> float_body(const std::vector<float>& values) {
    std::vector<uint8_t> body(values.size() * sizeof(float));
    std::memcpy(body.data(), values.data(), body.size());
    return body;
}

// The STREAMINFO of a FLAC file made to declare `total` frames (36 bits
// from the low nibble of byte 21).
std::vector<uint8_t> with_flac_total(std::vector<uint8_t> flac, uint64_t total) {
    // The field starts after the 4-byte marker, the 4-byte block header and 13.5 bytes of other
    // STREAMINFO fields. The high nibble of byte 21 belongs to the bits per sample and is kept. A
    // total of 2^35 gives a low nibble of 8 and four zero bytes; 2^29 gives a nibble of 0 and the
    // bytes 0x20, 0, 0, 0. `flac` needs at least 26 bytes; being a copy, the caller's data stays
    // intact.
    flac[21] = static_cast<uint8_t>((flac[21] & 0xF0) | ((total >> 32) & 0x0F));
    for (int i = 0; i < 4; ++i) {
        flac[22 + i] = static_cast<uint8_t>(total >> (8 * (3 - i)));
    }
    return flac;
}

TEST_F(SoundFileReader, DamagedAndForeignFilesAreRefusedNamingTheFile) {
    using timbre::test::read_bytes;
    const std::string flac_file = path("hostile.flac");
    const std::string mp3_file = path("hostile.mp3");
    const std::string ogg_file = path("hostile.ogg");
    const std::string opus_file = path("hostile.opus");
    // sox(...) only builds the function; the second pair of parentheses runs it.
    sox("-b 16")(path("original.wav"), flac_file);
    sox("")(path("original.wav"), ogg_file);
    sox("-b 16")(path("original.wav"), path("hostile.aiff"));
    const std::vector<uint8_t> aiff = read_bytes(path("hostile.aiff"));
    // Made by libsndfile and not by sox because its MP3 files state their length, against which a
    // cut file can be found short.
    encode_with_libsndfile(path("original.wav"), mp3_file, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III);
    encode_with_libsndfile(path("original.wav"), opus_file, SF_FORMAT_OGG | SF_FORMAT_OPUS);
    const std::vector<uint8_t> flac = read_bytes(flac_file);
    const std::vector<uint8_t> mp3 = read_bytes(mp3_file);
    const std::vector<uint8_t> ogg = read_bytes(ogg_file);
    const std::vector<uint8_t> opus = read_bytes(opus_file);
    const std::vector<uint8_t> good_wav = wav::riff({wav::pcm16_fmt(1, 16000), wav::data_chunk({1, 2, 3, 4})});
    std::vector<uint8_t> rifx = good_wav;
    // RIFX marks the big-endian form of RIFF; the sizes and samples behind it stay little-endian
    // here.
    rifx[3] = 'X';
    const std::string text = "plain text, not any of the formats\n";
    const float nan = std::nanf("");
    // Each row pairs a file with the exact status. Of the two FLAC claims, 2^35 frames is refused
    // as unsupported, while 2^29 gets further and fails as damaged because the data runs out. The
    // 65-channel file holds 130 samples, two whole frames, so only its channel count is at issue.
    // The data chunk declared as 4 GB really holds 4 bytes, two mono 16-bit frames, and the file
    // with the wrong RIFF size holds three samples: these are the frame counts expected.
    const std::vector<HostileCase> cases = {
        {"text file", std::vector<uint8_t>(text.begin(), text.end()), TIMBRE_ERROR_FORMAT, "Not an audio file"},
        {"empty file", {}, TIMBRE_ERROR_FORMAT, "Not an audio file"},
        {"FLAC cut in half", prefix(flac, flac.size() / 2), TIMBRE_ERROR_FORMAT, "Damaged audio file"},
        {"FLAC header only", prefix(flac, 100), TIMBRE_ERROR_FORMAT, "Damaged audio file"},
        {"FLAC declaring 2^35 frames", with_flac_total(flac, uint64_t{1} << 35), TIMBRE_ERROR_UNSUPPORTED,
         "Audio file"},
        {"FLAC declaring 2^29 frames", with_flac_total(flac, uint64_t{1} << 29), TIMBRE_ERROR_FORMAT,
         "Damaged audio file"},
        {"MP3 cut in half", prefix(mp3, mp3.size() / 2), TIMBRE_ERROR_FORMAT, "Damaged audio file"},
        {"Ogg Vorbis cut in half", prefix(ogg, ogg.size() / 2), TIMBRE_ERROR_FORMAT, "Damaged audio file"},
        {"Ogg Opus cut in half", prefix(opus, opus.size() / 2), TIMBRE_ERROR_FORMAT, "Damaged audio file"},
        // The WAV reader's damaged files.
        {"WAV of 11 bytes", prefix(good_wav, 11), TIMBRE_ERROR_FORMAT, "Not an audio file"},
        {"RIFX", rifx, TIMBRE_ERROR_FORMAT, "Damaged audio file"},
        {"WAV without a data chunk", wav::riff({wav::pcm16_fmt(1, 16000), {"LIST", {'a', 'b'}}}),
         TIMBRE_ERROR_FORMAT, "No data chunk"},
        {"WAV with an empty data chunk", wav::riff({wav::pcm16_fmt(1, 16000), {"data", {}}}), TIMBRE_ERROR_FORMAT,
         "Damaged WAV file"},
        {"WAV with data before fmt", wav::riff({wav::data_chunk({1, 2}), wav::pcm16_fmt(1, 16000)}),
         TIMBRE_ERROR_FORMAT, "Damaged WAV file"},
        {"WAV of 0 channels", wav::riff({wav::pcm16_fmt(0, 16000), wav::data_chunk({1, 2})}),
         TIMBRE_ERROR_UNSUPPORTED, "Unsupported channel count"},
        {"WAV of 65 channels", wav::riff({wav::pcm16_fmt(65, 16000), wav::data_chunk(std::vector<int16_t>(130, 7))}),
         TIMBRE_ERROR_UNSUPPORTED, "Unsupported channel count"},
        {"WAV at 0 Hz", wav::riff({wav::pcm16_fmt(1, 0), wav::data_chunk({1, 2})}), TIMBRE_ERROR_UNSUPPORTED,
         "Unsupported sample rate"},
        {"WAV at 999 Hz", wav::riff({wav::pcm16_fmt(1, 999), wav::data_chunk({1, 2})}), TIMBRE_ERROR_UNSUPPORTED,
         "Unsupported sample rate"},
        {"WAV at 4 GHz", wav::riff({wav::pcm16_fmt(1, 4000000000u), wav::data_chunk({1, 2})}),
         TIMBRE_ERROR_UNSUPPORTED, "Unsupported sample rate"},
        {"float WAV holding NaN", wav::riff({wav::fmt_chunk(3, 1, 16000, 32), {"data", float_body({0.5f, nan})}}),
         TIMBRE_ERROR_FORMAT, "Damaged audio file"},
        // A 16-bit data chunk of the size a writer to a pipe leaves is read to the
        // end of the file; one that is cut short is damaged, as in every container.
        {"WAV data one byte short", prefix(good_wav, good_wav.size() - 1), TIMBRE_ERROR_FORMAT, "Damaged WAV file"},
        {"WAV data declared 4 GB", wav::riff({wav::pcm16_fmt(1, 16000), {"data", {1, 2, 3, 4}, 0xFFFFFFFF}}),
         TIMBRE_OK, "", 2},
        {"AIFF cut in half", prefix(aiff, aiff.size() / 2), TIMBRE_ERROR_FORMAT, "Damaged audio file"},
        // A RIFF size that disagrees with the file, as the WAV reader takes it: the chunks decide.
        {"WAV with a RIFF size of 4 GB", wav::riff({wav::pcm16_fmt(1, 16000), wav::data_chunk({1, 2, 3})}, 0xFFFFFFF0),
         TIMBRE_OK, "", 3},
    };
    for (const HostileCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = path(timbre::test::test_name(c.name));
        timbre::test::write_bytes(file, c.bytes);
        Record read;
        int32_t result = 0;
        std::string log;
        {
            StderrCapture capture;
            result = audio_read_file(file.c_str(), &read.audio);
            // The text is taken while the capture is still alive; it ends with this block.
            log = capture.text();
        }
        // Checked for refusals and successes alike, before the two part ways below.
        EXPECT_EQ(timbre_last_status(), c.status) << last_error_text();
        if (c.status == TIMBRE_OK) {
            ASSERT_EQ(result, 0);
            EXPECT_EQ(read.audio.num_frames, c.frames);
            continue;
        }
        EXPECT_EQ(result, -1);
        const std::string error = last_error_text();
        // rfind with position 0 can match only at the start, so this tests that the message begins
        // with the text.
        EXPECT_EQ(error.rfind(c.text, 0), 0u) << error;
        EXPECT_NE(error.find(file), std::string::npos) << error;
        // The logged line must carry the same message as timbre_last_error, word for word, with
        // its prefix and line end.
        EXPECT_NE(log.find("[audio_io] ERROR: " + error + "\n"), std::string::npos) << log;
        // The record went in with filler values, so zeros show that the failed read cleared it.
        EXPECT_TRUE(wav::is_zeroed(read.audio));
    }
}

// A header's claim is checked before anything is set aside for it: a
// stereo FLAC file declaring 2^29 frames fails without a 4 GB block ever
// being mapped.
TEST_F(SoundFileReader, AClaimedLengthAllocatesNothingBeyondAFixedBlock) {
    sox("-b 16")(path("original.wav"), path("claim.flac"));
    const std::string file = path("claim_512m.flac");
    // 2^29 frames of 2 channels at 4 bytes a float are 4 GiB, far above the 1 GiB of growth
    // allowed below.
    timbre::test::write_bytes(file, with_flac_total(timbre::test::read_bytes(path("claim.flac")), uint64_t{1} << 29));
    // Reads one field of Linux's process status in kB, or -1 if it is absent. The colon makes the
    // whole field name match; stol skips the blanks before the number and stops at the unit.
    auto status_kb = [](const std::string& field) {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind(field + ":", 0) == 0) {
                return std::stol(line.substr(field.size() + 1));
            }
        }
        return -1L;
    };
    const long size_before = status_kb("VmSize");
    // A missing field gives -1, which would make the limit below meaningless.
    ASSERT_GT(size_before, 0);
    Record read;
    StderrCapture quiet;
    EXPECT_EQ(audio_read_file(file.c_str(), &read.audio), -1);
    EXPECT_EQ(timbre_last_status(), TIMBRE_ERROR_FORMAT);
    // VmPeak is the highest size the process has reached, so a block that was mapped and released
    // again before the call returned still shows, even if it was never written to. The allowance
    // is 1024 * 1024 kB, or 1 GiB, above the size before the read.
    EXPECT_LT(status_kb("VmPeak"), size_before + 1024L * 1024) << "a block for the claimed length was mapped";
}

// The two paths fail at different steps: the missing file cannot be opened, whereas a folder is
// reported as a failed read. The texts are compared whole, so they include the system's own
// wording for each error.
TEST_F(SoundFileReader, MissingFilesAndFoldersAreReadErrors) {
    const std::string missing = path("absent.flac");
    const struct {
        std::string file;
        std::string error;
    } cases[] = {
        {missing, "Cannot open " + missing + ": No such file or directory"},
        {dir_->root(), "Cannot read " + dir_->root() + ": Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        Record read;
        StderrCapture quiet;
        EXPECT_EQ(audio_read_file(c.file.c_str(), &read.audio), -1);
        EXPECT_EQ(timbre_last_status(), TIMBRE_ERROR_IO);
        EXPECT_EQ(last_error_text(), c.error);
        // A read that never got to any audio must clear the record just as one that failed on
        // damaged data does.
        EXPECT_TRUE(wav::is_zeroed(read.audio));
    }
}

} // namespace
