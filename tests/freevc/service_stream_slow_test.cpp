// Streaming conversion through the full-size untrained networks: latency,
// agreement with offline conversion, joins and bad input.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <torch/torch.h>

#include "freevc/stream.h"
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

constexpr size_t kPiece = 320; // 20 ms at 16 kHz

class FreeVCStream : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        timbre_set_log_level(TIMBRE_LOG_WARNING);
        context_ = test::untrained_converter();
        speech_ = test::speech("The quick brown fox jumps over the lazy dog, and then it runs far away.");
        const std::vector<float> target = test::speech("She sells sea shells by the sea shore.");
        ASSERT_EQ(freevc_speaker_embedding(context_, target.data(), static_cast<int32_t>(target.size()), embedding_),
                  0)
            << timbre_last_error();
    }
    static void TearDownTestSuite() {
        freevc_unload(context_);
        timbre_set_log_level(TIMBRE_LOG_DEBUG);
    }

    static std::vector<float> offline(const std::vector<float>& input) {
        int32_t count = 0;
        float* out = freevc_convert_with_embedding(context_, input.data(), static_cast<int32_t>(input.size()),
                                                   embedding_, &count);
        EXPECT_NE(out, nullptr) << timbre_last_error();
        return out == nullptr ? std::vector<float>() : taken(out, count);
    }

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
    TimbreStream* defaults = timbre_stream_open(context_, embedding_, nullptr);
    ASSERT_NE(defaults, nullptr) << timbre_last_error();
    EXPECT_LE(timbre_stream_latency_ms(defaults), 300);
    timbre_stream_close(defaults);

    const std::vector<float> expected = offline(speech_);
    const TimbreStreamOptions fast = options(60, 400, 20, 20);
    TimbreStream* stream = timbre_stream_open(context_, embedding_, &fast);
    ASSERT_NE(stream, nullptr) << timbre_last_error();
    EXPECT_EQ(timbre_stream_latency_ms(stream), 100);
    const std::vector<float> out = streamed(stream, speech_, kPiece);
    timbre_stream_close(stream);
    ASSERT_EQ(out.size(), expected.size());
    EXPECT_LT(relative_l2(tensor_of(out), tensor_of(expected)), 1.0);
    EXPECT_TRUE(tensor_of(out).isfinite().all().item<bool>());
}

// With a context and a lookahead longer than the input, every block sees the
// whole signal: the stream is offline conversion in pieces.
TEST_F(FreeVCStream, ContextAndLookaheadOverTheWholeInputReproduceOfflineConversion) {
    const std::vector<float> input(speech_.begin(), speech_.begin() + 40000);
    const std::vector<float> expected = offline(input);
    for (const size_t piece : {kPiece, size_t{7777}}) {
        const TimbreStreamOptions whole = options(200, 4000, 4000, 40);
        TimbreStream* stream = timbre_stream_open(context_, embedding_, &whole);
        ASSERT_NE(stream, nullptr) << timbre_last_error();
        const std::vector<float> out = streamed(stream, input, piece);
        timbre_stream_close(stream);
        ASSERT_EQ(out.size(), expected.size()) << "pieces of " << piece;
        EXPECT_LT(relative_l2(tensor_of(out), tensor_of(expected)), 1e-5) << "pieces of " << piece;
    }
}

} // namespace
} // namespace timbre::freevc
