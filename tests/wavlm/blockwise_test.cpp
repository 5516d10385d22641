// The tiled attention, the offset form of the position bias, the chunked
// waveform encoder and feed-forward block, and the fused q/k/v projection,
// each against the whole computation.
#include <string>
#include <vector>

#include "support/test_support.h"
#include "speech_encoder/attention.h"
#include "speech_encoder/encoder_layer.h"
#include "speech_encoder/feature_extractor.h"
#include "speech_encoder/position_bias.h"
#include "wavlm/reference_wavlm.h"

namespace {

using timbre::test::relative_l2;
using timbre::test::tensors_identical;
using timbre::wavlm::FeatureExtractor;
using timbre::wavlm::PositionBias;
using timbre::wavlm::WavLMAttention;
using timbre::wavlm::WavLMEncoderLayerImpl;
namespace reference = timbre::wavlm::reference;

// With 16 heads each head works on 64 / 16 = 4 values.
constexpr int64_t kEmbed = 64;
constexpr int64_t kHeads = 16;

// A layer with a random table, gate and grep_a, so every part of the bias counts.
WavLMAttention random_attention(uint64_t seed) {
    // The tests draw their inputs after this call from the same generator, so the seed fixes those
    // as well.
    torch::manual_seed(seed);
    WavLMAttention attention(kEmbed, kHeads, true);
    // The fills below write in place into parameters that require gradients, which the framework
    // refuses while gradients are recorded.
    torch::NoGradGuard no_grad;
    attention->relative_attention_bias->weight.normal_(0.0, 2.0);
    attention->grep_linear->weight.normal_(0.0, 1.0);
    attention->grep_a.uniform_(0.0, 2.0);
    return attention;
}

TEST(PositionBias, OffsetFormHoldsTheWholeBias) {
    auto attention = random_attention(51);
    for (int32_t frames : {1, 2, 7, 300}) {
        SCOPED_TRACE("frames " + std::to_string(frames));
        const torch::Tensor whole = attention->compute_bias(frames);
        const torch::Tensor offsets = attention->compute_bias_by_offset(frames);
        // Between T frames key - query runs from -(T - 1) to T - 1, which is 2T - 1 values per
        // head. Offset 0 sits at column T - 1: for 7 frames there are 13 columns and the middle
        // one is 6.
        ASSERT_EQ(offsets.sizes(), (std::vector<int64_t>{kHeads, 2 * frames - 1}));
        EXPECT_TRUE(tensors_identical(PositionBias::whole(whole).values(), whole[0]));
        // The 5 is only read back here; the comparisons below show that it leaves the stored
        // values as they were.
        const PositionBias by_offset = PositionBias::by_offset(offsets, 5);
        EXPECT_EQ(by_offset.constant_beyond(), 5);
        // Query frame i reads the T values from T - 1 - i: entry j is key frame j.
        for (int64_t query : {int64_t{0}, int64_t{frames / 3}, int64_t{frames - 1}}) {
            // For 7 frames and query 2 the slice starts at column 7 - 1 - 2 = 4, which is offset
            // -2 and so key 0, and ends at column 10, offset 4 and key 6. With a single frame the
            // three queries coincide.
            EXPECT_TRUE(tensors_identical(by_offset.values().narrow(1, frames - 1 - query, frames),
                                          whole[0].select(1, query)))
                << "query " << query;
        }
    }
}

TEST(PositionBias, BeyondOneBucketPerSideTheOffsetValuesAreConstant) {
    auto attention = random_attention(57);
    // The frame count must exceed the distance tested, or the two outer bands would be empty.
    const int64_t frames = 1200;
    const int64_t far = timbre::wavlm::WavLMAttentionImpl::kOneBucketBeyond;
    const torch::Tensor offsets = attention->compute_bias_by_offset(frames);
    // Column c holds offset c - (frames - 1), so the last of these frames - far columns is exactly
    // -far. The band after it mirrors this, starting at +far and ending at the last column.
    const torch::Tensor before = offsets.narrow(1, 0, frames - far);  // key - query <= -far
    const torch::Tensor after = offsets.narrow(1, frames - 1 + far, frames - far);  // key - query >= far
    EXPECT_TRUE(tensors_identical(before, offsets.narrow(1, 0, 1).expand_as(before)));
    EXPECT_TRUE(tensors_identical(after, offsets.narrow(1, 2 * frames - 2, 1).expand_as(after)));
    // Without this check a bias that is constant everywhere would pass. The table is random, so
    // two buckets agreeing in all heads is practically impossible.
    const torch::Tensor nearer = offsets.narrow(1, frames - 1 - 700, 1); // key - query = -700
    EXPECT_FALSE(tensors_identical(nearer, offsets.narrow(1, 0, 1))) << "the band must reach near it";
}

// A layer without a table yields an undefined tensor, and both ways of wrapping it must keep it
// undefined, so that callers can test the wrapper alone.
TEST(PositionBias, NoTableNoBias) {
    WavLMAttention attention(kEmbed, kHeads, false);
    EXPECT_FALSE(attention->compute_bias_by_offset(4).defined());
    EXPECT_FALSE(PositionBias::by_offset(attention->compute_bias_by_offset(4)).defined());
    EXPECT_FALSE(PositionBias::whole({}).defined());
}

// Tiles from one query per task to one task for everything.
const timbre::kernels::AttentionTiles kTiles[] = {{1, 64}, {3, 64}, {7, 100}, {1000, 1000}};

TEST(BlockwiseAttention, EveryBlockSizeMatchesTheWholeComputation) {
    auto attention = random_attention(52);
    torch::NoGradGuard no_grad;
    const torch::Tensor x = torch::randn({2, 37, kEmbed});
    const torch::Tensor bias = attention->compute_bias(37);
    const torch::Tensor expected = reference::gated_attention(*attention, x, bias);
    const torch::Tensor plain = reference::gated_attention(*attention, x, {});
    // If the bias hardly changed the output, the comparisons below could pass with the bias
    // dropped or misplaced.
    ASSERT_GT(relative_l2(plain, expected), 1e-2) << "the bias must matter in this case";
    const PositionBias offsets = PositionBias::by_offset(attention->compute_bias_by_offset(37));
    // 37 frames in tiles of 3 queries give twelve full tiles and one of a single query. Each key
    // size here is above 37, so in this test only the queries are split.
    for (const auto& tiles : kTiles) {
        SCOPED_TRACE("tiles " + std::to_string(tiles.queries) + " x " + std::to_string(tiles.keys));
        EXPECT_LT(relative_l2(attention->forward(x, PositionBias::whole(bias), tiles), expected), 1e-5);
        EXPECT_LT(relative_l2(attention->forward(x, offsets, tiles), expected), 1e-5);
        EXPECT_LT(relative_l2(attention->forward(x, PositionBias(), tiles), plain), 1e-5);
    }
}

TEST(FusedProjection, QueryKeyAndValueShareOneStorage) {
    WavLMAttention attention(kEmbed, kHeads, false);
    EXPECT_TRUE(attention->projections_fused());
    EXPECT_EQ(attention->q_proj->weight.sizes(), (std::vector<int64_t>{kEmbed, kEmbed}));
    EXPECT_EQ(attention->v_proj->bias.sizes(), (std::vector<int64_t>{kEmbed}));
    EXPECT_EQ(attention->k_proj->options.out_features(), kEmbed);
    // The framework's Module::to assigns the data of each parameter anew, so sharing one storage
    // has to survive it.
    attention->to(torch::kCPU);
    EXPECT_TRUE(attention->projections_fused());
    // The framework's default initialisation: uniform within 1 / sqrt(fan in).
    for (const torch::Tensor& p : {attention->q_proj->weight, attention->k_proj->bias, attention->v_proj->weight}) {
        // With 64 inputs the limit is 1 / 8 = 0.125. The lower bound of half that needs no seed:
        // the smallest tensor has 64 values, and the chance that none passes the half is 2^-64.
        EXPECT_LE(p.abs().max().item<float>(), 1.0f / std::sqrt(static_cast<float>(kEmbed)));
        EXPECT_GT(p.abs().max().item<float>(), 0.5f / std::sqrt(static_cast<float>(kEmbed)));
    }
}

TEST(FusedProjection, CopiesIntoTheParametersReachTheFusedProduct) {
    auto attention = random_attention(53);
    torch::NoGradGuard no_grad;
    const torch::Tensor x = torch::randn({1, 9, kEmbed});
    const torch::Tensor bias = attention->compute_bias(9);
    for (const char* name : {"q_proj.weight", "k_proj.bias", "v_proj.weight"}) {
        SCOPED_TRACE(name);
        torch::Tensor parameter = attention->named_parameters()[name];
        // The tensor from named_parameters shares memory with the layer, so copying in place, as a
        // checkpoint load does, changes the fused storage itself. A copy of the weights kept
        // elsewhere would now be stale and fail the comparison.
        parameter.data().copy_(torch::randn(parameter.sizes()));
        ASSERT_TRUE(attention->projections_fused());
        EXPECT_LT(relative_l2(attention->forward(x, bias), reference::gated_attention(*attention, x, bias)), 1e-5);
    }
}

TEST(FusedProjection, SeparateStoragesStillGiveTheSameResult) {
    auto attention = random_attention(54);
    torch::NoGradGuard no_grad;
    const torch::Tensor x = torch::randn({2, 8, kEmbed});
    const torch::Tensor bias = attention->compute_bias(8);
    const torch::Tensor fused = attention->forward(x, bias);
    // The clone has equal values in memory of its own, which breaks the fusion without changing
    // the mathematics, so the result may differ by float rounding only.
    attention->k_proj->weight.set_data(attention->k_proj->weight.clone());
    ASSERT_FALSE(attention->projections_fused());
    EXPECT_LT(relative_l2(attention->forward(x, bias), fused), 1e-6);
    EXPECT_LT(relative_l2(fused, reference::gated_attention(*attention, x, bias)), 1e-5);
}

TEST(EncoderLayerPieces, FeedForwardPiecesAndAttentionTilesMatchTheWholeLayer) {
    torch::manual_seed(55);
    torch::NoGradGuard no_grad;
    WavLMEncoderLayerImpl layer(kEmbed, 96, kHeads, true);
    layer.self_attn->grep_a.uniform_(0.0, 2.0);
    layer.self_attn->relative_attention_bias->weight.normal_(0.0, 2.0);
    const torch::Tensor x = torch::randn({2, 23, kEmbed});
    const torch::Tensor bias = layer.self_attn->compute_bias(23);
    const torch::Tensor expected = reference::encoder_layer(layer, x, bias);
    // A copy taken before the runs reveals a forward pass that adds its residuals into the
    // caller's tensor.
    const torch::Tensor kept = x.clone();
    // 23 frames are cut into single frames, into 5, 5, 5, 5 and 3, into exactly one piece, and
    // with a size far beyond the input.
    for (int64_t piece : {1, 5, 23, 1000}) {
        SCOPED_TRACE("piece " + std::to_string(piece));
        timbre::wavlm::BlockSizes sizes;
        sizes.feed_forward_frames = piece;
        sizes.attention = {piece, 64};
        const PositionBias offsets = PositionBias::by_offset(layer.self_attn->compute_bias_by_offset(23));
        EXPECT_LT(relative_l2(layer.forward(x, offsets, sizes), expected), 1e-5);
    }
    EXPECT_LT(relative_l2(layer.forward(x, bias), expected), 1e-5);
    EXPECT_TRUE(tensors_identical(x, kept)) << "the layer input is only read";
}

TEST(ChunkedWaveformEncoder, PiecesJoinIntoTheWholeSignalResult) {
    torch::manual_seed(56);
    torch::NoGradGuard no_grad;
    FeatureExtractor encoder;
    auto& first = encoder->conv_layers->at<timbre::wavlm::ConvFeatureLayerImpl>(0);
    first.norm->weight.normal_(1.0, 0.3);
    first.norm->bias.normal_(0.0, 0.3);
    struct Case {
        int64_t samples;
        int64_t chunk_frames;
    };
    // A frame needs 400 samples and each further one 320 more: 400 and 719 give one frame, 720
    // gives two. 16000 samples give 49 frames, so pieces of 48 leave a single frame over and
    // pieces of 49 fit exactly; 16123 give 50, or seven pieces of 7 and one of 1.
    const Case cases[] = {{400, 1}, {719, 1}, {720, 1}, {16000 + 123, 1}, {16000 + 123, 7}, {16000, 48}, {16000, 49},
                          {9000, 1000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.samples) + " samples in pieces of " + std::to_string(c.chunk_frames));
        const torch::Tensor samples = 0.1 * torch::randn({2, c.samples});
        const torch::Tensor expected = reference::waveform_encoder(*encoder, samples);
        const torch::Tensor chunked = encoder->forward(samples, c.chunk_frames);
        ASSERT_EQ(chunked.sizes(), expected.sizes());
        EXPECT_LT(relative_l2(chunked, expected), 1e-5);
        // The same signal with a channel axis, {batch, 1, samples}, must be accepted and give the
        // same features.
        EXPECT_LT(relative_l2(encoder->forward(samples.unsqueeze(1), c.chunk_frames), expected), 1e-5);
    }
    // One sample short of the first frame there is nothing to return, so the call must throw
    // instead of giving an empty tensor.
    EXPECT_THROW(encoder->forward(torch::randn({1, 399}), 1), c10::Error);
}

} // namespace
