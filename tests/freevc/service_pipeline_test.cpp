/*
 * Exercises the conversion stages and the C entry points built on them: tensor dumps, synthesis
 * from content features, peak normalisation, argument checks, speaker embeddings and failures of
 * WavLM. Content features are random tensors, so synthesis runs without a WavLM network, and the
 * contexts that do reach extraction have either no WavLM or a broken one. Many tests compare the
 * log text as well as the result, so a StderrCapture has to be in place before the call it
 * observes. The checks on dump lines also need the debug log level.
 */
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <torch/torch.h>

#include "audio_io/audio_limits.h"
#include "base/status.h"
#include "freevc/convert_pipeline.h"
#include "service_support.h"
#include "support/test_support.h"
#include "timbre.h"
#include "wavlm/wavlm_context.h"

namespace timbre::freevc {
namespace {

using timbre::test::StderrCapture;
using timbre::test::tensors_identical;

// Put into out_count before a call. Refused arguments leave it as it is, while a failure after the
// argument checks writes 0, so the tests can tell the two apart.
constexpr int32_t kUntouched = 12345;

// Content features of T frames, as WavLM would hand them over.
torch::Tensor features(int64_t frames, uint64_t seed) {
    // Seeding here makes the features repeatable. It resets torch's global generator, so random
    // tensors drawn afterwards by the caller follow from this seed too.
    torch::manual_seed(seed);
    return torch::randn({1, 1024, frames});
}

// from_blob only borrows the waveform's buffer; the clone gives a tensor that stays valid after
// the Waveform is gone.
torch::Tensor samples_of(const Waveform& waveform) {
    return torch::from_blob(waveform.samples.get(), {waveform.count}, torch::kFloat).clone();
}

// The network's own output for the content and speaker, before normalisation.
torch::Tensor raw_waveform(FreeVCModelImpl& network, const torch::Tensor& content, const torch::Tensor& speaker) {
    const auto prior = network.enc_p->forward(content);
    // The first half of the prior enters the flow with no noise added, so equal inputs give equal
    // audio. Flattening turns [1,1,480 * T] into the one-dimensional shape that samples_of
    // returns, as the bitwise comparison needs.
    return network.dec->forward(network.flow->forward(prior.first, speaker, true), speaker).flatten();
}

TEST(FreeVCDumpTensor, WritesShapeAndStatistics) {
    StderrCapture capture;
    // The deviation divides by N - 1: the squared distances from 3.5 add up to 17.5, and the root
    // of 17.5 / 5 is 1.870829.
    dump_tensor("lbl", torch::tensor({1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f}).view({2, 3}));
    dump_tensor("z (after flow)", torch::tensor({-2, 0, 2}, torch::kInt)); // converted to float
    dump_tensor("one", torch::full({1, 1, 1}, 0.25f));
    const std::string log = capture.text();
    const std::string exact = "[freevc] lbl: shape=[2,3] min=1.000000 max=6.000000 mean=3.500000 std=1.870829\n"
                              "[freevc] z (after flow): shape=[3] min=-2.000000 max=2.000000 mean=0.000000 "
                              "std=2.000000\n"
                              "[freevc] one: shape=[1,1,1] min=0.250000 max=0.250000 mean=0.250000 std=";
    // The comparison stops after the last "std=" because the printed form of NaN may carry a sign.
    // The search below starts there and accepts either form.
    EXPECT_EQ(log.substr(0, exact.size()), exact);
    // One value has no N - 1 deviation.
    EXPECT_NE(log.find("nan\n", exact.size()), std::string::npos) << log;
}

TEST(FreeVCDumpTensor, EmptyTensorThrowsBeforeWritingAnything) {
    StderrCapture capture;
    // An empty tensor has no minimum, so the statistics throw. The log must stay empty, which
    // means no part of the line may be written before they are computed.
    EXPECT_ANY_THROW(dump_tensor("empty", torch::zeros({1, 0})));
    EXPECT_EQ(capture.text(), "");
}

// Above the debug level the statistics are not even computed: an empty
// tensor, which has none, passes without a throw.
TEST(FreeVCDumpTensor, NothingIsComputedAboveTheDebugLevel) {
    timbre_set_log_level(TIMBRE_LOG_INFO);
    StderrCapture capture;
    EXPECT_NO_THROW(dump_tensor("empty", torch::zeros({1, 0})));
    dump_tensor("lbl", torch::ones({3}));
    // The level outlives this test, and the synthesis tests below look for debug lines, so it has
    // to go back to debug. The check above is an EXPECT, which lets a failure still reach this
    // line.
    timbre_set_log_level(TIMBRE_LOG_DEBUG);
    EXPECT_EQ(capture.text(), "");
}

TEST(FreeVCSynthesize, MakesFourHundredEightySamplesPerFrame) {
    const auto context = test::context_without_wavlm();
    torch::NoGradGuard no_gradients;
    const torch::Tensor speaker = torch::nn::functional::normalize(torch::rand({1, 256, 1}),
                                                                   torch::nn::functional::NormalizeFuncOptions().dim(1));
    // One frame is the shortest input; 49 frames must give 480 * 49 = 23520 samples.
    for (const int64_t frames : {int64_t{1}, int64_t{49}}) {
        StderrCapture capture;
        const Waveform waveform = synthesize(*context, features(frames, 1), speaker);
        const std::string log = capture.text();
        EXPECT_EQ(waveform.count, 480 * frames);
        const std::string sizes = "[1,192," + std::to_string(frames) + "]";
        const size_t mean_line = log.find("[freevc] z_p_m: shape=" + sizes + " min=");
        const size_t scale_line = log.find("[freevc] z_p_logs: shape=" + sizes + " min=");
        const size_t latent_line = log.find("[freevc] z (after flow): shape=" + sizes + " min=");
        const size_t audio_line =
            log.find("[freevc] audio (decoder output): shape=[1,1," + std::to_string(480 * frames) + "] min=");
        // Position 0 means that nothing is logged ahead of the prior's mean. The comparisons that
        // follow fix the order of the stages: prior, flow, decoder.
        EXPECT_EQ(mean_line, 0u) << log;
        EXPECT_LT(mean_line, scale_line);
        EXPECT_LT(scale_line, latent_line);
        EXPECT_LT(latent_line, audio_line);
        // find returns npos for a missing line, and npos is larger than any position. The order
        // check above would therefore pass without an audio line, so its presence is checked
        // separately.
        EXPECT_NE(audio_line, std::string::npos) << log;
    }
}

TEST(FreeVCSynthesize, WrongFeatureWidthThrows) {
    const auto context = test::context_without_wavlm();
    torch::NoGradGuard no_gradients;
    StderrCapture capture;
    // The features need 1024 channels. synthesize lets the exception out, whereas the C entry
    // points turn failures into a return value and a stored error.
    EXPECT_ANY_THROW(synthesize(*context, torch::randn({1, 512, 4}), torch::rand({1, 256, 1})));
}

TEST(FreeVCSampleCount, CountsBeyondThirtyTwoBitsAreRefused) {
    EXPECT_EQ(audio_io::interface_sample_count(23520, "output"), 23520);
    // 2147483647 is the largest value an int32_t holds, so it is still accepted; one more is
    // refused.
    EXPECT_EQ(audio_io::interface_sample_count(2147483647, "output"), 2147483647);
    try {
        audio_io::interface_sample_count(2147483648LL, "output");
        // Without this line a call that fails to throw would leave the try block quietly and the
        // test would pass.
        ADD_FAILURE() << "no exception";
    } catch (const timbre::Error& error) {
        EXPECT_EQ(error.status(), TIMBRE_ERROR_UNSUPPORTED);
        EXPECT_STREQ(error.what(), "output of 2147483648 samples exceeds the 32-bit sample count");
    }
}

// The parameter is the peak the raw network output should have before synthesize sees it, which
// selects the loud or the quiet path.
class FreeVCPeak : public ::testing::TestWithParam<float> {};

TEST_P(FreeVCPeak, LoudOutputIsNormalisedQuietOutputIsNot) {
    const float wanted_peak = GetParam();
    // The test rescales a weight in place, so it works on a network made for it and not on the
    // shared one that other tests use.
    FreeVCModel network = test::make_network(31);
    torch::NoGradGuard no_gradients;
    const torch::Tensor content = features(3, 2);
    const torch::Tensor speaker = torch::nn::functional::normalize(torch::rand({1, 256, 1}),
                                                                   torch::nn::functional::NormalizeFuncOptions().dim(1));
    // The output is tanh of the last convolution: scaling its weight scales the argument.
    torch::Tensor& weight = network->dec->conv_post->weight;
    // Repeated because a saturated first round only shrinks the weight by a fixed factor; a later
    // round can then aim at the wanted peak, and a further one corrects rounding.
    for (int round = 0; round < 3; ++round) {
        const float peak = raw_waveform(*network, content, speaker).abs().max().item<float>();
        // The peak is tanh(a), so multiplying a by atanh(wanted) / atanh(peak) lands on the wanted
        // value: from 0.8 to 0.5 the factor is 0.5493 / 1.0986 = 0.5. Near 1.0 a float peak no
        // longer tells how large a was and atanh runs towards infinity, hence the fixed cut to a
        // hundredth.
        weight.mul_(peak > 0.999f ? 0.01f : std::atanh(wanted_peak) / std::atanh(peak));
    }
    const torch::Tensor raw = raw_waveform(*network, content, speaker);
    const float peak = raw.abs().max().item<float>();
    // Fatal on purpose: the expectations below depend on which side of 0.01 the peak falls, so
    // they mean nothing if the scaling missed.
    ASSERT_NEAR(peak, wanted_peak, 1e-3 * wanted_peak);

    // Copying a module holder shares the module, so the context runs with the rescaled weight, the
    // same one that produced raw.
    const FreeVCContext context(network, test::cpu(), test::speaker_filterbank());
    StderrCapture capture;
    const Waveform waveform = synthesize(context, content, speaker);
    const torch::Tensor result = samples_of(waveform);
    if (peak > 0.01f) {
        // Bitwise equality depends on the same arithmetic: multiplying by the reciprocal can round
        // differently from dividing by the peak. A peak of 0.5 gives a gain of about 2.
        EXPECT_TRUE(tensors_identical(result, raw * (1.0f / peak)));
        EXPECT_NEAR(result.abs().max().item<float>(), 1.0f, 1e-6);
    } else {
        EXPECT_TRUE(tensors_identical(result, raw));
    }
}

// One value on either side of the 0.01 limit: 0.005 must pass unchanged, 0.5 must be brought to
// full scale.
INSTANTIATE_TEST_SUITE_P(Peaks, FreeVCPeak, ::testing::Values(0.005f, 0.5f));

TEST(FreeVCConvertAudio, BadArgumentsLeaveTheOutputCountAlone) {
    const auto context = test::context_without_wavlm();
    const std::vector<float> samples(1600, 0.1f);
    const float* s = samples.data();
    struct Case {
        FreeVCContext* context;
        const float* source;
        int32_t source_count;
        const float* target;
        int32_t target_count;
        // A flag and not a pointer, because out_count is a fresh variable in each round of the
        // loop; false makes the call receive NULL.
        bool with_out;
        const char* text;
    };
    FreeVCContext* c = context.get();
    // Each row spoils exactly one argument, so the reported text can only come from that one.
    // Counts are tried at 0 as well as below it.
    const Case cases[] = {
        {nullptr, s, 1600, s, 1600, true, "context is NULL"},
        {c, nullptr, 1600, s, 1600, true, "source is NULL"},
        {c, s, 1600, nullptr, 1600, true, "target is NULL"},
        {c, s, 0, s, 1600, true, "source_count is 0 (must be positive)"},
        {c, s, -5, s, 1600, true, "source_count is -5 (must be positive)"},
        {c, s, 1600, s, 0, true, "target_count is 0 (must be positive)"},
        {c, s, 1600, s, -1, true, "target_count is -1 (must be positive)"},
        {c, s, 1600, s, 1600, false, "out_count is NULL"},
    };
    for (const Case& k : cases) {
        int32_t out_count = kUntouched;
        StderrCapture capture;
        EXPECT_EQ(freevc_convert_audio(k.context, k.source, k.source_count, k.target, k.target_count,
                                       k.with_out ? &out_count : nullptr),
                  nullptr);
        // Comparing the whole log shows that a refused call writes this single line and does no
        // logged work before it.
        EXPECT_EQ(capture.text(), "[freevc] ERROR: " + std::string(k.text) + "\n");
        EXPECT_EQ(out_count, kUntouched);
        EXPECT_EQ(timbre_last_status(), TIMBRE_ERROR_INVALID_ARGUMENT);
        // The stored error is the bare message, without the log's prefix and line end.
        EXPECT_STREQ(freevc_get_last_error(), k.text);
    }
}

TEST(FreeVCSpeakerEmbeddingApi, BadArgumentsLeaveTheOutputAlone) {
    const auto context = test::context_without_wavlm();
    const std::vector<float> samples(1600, 0.1f);
    float out[256];
    // A marker value in all 256 places. It is checked once after the loop, so a write by any of
    // the refused calls would show.
    std::fill(std::begin(out), std::end(out), 7.0f);
    const struct {
        FreeVCContext* context;
        const float* target;
        int32_t count;
        float* out;
        const char* text;
    } cases[] = {{nullptr, samples.data(), 1600, out, "context is NULL"},
                 {context.get(), nullptr, 1600, out, "target is NULL"},
                 {context.get(), samples.data(), 0, out, "count is 0 (must be positive)"},
                 {context.get(), samples.data(), -3, out, "count is -3 (must be positive)"},
                 {context.get(), samples.data(), 1600, nullptr, "out is NULL"}};
    for (const auto& k : cases) {
        StderrCapture capture;
        EXPECT_EQ(freevc_speaker_embedding(k.context, k.target, k.count, k.out), -1);
        EXPECT_EQ(capture.text(), "[freevc] ERROR: " + std::string(k.text) + "\n");
        EXPECT_EQ(timbre_last_status(), TIMBRE_ERROR_INVALID_ARGUMENT);
    }
    for (const float value : out) {
        ASSERT_EQ(value, 7.0f);
    }
}

TEST(FreeVCConvertWithEmbedding, BadArgumentsThenMissingWavLM) {
    const auto context = test::context_without_wavlm();
    const std::vector<float> samples(1600, 0.1f);
    // 256 values of 1/16 have length 1, since 256 * 1/256 = 1: the same norm as the normalised
    // speaker vectors used elsewhere in these tests.
    const std::vector<float> embedding(256, 1.0f / 16.0f);
    const struct {
        FreeVCContext* context;
        const float* source;
        int32_t count;
        const float* embedding;
        bool with_out;
        const char* text;
    } cases[] = {{nullptr, samples.data(), 1600, embedding.data(), true, "context is NULL"},
                 {context.get(), nullptr, 1600, embedding.data(), true, "source is NULL"},
                 {context.get(), samples.data(), 0, embedding.data(), true, "count is 0 (must be positive)"},
                 {context.get(), samples.data(), 1600, nullptr, true, "embedding is NULL"},
                 {context.get(), samples.data(), 1600, embedding.data(), false, "out_count is NULL"}};
    for (const auto& k : cases) {
        int32_t out_count = kUntouched;
        StderrCapture capture;
        EXPECT_EQ(freevc_convert_with_embedding(k.context, k.source, k.count, k.embedding,
                                                k.with_out ? &out_count : nullptr),
                  nullptr);
        EXPECT_EQ(capture.text(), "[freevc] ERROR: " + std::string(k.text) + "\n");
        EXPECT_EQ(timbre_last_status(), TIMBRE_ERROR_INVALID_ARGUMENT);
        EXPECT_EQ(out_count, kUntouched);
    }
    // Now every argument is valid, so the call gets past the checks and fails on the absent WavLM.
    // That changes the status from invalid argument to model error, and out_count becomes 0
    // instead of staying untouched.
    int32_t out_count = kUntouched;
    StderrCapture capture;
    EXPECT_EQ(freevc_convert_with_embedding(context.get(), samples.data(), 1600, embedding.data(), &out_count),
              nullptr);
    EXPECT_EQ(capture.text(), "[freevc] ERROR: WavLM not loaded\n");
    EXPECT_EQ(timbre_last_status(), TIMBRE_ERROR_MODEL);
    EXPECT_EQ(out_count, 0);
}

TEST(FreeVCSpeakerEmbeddingApi, AllZeroTargetIsNeitherTrimmedNorRaised) {
    const auto context = test::context_without_wavlm();
    const std::vector<float> silence(16000, 0.0f);
    float embedding[256];
    StderrCapture capture;
    ASSERT_EQ(freevc_speaker_embedding(context.get(), silence.data(), 16000, embedding), 0);
    const std::string log = capture.text();
    // rfind with position 0 can match only at the very start, so this is a prefix test. The count
    // equals the input's, which shows that nothing was trimmed.
    EXPECT_EQ(log.rfind("[freevc] Target after trim: 16000 samples\n", 0), 0u) << log;
    for (const float value : embedding) {
        // Raising silence to a target level would divide by an RMS of 0, and 0 times an infinite
        // gain is NaN; finite values show that this did not reach the embedding.
        ASSERT_TRUE(std::isfinite(value));
    }
}

TEST(FreeVCSpeakerEmbeddingApi, SilenceAroundSpeechIsTrimmed) {
    const auto context = test::context_without_wavlm();
    std::vector<float> target(8000, 0.0f);
    const std::vector<float> speech = test::tone(1.0, -25.0);
    target.insert(target.end(), speech.begin(), speech.end());
    target.insert(target.end(), 8000, 0.0f);
    float embedding[256];
    StderrCapture capture;
    ASSERT_EQ(freevc_speaker_embedding(context.get(), target.data(), static_cast<int32_t>(target.size()), embedding), 0);
    const std::string log = capture.text();
    const std::string prefix = "[freevc] Target after trim: ";
    ASSERT_EQ(log.rfind(prefix, 0), 0u) << log;
    // atol reads the digits after the prefix and stops at the space before "samples". Of 32000
    // samples about 16000 should remain, with the slack covering the sine's quiet ends.
    EXPECT_NEAR(std::atol(log.c_str() + prefix.size()), 16000, 20) << log;
}

TEST(FreeVCSpeakerEmbeddingApi, MatchesTheInternalStageBitForBit) {
    const auto context = test::context_without_wavlm();
    const std::vector<float> target = test::tone(0.8, -35.0, 180.0);
    float embedding[256];
    StderrCapture capture;
    ASSERT_EQ(freevc_speaker_embedding(context.get(), target.data(), static_cast<int32_t>(target.size()), embedding), 0);
    // The guard comes after the C call, so that call runs in the thread's own gradient mode and
    // only the direct internal call needs it.
    torch::NoGradGuard no_gradients;
    const torch::Tensor internal = target_embedding(*context, test::as_tensor(target));
    // The flat array is viewed as [1,256,1], the shape of the internal embedding, so that values
    // and shape can be compared together.
    EXPECT_TRUE(tensors_identical(torch::from_blob(embedding, {1, 256, 1}, torch::kFloat).clone(), internal));
}

// The embedding handed back through the 256-float array drives the network
// exactly as the one computed inside a whole conversion.
TEST(FreeVCSpeakerEmbeddingApi, ArrayRoundTripGivesTheSameWaveform) {
    const auto context = test::context_without_wavlm();
    const std::vector<float> target = test::tone(1.2, -28.0, 150.0);
    float embedding[256];
    StderrCapture capture;
    ASSERT_EQ(freevc_speaker_embedding(context.get(), target.data(), static_cast<int32_t>(target.size()), embedding), 0);
    torch::NoGradGuard no_gradients;
    // Both runs share this tensor, which leaves the route taken by the embedding as the only
    // difference between them.
    const torch::Tensor content = features(4, 8);
    const Waveform direct =
        synthesize(*context, content, target_embedding(*context, test::as_tensor(target)));
    const Waveform chained =
        synthesize(*context, content, torch::from_blob(embedding, {1, 256, 1}, torch::kFloat).clone());
    EXPECT_TRUE(tensors_identical(samples_of(direct), samples_of(chained)));
}

// A WavLM handle without a network: extraction fails inside the WavLM unit.
WavLMContext* broken_wavlm() {
    auto* wavlm = new WavLMContext;
    wavlm->path = "no network";
    return wavlm;
}

// Runs its tests with gradients enabled and disabled. A call that simply forced one mode on return
// would pass under that mode and fail under the other.
class FreeVCGradientMode : public ::testing::TestWithParam<bool> {
protected:
    // The old mode is saved before it is replaced, and TearDown puts it back so that the parameter
    // does not carry over into later tests on this thread.
    void SetUp() override { previous_ = torch::GradMode::is_enabled(); torch::GradMode::set_enabled(GetParam()); }
    void TearDown() override { torch::GradMode::set_enabled(previous_); }
    bool previous_ = true;
};

TEST_P(FreeVCGradientMode, RestoredAfterSpeakerEmbeddingSuccessAndFailure) {
    const auto context = test::context_without_wavlm();
    // Half a second at 16 kHz is 8000 samples, the count passed in the calls below.
    const std::vector<float> target = test::tone(0.5, -20.0);
    float embedding[256];
    StderrCapture capture;
    EXPECT_EQ(freevc_speaker_embedding(context.get(), target.data(), 8000, embedding), 0);
    EXPECT_EQ(torch::GradMode::is_enabled(), GetParam());

    // An empty module holder gives a context that passes the NULL check and then fails during the
    // computation, so the mode has to be restored on the exception path too.
    FreeVCContext empty(FreeVCModel(nullptr), test::cpu(), test::speaker_filterbank());
    EXPECT_EQ(freevc_speaker_embedding(&empty, target.data(), 8000, embedding), -1);
    EXPECT_EQ(torch::GradMode::is_enabled(), GetParam());
    EXPECT_EQ(std::string(freevc_get_last_error()).rfind("Speaker embedding failed: ", 0), 0u)
        << freevc_get_last_error();
    EXPECT_EQ(timbre_last_status(), TIMBRE_ERROR_MODEL);
}

TEST_P(FreeVCGradientMode, RestoredAfterFailedExtraction) {
    // The network is usable and only the WavLM handle is broken, so the failure can come from
    // nothing but extraction.
    FreeVCContext context(test::shared_network(), test::cpu(), test::speaker_filterbank(), broken_wavlm());
    const std::vector<float> samples = test::tone(0.5, -20.0);
    const std::vector<float> embedding(256, 1.0f / 16.0f);
    int32_t out_count = kUntouched;
    StderrCapture capture;
    EXPECT_EQ(freevc_convert_audio(&context, samples.data(), 8000, samples.data(), 8000, &out_count), nullptr);
    // 0 and not kUntouched: the arguments were accepted, and the count was cleared before
    // extraction failed.
    EXPECT_EQ(out_count, 0);
    EXPECT_EQ(torch::GradMode::is_enabled(), GetParam());
    // The WavLM unit's reason comes with the converter's text and status.
    const std::string text = freevc_get_last_error();
    EXPECT_EQ(text.rfind("WavLM feature extraction failed: Extract failed: ", 0), 0u) << text;
    // libtorch's own wording for using an empty holder must survive both layers, so the caller can
    // still see the root cause.
    EXPECT_NE(text.find("empty ModuleHolder"), std::string::npos) << text;
    EXPECT_EQ(timbre_last_status(), TIMBRE_ERROR_MODEL);

    // The first call left 0 here. Without the reset, the check after the second call would hold
    // even if that call wrote nothing.
    out_count = kUntouched;
    EXPECT_EQ(freevc_convert_with_embedding(&context, samples.data(), 8000, embedding.data(), &out_count), nullptr);
    EXPECT_EQ(out_count, 0);
    EXPECT_EQ(torch::GradMode::is_enabled(), GetParam());
    const std::string log = capture.text();
    // The capture spans both calls, so two occurrences mean that both entry points report the same
    // extraction failure in the same words.
    EXPECT_EQ(test::count_occurrences(log, "[freevc] ERROR: " + text + "\n"), 2) << log;
    // Nothing of the target is processed before the content features exist.
    EXPECT_EQ(log.find("Target after trim"), std::string::npos) << log;
}

// Bool() supplies false and true, so both fixture tests run in either mode.
INSTANTIATE_TEST_SUITE_P(Modes, FreeVCGradientMode, ::testing::Bool());

} // namespace
} // namespace timbre::freevc
