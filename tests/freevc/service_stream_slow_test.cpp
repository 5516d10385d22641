// Streaming conversion through the full-size untrained networks: latency,
// agreement with offline conversion, joins and bad input.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <torch/torch.h>

#include "freevc/stream.h"
#include "freevc/stream_settings.h"
#include "stream_support.h"
#include "support/test_support.h"
#include "timbre.h"
#include "wavlm/wavlm.h"

namespace timbre::freevc {
namespace {

using test::streamed;
using test::taken;
using test::tensor_of;
using timbre::test::relative_l2;
using timbre::test::StderrCapture;

// One untrained converter, one spoken sentence and one speaker embedding are made once and shared
// by the tests, which open and close their own streams. Most tests push the speech in pieces
// through the C interface, flush, join the returned blocks and compare them with offline
// conversion of the same samples or with another stream. The last test drives the Stream class
// directly, because it also needs the features of each block.
constexpr size_t kPiece = 320; // 20 ms at 16 kHz
// Relative L2 against offline conversion at the defaults, measured 0.373 and
// 0.646 with the untrained networks (FidelityAgainstOfflineConversionByContext,
// the README's table).
constexpr double kDefaultFeatureBound = 0.40;
// Both bounds sit some 7 to 8 percent above the measured figures, so a change of weights, sentence
// or default spans calls for a new measurement.
constexpr double kDefaultOutputBound = 0.70;

class FreeVCStream : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Lasts for the whole suite; the teardown sets the level to debug again.
        timbre_set_log_level(TIMBRE_LOG_WARNING);
        context_ = test::untrained_converter();
        speech_ = test::speech("The quick brown fox jumps over the lazy dog, and then it runs far away.");
        const std::vector<float> target = test::speech("She sells sea shells by the sea shore.");
        // The embedding comes from another sentence than the one converted. The call writes 256
        // floats into the static array.
        ASSERT_EQ(freevc_speaker_embedding(context_, target.data(), static_cast<int32_t>(target.size()), embedding_),
                  0)
            << timbre_last_error();
    }
    static void TearDownTestSuite() {
        freevc_unload(context_);
        timbre_set_log_level(TIMBRE_LOG_DEBUG);
    }

    // Uses EXPECT because ASSERT needs a function returning void. After a failure the caller gets
    // an empty vector, which its own size comparison then reports.
    static std::vector<float> offline(const std::vector<float>& input) {
        int32_t count = 0;
        float* out = freevc_convert_with_embedding(context_, input.data(), static_cast<int32_t>(input.size()),
                                                   embedding_, &count);
        EXPECT_NE(out, nullptr) << timbre_last_error();
        return out == nullptr ? std::vector<float>() : taken(out, count);
    }

    // Starts from the defaults so that struct_size, rate, channels and the reserved fields are
    // valid; only the four spans, in milliseconds, are replaced.
    static TimbreStreamOptions options(int32_t block, int32_t context, int32_t lookahead, int32_t crossfade) {
        TimbreStreamOptions o;
        timbre_stream_options_init(&o);
        o.block_ms = block;
        o.context_ms = context;
        o.lookahead_ms = lookahead;
        o.crossfade_ms = crossfade;
        return o;
    }

    static FreeVCContext* context_;
    static std::vector<float> speech_; // some 5 s at 16 kHz
    static float embedding_[256];
};
FreeVCContext* FreeVCStream::context_ = nullptr;
std::vector<float> FreeVCStream::speech_;
float FreeVCStream::embedding_[256];

