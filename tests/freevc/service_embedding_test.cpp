/*
 * Checks how a target recording becomes a 256-value speaker embedding. The lower tests feed mel
 * spectrograms straight to embed_speaker and compare with the encoder run window by window; the
 * upper layer goes through the C calls, where samples are trimmed, raised in loudness and turned
 * into mel frames first. A spectrogram is cut into 160-frame windows whose embeddings are averaged
 * and scaled to unit length, and several recordings are combined in the same spirit into one
 * voice. Random inputs are seeded so that runs repeat, and log lines serve as evidence of how many
 * windows were used.
 */
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <torch/torch.h>

#include "freevc/mel_frames.h"
#include "freevc/speaker_embedding.h"
#include "freevc_network/speaker_encoder.h"
#include "service_support.h"
#include "support/test_support.h"
#include "timbre.h"

namespace timbre::freevc {
namespace {

using timbre::test::StderrCapture;
using timbre::test::tensors_identical;

// Pairs a frame count with the window starts expected for it.
struct WindowCase {
    int64_t frames;
    std::vector<int64_t> starts;
};

TEST(FreeVCPartialWindows, StartEvery77FramesThenCoverTheEnd) {
    // Starts advance by 77 while a full 160-frame window fits, then frames - 160 is appended even
    // if it repeats the last one. 236 frames have no room for 77 + 160 = 237, so 0 is followed by
    // 76; 237 frames fit it exactly and list 77 twice; 400 frames reach 231 and end with 240.
    const WindowCase cases[] = {
        {161, {0, 1}},
        {236, {0, 76}},
        {237, {0, 77, 77}},
        {238, {0, 77, 78}},
        {314, {0, 77, 154, 154}},
        {400, {0, 77, 154, 231, 240}},
    };
    for (const WindowCase& c : cases) {
        EXPECT_EQ(partial_window_starts(c.frames), c.starts) << c.frames;
    }
}

// Gives each test a freshly seeded, untrained encoder and a reference computation to compare
// embed_speaker with.
class FreeVCEmbedSpeaker : public ::testing::Test {
protected:
    void SetUp() override {
        // Seeded before the encoder is built, because its initial weights come from the same
        // generator as the spectrograms drawn later.
        torch::manual_seed(11);
        encoder_ = SpeakerEncoder();
        encoder_->eval();
    }
    torch::Tensor mel(int64_t frames) { return torch::rand({1, 40, frames}); }
    // The reference: runs one window at a time, takes the mean and divides by its norm plus 1e-7.
    // A start listed twice counts twice, so {0, 77, 77} gives (e0 + 2 * e77) / 3 before scaling.
    // The result is {1, 256, 1}, like the encoder's.
    torch::Tensor averaged(const torch::Tensor& spectrogram, const std::vector<int64_t>& starts) {
        torch::Tensor sum = torch::zeros({1, 256});
        for (const int64_t start : starts) {
            sum = sum + encoder_->forward(spectrogram.slice(2, start, start + 160)).squeeze(-1);
        }
        const torch::Tensor average = sum / static_cast<double>(starts.size());
        return (average / (average.norm(2, -1, true) + 1e-7)).unsqueeze(-1);
    }
    // As a member, the guard covers the whole test, SetUp included.
    torch::NoGradGuard no_gradients_;
    // Created empty; a default-constructed encoder would draw its weights before SetUp sets the
    // seed.
    SpeakerEncoder encoder_{nullptr};
};

TEST_F(FreeVCEmbedSpeaker, ExactlyOneWindowIsUsedUnchanged) {
    const torch::Tensor spectrogram = mel(160);
    StderrCapture capture;
    const torch::Tensor embedding = embed_speaker(*encoder_, spectrogram);
    EXPECT_EQ(capture.text(), "");
    // Bit equality shows that a single window is neither averaged nor scaled a second time.
    EXPECT_TRUE(tensors_identical(embedding, encoder_->forward(spectrogram)));
}

TEST_F(FreeVCEmbedSpeaker, ShortSpectrogramIsPaddedWithZeroFrames) {
    const torch::Tensor spectrogram = mel(100);
    const torch::Tensor padded = torch::cat({spectrogram, torch::zeros({1, 40, 60})}, 2);
    StderrCapture capture;
    const torch::Tensor embedding = embed_speaker(*encoder_, spectrogram);
    EXPECT_EQ(capture.text(), "");
    EXPECT_TRUE(tensors_identical(embedding, encoder_->forward(padded)));
    // The encoder also accepts 100 frames as they are but answers differently, so the match above
    // can come only from the padding.
    EXPECT_FALSE(tensors_identical(embedding, encoder_->forward(spectrogram)));
}

TEST_F(FreeVCEmbedSpeaker, LongSpectrogramAveragesPartialUtterances) {
    const std::pair<int64_t, std::vector<int64_t>> cases[] = {{161, {0, 1}}, {237, {0, 77, 77}}};
    for (const auto& [frames, starts] : cases) {
        const torch::Tensor spectrogram = mel(frames);
        StderrCapture capture;
        const torch::Tensor embedding = embed_speaker(*encoder_, spectrogram);
        // The logged number counts repeated starts too: 237 frames report 3.
        EXPECT_EQ(capture.text(),
                  "[freevc] Speaker embedding from " + std::to_string(starts.size()) + " partial utterances\n");
        EXPECT_EQ(embedding.sizes(), (std::vector<int64_t>{1, 256, 1}));
        EXPECT_LT(timbre::test::relative_l2(embedding, averaged(spectrogram, starts)), 1e-6) << frames;
        EXPECT_NEAR(embedding.norm().item<float>(), 1.0f, 1e-5);
    }
}

TEST_F(FreeVCEmbedSpeaker, WindowGroupsOfAnySizeGiveTheSameEmbedding) {
    const torch::Tensor spectrogram = mel(400);
    const std::vector<int64_t> starts = partial_window_starts(400);
    const torch::Tensor expected = averaged(spectrogram, starts);
    // 400 frames give five windows, so these sizes cover one at a time, an uneven last group (2 +
    // 2 + 1) and a group larger than the whole. Grouping may change rounding, hence the tolerance.
    for (const int64_t group : {1, 2, 64}) {
        StderrCapture capture;
        EXPECT_LT(timbre::test::relative_l2(embed_speaker(*encoder_, spectrogram, group), expected), 1e-6) << group;
    }
}

// A target that the trim leaves whole: noise with full-level ends.
std::vector<float> untrimmable(int64_t count) {
    // The count is the seed, so equal lengths give equal signals. This also resets the global
    // generator for whatever is drawn next.
    torch::manual_seed(static_cast<uint64_t>(count));
    // Uniform in [-0.25, 0.25), so the ends set to 0.5 and -0.5 are the loudest samples.
    torch::Tensor noise = (torch::rand({count}) - 0.5) * 0.5;
    noise[0] = 0.5f;
    noise[count - 1] = -0.5f;
    return std::vector<float>(noise.data_ptr<float>(), noise.data_ptr<float>() + count);
}

TEST(FreeVCSpeakerEmbedding, FrameCountDecidesTheWindows) {
    const auto context = test::context_without_wavlm();
    struct Case {
        int64_t samples;
        const char* partial_line; // empty: one window, no line
    };
    // Frames are samples / 160 + 1. 25440 samples give 160 frames, exactly one window; 25600 give
    // 161 and two windows; 160 * 236 give 237 and three, the last start repeated.
    const Case cases[] = {
        {25440, ""},
        {25600, "[freevc] Speaker embedding from 2 partial utterances\n"},
        {160 * 236, "[freevc] Speaker embedding from 3 partial utterances\n"},
    };
    for (const Case& c : cases) {
        const std::vector<float> target = untrimmable(c.samples);
        float embedding[256];
        StderrCapture capture;
        ASSERT_EQ(freevc_speaker_embedding(context.get(), target.data(), static_cast<int32_t>(c.samples), embedding), 0);
        const std::string log = capture.text();
        // The full sample count in the first line proves that nothing was trimmed, which the frame
        // arithmetic above relies on.
        EXPECT_EQ(log.rfind("[freevc] Target after trim: " + std::to_string(c.samples) + " samples\n", 0), 0u) << log;
        if (*c.partial_line != '\0') {
            EXPECT_NE(log.find(c.partial_line), std::string::npos) << log;
        } else {
            EXPECT_EQ(log.find("partial utterances"), std::string::npos) << log;
        }
        EXPECT_NE(log.find("[freevc] Speaker embedding: [1, 256, 1]\n[freevc] spk_emb: shape=[1,256,1] min="),
                  std::string::npos)
            << log;
        double norm = 0.0;
        for (const float value : embedding) {
            norm += static_cast<double>(value) * value;
        }
        // Holds for the single window too, where no averaging step does the scaling.
        EXPECT_NEAR(std::sqrt(norm), 1.0, 1e-5);
    }
}

std::vector<float> embedding_of(FreeVCContext* context, const std::vector<float>& target) {
    std::vector<float> embedding(256);
    // A non-fatal check, because fatal ones can't be used in a function that returns a value.
    // After a failure the caller gets whatever the buffer holds and carries on.
    EXPECT_EQ(freevc_speaker_embedding(context, target.data(), static_cast<int32_t>(target.size()), embedding.data()),
              0)
        << freevc_get_last_error();
    return embedding;
}

// The HTK option is the computation of earlier releases, filterbank rebuilt
// on every call, bit for bit (on one thread, where both run alike).
TEST(FreeVCSpeakerEmbedding, HtkOptionGivesTheEarlierEmbeddings) {
    const auto context = test::context_without_wavlm(MelScale::htk);
    // The bit-for-bit comparison needs one thread, as splitting the work differently can change
    // the rounding of sums.
    ASSERT_EQ(timbre_set_num_threads(1), 0);
    // With the silence added, the shorter signal has at most 15000 / 160 + 1 = 94 frames and takes
    // the padding path, while the longer has at least 251 and is averaged over windows.
    for (const int64_t count : {12000, 40000}) {
        std::vector<float> target = untrimmable(count);
        target.insert(target.begin(), 3000, 0.0f); // a silence to trim
        torch::Tensor expected;
        {
            torch::NoGradGuard no_gradients;
            // The order matters: the silence goes first, so that it does not count towards the
            // loudness of what remains.
            const torch::Tensor signal = raise_loudness(trim_silence(test::as_tensor(target)));
            const torch::Tensor bank = mel_filterbank(MelScale::htk, torch::TensorOptions().dtype(torch::kFloat));
            const torch::Tensor mel = torch::matmul(bank, power_spectrogram(signal));
            expected = embed_speaker(*context->model->enc_spk_ex, mel).reshape({256});
        }
        StderrCapture quiet;
        const std::vector<float> embedding = embedding_of(context.get(), target);
        EXPECT_TRUE(tensors_identical(torch::tensor(embedding), expected)) << count;
        // The temporary context lives until the end of this statement, so its raw pointer stays
        // valid during the call.
        const std::vector<float> slaney = embedding_of(test::context_without_wavlm().get(), target);
        EXPECT_FALSE(tensors_identical(torch::tensor(slaney), expected)) << "the default is another filterbank";
    }
    // Ends the one-thread setting, which would otherwise carry over to later tests in this
    // process.
    timbre_set_num_threads(0);
}

double norm_of(const std::vector<float>& values) {
    double sum = 0.0;
    for (const float value : values) {
        sum += static_cast<double>(value) * value;
    }
    return std::sqrt(sum);
}

// The untrained speaker encoder's final state is mostly its biases, so that
// its embeddings of any two recordings agree to 1e-5; with the first layer's
// input weights ten times larger, they differ as voices do (cosines 0.99).
std::unique_ptr<FreeVCContext> context_that_tells_recordings_apart() {
    FreeVCModel network = test::make_network(5);
    torch::NoGradGuard no_gradients;
    // The listed tensors share storage with the layer, so scaling in place changes the network
    // itself. The guard above permits this on a parameter that requires gradients.
    network->enc_spk_ex->lstm->named_parameters()["weight_ih_l0"].mul_(10.0);
    return std::make_unique<FreeVCContext>(network, test::cpu(), test::speaker_filterbank());
}

TEST(FreeVCVoiceEmbedding, IsTheUnitLengthMeanOfTheRecordings) {
    const auto context = context_that_tells_recordings_apart();
    const std::vector<std::vector<float>> recordings = {untrimmable(20000), test::tone(1.5, -20.0, 180.0),
                                                        untrimmable(31000)};
    StderrCapture quiet;
    // Summed in double precision, so the reference adds next to no rounding of its own.
    torch::Tensor sum = torch::zeros({256}, torch::kDouble);
    for (const auto& recording : recordings) {
        sum += torch::tensor(embedding_of(context.get(), recording)).to(torch::kDouble);
    }
    const std::vector<const float*> targets = {recordings[0].data(), recordings[1].data(), recordings[2].data()};
    // These must match the recordings' lengths; the tone is 1.5 s * 16000 = 24000 samples.
    const std::vector<int32_t> counts = {20000, 24000, 31000};
    std::vector<float> voice(256);
    ASSERT_EQ(freevc_voice_embedding(context.get(), targets.data(), counts.data(), 3, voice.data()), 0)
        << freevc_get_last_error();
    EXPECT_NEAR(norm_of(voice), 1.0, 1e-6);
    // Dividing the sum by its norm gives the same vector as scaling the mean, so the division by 3
    // can be left out.
    EXPECT_LT(timbre::test::relative_l2(torch::tensor(voice), (sum / sum.norm()).to(torch::kFloat)), 1e-6);
    // The plain mean is shorter: the recordings' voices differ.
    EXPECT_LT(sum.norm().item<double>() / 3.0, 0.999);

    // With a count of 1, just the first recording is used, and the result must be that recording's
    // own embedding bit for bit.
    ASSERT_EQ(freevc_voice_embedding(context.get(), targets.data(), counts.data(), 1, voice.data()), 0);
    EXPECT_TRUE(tensors_identical(torch::tensor(voice), torch::tensor(embedding_of(context.get(), recordings[0]))));
}

TEST(FreeVCVoiceEmbedding, RefusesBadRecordingsAndWritesNothing) {
    const auto context = test::context_without_wavlm();
    std::vector<float> good = untrimmable(8000);
    std::vector<float> with_nan = good;
    // One bad sample in an otherwise valid recording is enough for refusal.
    with_nan[100] = std::nanf("");
    struct Case {
        const char* label;
        std::vector<const float*> targets;
        std::vector<int32_t> counts;
        int32_t recordings;
        TimbreStatus status;
        std::string text;
    };
    // Apart from the zero count, the faulty entry is always the second, so the messages must name
    // index 1 and a valid first recording must not lead to a partial result.
    const std::vector<Case> cases = {
        {"none", {good.data()}, {8000}, 0, TIMBRE_ERROR_INVALID_ARGUMENT, "recordings is 0 (must be positive)"},
        {"NULL target", {good.data(), nullptr}, {8000, 8000}, 2, TIMBRE_ERROR_INVALID_ARGUMENT, "targets[1] is NULL"},
        {"empty target", {good.data(), good.data()}, {8000, 0}, 2, TIMBRE_ERROR_INVALID_ARGUMENT,
         "counts[1] is 0 (must be positive)"},
        {"NaN in the second", {good.data(), with_nan.data()}, {8000, 8000}, 2, TIMBRE_ERROR_INVALID_ARGUMENT,
         "recording 1"},
    };
    for (const Case& c : cases) {
        // Filled with 5 so that any write to the output would show in the comparison below.
        std::vector<float> out(256, 5.0f);
        StderrCapture quiet;
        EXPECT_EQ(freevc_voice_embedding(context.get(), c.targets.data(), c.counts.data(), c.recordings, out.data()),
                  -1)
            << c.label;
        EXPECT_EQ(timbre_last_status(), c.status) << c.label;
        EXPECT_NE(std::string(freevc_get_last_error()).find(c.text), std::string::npos)
            << c.label << ": " << freevc_get_last_error();
        EXPECT_EQ(out, std::vector<float>(256, 5.0f)) << c.label;
    }
    const float* targets[] = {good.data()};
    const int32_t counts[] = {8000};
    float out[256];
    StderrCapture quiet;
    EXPECT_EQ(freevc_voice_embedding(nullptr, targets, counts, 1, out), -1);
    EXPECT_EQ(freevc_voice_embedding(context.get(), nullptr, counts, 1, out), -1);
    EXPECT_EQ(freevc_voice_embedding(context.get(), targets, nullptr, 1, out), -1);
    EXPECT_EQ(freevc_voice_embedding(context.get(), targets, counts, 1, nullptr), -1);
    // The status belongs to the latest failure, the call with the NULL output.
    EXPECT_EQ(timbre_last_status(), TIMBRE_ERROR_INVALID_ARGUMENT);
}

} // namespace
} // namespace timbre::freevc
