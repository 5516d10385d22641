// The streaming resampler against the one-shot one: the same samples however
// the input is cut into pieces.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>
#include <torch/torch.h>

#include "audio_io/resampler.h"
#include "audio_io/stream_resampler.h"
#include "base/status.h"
#include "support/test_support.h"

namespace timbre::audio_io {
namespace {

// Resamples the same noise twice, in pieces through StreamResampler and whole through resample,
// and requires equal lengths and a relative L2 difference below 1e-5. Output gathers in one vector
// over the push calls, and finish has to come after the last of them before the length is
// compared.
TEST(StreamResampler, PiecesOfAnySizeGiveTheOneShotResult) {
    torch::manual_seed(7);
    const torch::Tensor input = torch::randn({48000}) * 0.1; // one second at the highest rate below
    struct Case {
        int32_t from, to;
        int64_t piece;
    };
    // The pieces range from a single sample to 100000, more than the whole input; one case keeps
    // the rate unchanged.
    for (const Case& c : {Case{44100, 16000, 882}, Case{44100, 16000, 1}, Case{8000, 16000, 1234},
                          Case{16000, 16000, 320}, Case{48000, 16000, 100000}}) {
        const torch::Tensor source = input.narrow(0, 0, c.from);
        const torch::Tensor expected = resample(source, 1, c.from, c.to);
        StreamResampler resampler(c.from, c.to);
        std::vector<float> out;
        const float* samples = source.data_ptr<float>();
        for (int64_t at = 0; at < source.numel(); at += c.piece) {
            // The last piece may be short: 8000 samples in pieces of 1234 end with one of 596.
            resampler.push(samples + at, std::min(c.piece, source.numel() - at), out);
        }
        resampler.finish(out);
        ASSERT_EQ(static_cast<int64_t>(out.size()), expected.numel()) << c.from << " -> " << c.to;
        EXPECT_LT(test::relative_l2(torch::tensor(out), expected), 1e-5) << c.from << " -> " << c.to << " in pieces of "
                                                                          << c.piece;
    }
}

TEST(StreamResampler, RatesOutOfBoundsAreRefused) {
    // One step below the lowest rate as the source, then one step above the highest as the target.
    EXPECT_THROW(StreamResampler(999, 16000), Error);
    EXPECT_THROW(StreamResampler(16000, 768001), Error);
}

} // namespace
} // namespace timbre::audio_io