TEST_F(FreeVCStream, DefaultsAreAtMost300MsAndSettingsDownTo100MsWork) {
    // Null options open the stream with the defaults.
    TimbreStream* defaults = timbre_stream_open(context_, embedding_, nullptr);
    ASSERT_NE(defaults, nullptr) << timbre_last_error();
    EXPECT_LE(timbre_stream_latency_ms(defaults), 300);
    timbre_stream_close(defaults);

    // Two seconds: the 60 ms blocks cost a WavLM pass each.
    const std::vector<float> input(speech_.begin(), speech_.begin() + 32000);
    const std::vector<float> expected = offline(input);
    // Block, lookahead and crossfade add up to the latency, 60 + 20 + 20 = 100 ms; the 400 ms of
    // left context do not count.
    const TimbreStreamOptions fast = options(60, 400, 20, 20);
    TimbreStream* stream = timbre_stream_open(context_, embedding_, &fast);
    ASSERT_NE(stream, nullptr) << timbre_last_error();
    EXPECT_EQ(timbre_stream_latency_ms(stream), 100);
    const std::vector<float> out = streamed(stream, input, kPiece);
    timbre_stream_close(stream);
    ASSERT_EQ(out.size(), expected.size());
    // A loose bound with a meaning: silence would score exactly 1, so the output must be nearer to
    // the offline audio than silence is.
    EXPECT_LT(relative_l2(tensor_of(out), tensor_of(expected)), 1.0);
    EXPECT_TRUE(tensor_of(out).isfinite().all().item<bool>());
}

// With a context and a lookahead longer than the input, every block sees the
// whole signal: the stream is offline conversion in pieces.
TEST_F(FreeVCStream, ContextAndLookaheadOverTheWholeInputReproduceOfflineConversion) {
    const std::vector<float> input(speech_.begin(), speech_.begin() + 40000);
    const std::vector<float> expected = offline(input);
    // A 200 ms block is 3200 input samples. Pieces of 320 fill it in ten pushes, while 7777 brings
    // two blocks and 1377 samples over, so the result must not depend on how the input is cut.
    for (const size_t piece : {kPiece, size_t{7777}}) {
        // The input lasts 2.5 s, less than either 4 s span.
        const TimbreStreamOptions whole = options(200, 4000, 4000, 40);
        TimbreStream* stream = timbre_stream_open(context_, embedding_, &whole);
        ASSERT_NE(stream, nullptr) << timbre_last_error();
        const std::vector<float> out = streamed(stream, input, piece);
        timbre_stream_close(stream);
        ASSERT_EQ(out.size(), expected.size()) << "pieces of " << piece;
        // Leaves room for float rounding only, since the blocks are computed in other passes than
        // the offline signal.
        EXPECT_LT(relative_l2(tensor_of(out), tensor_of(expected)), 1e-5) << "pieces of " << piece;
    }
}


// No join between blocks steps further than the signal steps inside them.
TEST_F(FreeVCStream, NoStepAtABlockBoundaryIsLargerThanTheLargestInsideBlocks) {
    for (const TimbreStreamOptions& settings : {options(200, 800, 60, 40), options(60, 400, 20, 20)}) {
        TimbreStream* stream = timbre_stream_open(context_, embedding_, &settings);
        ASSERT_NE(stream, nullptr) << timbre_last_error();
        const std::vector<float> out = streamed(stream, speech_, kPiece);
        timbre_stream_close(stream);
        // 24 output samples per millisecond: a 200 ms block is 4800 samples, a 60 ms block 1440.
        const size_t block = static_cast<size_t>(settings.block_ms) * 24;
        // Makes sure there are joins enough to judge; for 200 ms blocks this asks for more than 4
        // s of output.
        ASSERT_GT(out.size(), 20 * block);
        float inside = 0.0f;
        float at_joins = 0.0f;
        // The step into sample n belongs to a join when n is a multiple of the block: with 4800,
        // the first is from sample 4799 to 4800. Starting at 1 gives each step a predecessor.
        for (size_t n = 1; n < out.size(); ++n) {
            const float step = std::fabs(out[n] - out[n - 1]);
            (n % block == 0 ? at_joins : inside) = std::max(n % block == 0 ? at_joins : inside, step);
        }
        // Without this, all-zero output would pass, with both maxima at 0.
        EXPECT_GT(inside, 0.0f);
        EXPECT_LE(at_joins, inside) << settings.block_ms << " ms blocks";
    }
}

