/*
 * Pins down the life of an AudioData record: audio_from_floats() wraps a caller's array without
 * copying, and audio_free() releases the samples, may be called again and accepts null, empty and
 * failed-read records.
 */
#include <cstdlib>
#include <vector>

#include "audio_io/wav_bytes.h"
#include "support/test_support.h"
#include "timbre.h"

namespace {

using timbre::test::StderrCapture;

TEST(AudioRecord, FromFloatsBorrowsTheArray) {
    // Seven samples in two channels make 7 / 2 = 3 whole frames; the odd sample stays in
    // num_samples and prints no warning.
    std::vector<float> samples(7, 0.5f);
    StderrCapture capture;
    AudioData audio = audio_from_floats(samples.data(), 7, 16000, 2);
    EXPECT_EQ(capture.text(), "");
    EXPECT_EQ(audio.samples, samples.data());
    EXPECT_EQ(audio.num_samples, 7);
    EXPECT_EQ(audio.sample_rate, 16000);
    EXPECT_EQ(audio.channels, 2);
    EXPECT_EQ(audio.num_frames, 3);
}

TEST(AudioRecord, FromFloatsCountsMissingChannelsAsOne) {
    float sample = 0.0f;
    for (int32_t channels : {0, -3}) {
        SCOPED_TRACE(channels);
        AudioData audio = audio_from_floats(&sample, 5, 8000, channels);
        EXPECT_EQ(audio.channels, 1);
        EXPECT_EQ(audio.num_frames, 5);
    }
    // A negative count is kept as it is: -7 / 2 truncates towards zero, giving -3 frames.
    AudioData negative = audio_from_floats(nullptr, -7, 8000, 2);
    EXPECT_EQ(negative.samples, nullptr);
    EXPECT_EQ(negative.num_frames, -3);
}

TEST(AudioRecord, FreeReleasesOnceAndKeepsTheShape) {
    // Allocated with malloc() because audio_free() takes the block over.
    auto* block = static_cast<float*>(std::malloc(6 * sizeof(float)));
    ASSERT_NE(block, nullptr);
    AudioData audio = audio_from_floats(block, 6, 24000, 3);
    audio_free(&audio);
    EXPECT_EQ(audio.samples, nullptr);
    EXPECT_EQ(audio.num_samples, 0);
    EXPECT_EQ(audio.sample_rate, 24000);
    EXPECT_EQ(audio.channels, 3);
    EXPECT_EQ(audio.num_frames, 2);
    audio_free(&audio);
    EXPECT_EQ(audio.samples, nullptr);
    EXPECT_EQ(audio.sample_rate, 24000);
}

TEST(AudioRecord, FreeOfNullOrAnEmptyRecordDoesNothing) {
    audio_free(nullptr);
    // The counts disagree with the null samples on purpose: their survival shows that nothing was
    // reset.
    AudioData audio{nullptr, 9, 16000, 1, 9};
    audio_free(&audio);
    EXPECT_EQ(audio.num_samples, 9);
    EXPECT_EQ(audio.num_frames, 9);
}

TEST(AudioRecord, FreeAfterAFailedReadIsHarmless) {
    AudioData audio = timbre::test::wav::filled_record();
    StderrCapture quiet;
    ASSERT_EQ(audio_read_wav("/nonexistent/dir/file.wav", &audio), -1);
    EXPECT_EQ(timbre_last_status(), TIMBRE_ERROR_IO);
    audio_free(&audio);
    // A successful free also clears the status the failed read left.
    EXPECT_EQ(timbre_last_status(), TIMBRE_OK);
    EXPECT_TRUE(timbre::test::wav::is_zeroed(audio));
}

} // namespace
