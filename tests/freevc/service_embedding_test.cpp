#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <torch/torch.h>

#include "freevc/speaker_embedding.h"
#include "freevc_network/speaker_encoder.h"
#include "service_support.h"
#include "support/test_support.h"
#include "timbre.h"

namespace timbre::freevc {
namespace {

using timbre::test::StderrCapture;
using timbre::test::tensors_identical;

struct WindowCase {
    int64_t frames;
    std::vector<int64_t> starts;
};

TEST(FreeVCPartialWindows, StartEvery77FramesThenCoverTheEnd) {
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

class FreeVCEmbedSpeaker : public ::testing::Test {
protected:
    void SetUp() override {
        torch::manual_seed(11);
        encoder_ = SpeakerEncoder();
        encoder_->eval();
    }
    torch::Tensor mel(int64_t frames) { return torch::rand({1, 40, frames}); }
    torch::Tensor averaged(const torch::Tensor& spectrogram, const std::vector<int64_t>& starts) {
        torch::Tensor sum = torch::zeros({1, 256});
        for (const int64_t start : starts) {
            sum = sum + encoder_->forward(spectrogram.slice(2, start, start + 160)).squeeze(-1);
        }
        const torch::Tensor average = sum / static_cast<double>(starts.size());
        return (average / (average.norm(2, -1, true) + 1e-7)).unsqueeze(-1);
    }
    torch::NoGradGuard no_gradients_;
    SpeakerEncoder encoder_{nullptr};
};

TEST_F(FreeVCEmbedSpeaker, ExactlyOneWindowIsUsedUnchanged) {
    const torch::Tensor spectrogram = mel(160);
    StderrCapture capture;
    const torch::Tensor embedding = embed_speaker(*encoder_, spectrogram);
    EXPECT_EQ(capture.text(), "");
    EXPECT_TRUE(tensors_identical(embedding, encoder_->forward(spectrogram)));
}

TEST_F(FreeVCEmbedSpeaker, ShortSpectrogramIsPaddedWithZeroFrames) {
    const torch::Tensor spectrogram = mel(100);
    const torch::Tensor padded = torch::cat({spectrogram, torch::zeros({1, 40, 60})}, 2);
    StderrCapture capture;
    const torch::Tensor embedding = embed_speaker(*encoder_, spectrogram);
    EXPECT_EQ(capture.text(), "");
    EXPECT_TRUE(tensors_identical(embedding, encoder_->forward(padded)));
    EXPECT_FALSE(tensors_identical(embedding, encoder_->forward(spectrogram)));
}

TEST_F(FreeVCEmbedSpeaker, LongSpectrogramAveragesPartialUtterances) {
    const std::pair<int64_t, std::vector<int64_t>> cases[] = {{161, {0, 1}}, {237, {0, 77, 77}}};
    for (const auto& [frames, starts] : cases) {
        const torch::Tensor spectrogram = mel(frames);
        StderrCapture capture;
        const torch::Tensor embedding = embed_speaker(*encoder_, spectrogram);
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
    for (const int64_t group : {1, 2, 64}) {
        StderrCapture capture;
        EXPECT_LT(timbre::test::relative_l2(embed_speaker(*encoder_, spectrogram, group), expected), 1e-6) << group;
    }
}

// A target that the trim leaves whole: noise with full-level ends.
std::vector<float> untrimmable(int64_t count) {
    torch::manual_seed(static_cast<uint64_t>(count));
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
        EXPECT_NEAR(std::sqrt(norm), 1.0, 1e-5);
    }
}

} // namespace
} // namespace timbre::freevc