// A refused push changes nothing: the stream then gives what it gives
// without it.
TEST_F(FreeVCStream, BadPushesAreRefusedAndTheStreamGoesOn) {
    const std::vector<float> input(speech_.begin(), speech_.begin() + 24000);
    TimbreStream* reference = timbre_stream_open(context_, embedding_, nullptr);
    ASSERT_NE(reference, nullptr);
    // Same input, settings and pieces as the stream below, but without the refused pushes.
    const std::vector<float> expected = streamed(reference, input, kPiece);
    timbre_stream_close(reference);

    TimbreStream* stream = timbre_stream_open(context_, embedding_, nullptr);
    ASSERT_NE(stream, nullptr);
    StderrCapture quiet;
    std::vector<float> out;
    int32_t count = -1;
    // One good piece in which only sample 100 is spoiled. Each turn overwrites it, so a single bad
    // value among 320 must be enough for a refusal.
    std::vector<float> spoiled(input.begin(), input.begin() + 320);
    for (const float bad : {std::nanf(""), INFINITY, -INFINITY}) {
        spoiled[100] = bad;
        EXPECT_EQ(timbre_stream_push(stream, spoiled.data(), 320, &count), nullptr);
        EXPECT_EQ(timbre_last_status(), TIMBRE_ERROR_INVALID_ARGUMENT);
        EXPECT_NE(std::string(timbre_last_error()).find("pushed samples"), std::string::npos) << timbre_last_error();
    }
    // Three more refusals: a negative count, no place for the output count, and no samples despite
    // a count of 320. Null samples with a count of 0 are accepted below.
    EXPECT_EQ(timbre_stream_push(stream, input.data(), -1, &count), nullptr);
    EXPECT_EQ(timbre_last_status(), TIMBRE_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(timbre_stream_push(stream, input.data(), 320, nullptr), nullptr);
    EXPECT_EQ(timbre_stream_push(stream, nullptr, 320, &count), nullptr);
    // 24000 samples are exactly 75 pieces of 320, so the last push needs no shortening.
    for (size_t at = 0; at < input.size(); at += kPiece) {
        // A zero-length push between any two pieces is a no-op.
        float* nothing = timbre_stream_push(stream, nullptr, 0, &count);
        // Null is kept for errors; having no output yet gives a non-null pointer with count 0,
        // which still has to be freed.
        ASSERT_NE(nothing, nullptr);
        EXPECT_EQ(count, 0);
        torch_free(nothing);
        float* block = timbre_stream_push(stream, input.data() + at, static_cast<int32_t>(kPiece), &count);
        ASSERT_NE(block, nullptr) << timbre_last_error();
        const std::vector<float> part = taken(block, count);
        out.insert(out.end(), part.begin(), part.end());
    }
    float* rest = timbre_stream_flush(stream, &count);
    ASSERT_NE(rest, nullptr);
    const std::vector<float> part = taken(rest, count);
    out.insert(out.end(), part.begin(), part.end());
    // Exact equality, because both streams must do the same arithmetic on the same samples. A
    // single sample kept from a refused push would shift everything after it.
    EXPECT_EQ(out, expected);

    // After the flush the stream takes nothing more, and has nothing more.
    EXPECT_EQ(timbre_stream_push(stream, input.data(), 320, &count), nullptr);
    EXPECT_EQ(timbre_last_status(), TIMBRE_ERROR_INVALID_ARGUMENT);
    EXPECT_NE(std::string(timbre_last_error()).find("flushed"), std::string::npos);
    // A second flush is no error, unlike a push after the flush: it returns an empty block.
    rest = timbre_stream_flush(stream, &count);
    ASSERT_NE(rest, nullptr);
    EXPECT_EQ(count, 0);
    torch_free(rest);
    // The latency can still be asked for after the flush, until the stream is closed.
    EXPECT_EQ(timbre_stream_latency_ms(stream), 300);

    // A closed stream is refused in words, never read.
    timbre_stream_close(stream);
    EXPECT_EQ(timbre_stream_push(stream, input.data(), 320, &count), nullptr);
    EXPECT_EQ(timbre_last_status(), TIMBRE_ERROR_INVALID_ARGUMENT);
    EXPECT_NE(std::string(timbre_last_error()).find("closed"), std::string::npos);
    EXPECT_EQ(timbre_stream_flush(stream, &count), nullptr);
    EXPECT_EQ(timbre_stream_latency_ms(stream), -1);
    // Closing twice must be reported as a bad argument and must not free anything again.
    timbre_stream_close(stream);
    EXPECT_EQ(timbre_last_status(), TIMBRE_ERROR_INVALID_ARGUMENT);
}

TEST_F(FreeVCStream, StereoInputMustComeInWholeFramesAndIsMixed) {
    TimbreStreamOptions stereo = options(200, 800, 60, 40);
    // The spans are those of the defaults, so the channel count is the only difference from the
    // mono stream below.
    stereo.channels = 2;
    TimbreStream* stream = timbre_stream_open(context_, embedding_, &stereo);
    ASSERT_NE(stream, nullptr);
    std::vector<float> both(2 * 24000);
    for (size_t i = 0; i < 24000; ++i) {
        // Equal channels make the average (x + x) / 2 exactly x, which allows an exact comparison
        // with mono.
        both[2 * i] = both[2 * i + 1] = speech_[i];
    }
    int32_t count = 0;
    StderrCapture quiet;
    // Counts are in samples, not frames: 3 is one stereo frame and a half. If any of it were kept,
    // the channels of the next push would be out of step.
    EXPECT_EQ(timbre_stream_push(stream, both.data(), 3, &count), nullptr);
    EXPECT_EQ(timbre_last_status(), TIMBRE_ERROR_INVALID_ARGUMENT);
    EXPECT_NE(std::string(timbre_last_error()).find("2-channel frames"), std::string::npos);
    // 640 interleaved samples are 320 frames, the same 20 ms per push as in the mono run.
    const std::vector<float> out = streamed(stream, both, 2 * kPiece);
    timbre_stream_close(stream);

    TimbreStream* mono = timbre_stream_open(context_, embedding_, nullptr);
    const std::vector<float> expected = streamed(mono, std::vector<float>(speech_.begin(), speech_.begin() + 24000), kPiece);
    timbre_stream_close(mono);
    EXPECT_EQ(out, expected);
}

// The content features and the output of the stream at the default spans
// against offline conversion, for three left contexts. The figures go in the
// README's table; the default's are held within what was measured.
TEST_F(FreeVCStream, FidelityAgainstOfflineConversionByContext) {
    const torch::Tensor input = tensor_of(speech_);
    const std::vector<float> expected = offline(speech_);
    // Turned from frames by features into 1 x features x frames, the layout of the blocks joined
    // below.
    const torch::Tensor offline_features =
        wavlm::extract_features(*context_->wavlm, input).t().unsqueeze(0);
    // A view without a copy; the array is static and so outlives the streams.
    const torch::Tensor speaker = torch::from_blob(embedding_, {256}, torch::kFloat);
    for (const int32_t context_ms : {200, 800, 2000}) {
        TimbreStreamOptions settings = options(200, context_ms, 60, 40);
        Stream stream(*context_, speaker, checked_stream_settings(settings));
        std::vector<torch::Tensor> features;
        // Set before the first push, or the first blocks' features would be missed. The clone
        // keeps the values whatever becomes of the block's memory after the call.
        stream.on_block_features = [&](const torch::Tensor& block) { features.push_back(block.clone()); };
        std::vector<float> out;
        for (size_t at = 0; at < speech_.size(); at += kPiece) {
            const std::vector<float> part =
                stream.push(speech_.data() + at, static_cast<int64_t>(std::min(kPiece, speech_.size() - at)));
            out.insert(out.end(), part.begin(), part.end());
        }
        // The remaining blocks come out here, with their features, so this has to run before the
        // features are joined; otherwise there would be fewer frames than offline.
        const std::vector<float> rest = stream.finish();
        out.insert(out.end(), rest.begin(), rest.end());
        // Blocks follow one another along the frame axis, dimension 2.
        const double feature_error = relative_l2(torch::cat(features, 2), offline_features);
        const double output_error = relative_l2(tensor_of(out), tensor_of(expected));
        std::printf("context %d ms: features %.4f, output %.4f (relative L2 against offline)\n", context_ms,
                    feature_error, output_error);
        // Only the default context has bounds; the figures for 200 and 2000 ms are just printed.
        if (context_ms == 800) {
            EXPECT_LT(feature_error, kDefaultFeatureBound);
            EXPECT_LT(output_error, kDefaultOutputBound);
        }
    }
}

} // namespace
} // namespace timbre::freevc
