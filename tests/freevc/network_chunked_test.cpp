// The network stage in overlapping time pieces against the whole-utterance
// computation of the full-size modules, and the in-place steps of the
// forwards against their inputs.
#include "freevc/chunked_synthesis.h"

#include "service_support.h"
#include "support/test_support.h"

#include <ATen/Parallel.h>
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <cstdint>
#include <limits>

namespace timbre::freevc {
namespace {

using timbre::test::relative_l2;
using timbre::test::tensors_identical;

constexpr double kTolerance = 1e-5;

torch::Tensor speaker(uint64_t seed) {
    torch::manual_seed(seed);
    return torch::nn::functional::normalize(torch::rand({1, 256, 1}),
                                            torch::nn::functional::NormalizeFuncOptions().dim(1));
}

torch::Tensor latent_frames(int64_t frames, uint64_t seed) {
    torch::manual_seed(seed);
    return torch::randn({1, 192, frames});
}

// Small pieces with the real contexts, so that every piece boundary lies
// inside the signal and several pieces meet both ends.
ChunkSizes small_pieces(int64_t frames) {
    ChunkSizes sizes;
    sizes.content_frames = frames;
    sizes.flow_frames = frames;
    sizes.decoder_frames = frames;
    return sizes;
}

class ChunkedContent : public ::testing::TestWithParam<int64_t> {};

TEST_P(ChunkedContent, EqualsTheWholeUtterance) {
    FreeVCModel network = test::shared_network();
    torch::NoGradGuard no_gradients;
    torch::manual_seed(5);
    const torch::Tensor features = torch::randn({1, 1024, 230});
    const auto whole = network->enc_p->forward(features);
    const auto pieces = encode_content(*network->enc_p, features, small_pieces(GetParam()));
    ASSERT_EQ(pieces.first.sizes(), whole.first.sizes());
    ASSERT_EQ(pieces.second.sizes(), whole.second.sizes());
    EXPECT_LE(relative_l2(pieces.first, whole.first), kTolerance);
    EXPECT_LE(relative_l2(pieces.second, whole.second), kTolerance);
}

TEST_P(ChunkedContent, FlowEqualsTheWholeUtterance) {
    FreeVCModel network = test::shared_network();
    torch::NoGradGuard no_gradients;
    const torch::Tensor mean = latent_frames(230, 6);
    const torch::Tensor g = speaker(7);
    const torch::Tensor whole = network->flow->forward(mean, g, /*reverse=*/true);
    const torch::Tensor pieces = reverse_flow(*network->flow, mean, g, small_pieces(GetParam()));
    ASSERT_EQ(pieces.sizes(), whole.sizes());
    EXPECT_LE(relative_l2(pieces, whole), kTolerance);
}

// Pieces far shorter than the context, and a ragged last piece.
INSTANTIATE_TEST_SUITE_P(PieceFrames, ChunkedContent, ::testing::Values(int64_t{5}, int64_t{17}, int64_t{100}));

class ChunkedDecoder : public ::testing::TestWithParam<int64_t> {};

TEST_P(ChunkedDecoder, EqualsTheWholeUtterance) {
    FreeVCModel network = test::shared_network();
    torch::NoGradGuard no_gradients;
    const torch::Tensor latent = latent_frames(50, 8);
    const torch::Tensor g = speaker(9);
    const torch::Tensor whole = network->dec->forward(latent, g);
    const torch::Tensor pieces = decode(*network->dec, latent, g, small_pieces(GetParam()));
    ASSERT_EQ(pieces.sizes(), whole.sizes());
    EXPECT_LE(relative_l2(pieces, whole), kTolerance);
}

// Pieces shorter than the context, and a ragged last piece.
INSTANTIATE_TEST_SUITE_P(PieceFrames, ChunkedDecoder, ::testing::Values(int64_t{7}, int64_t{20}));

// Tiles that split every stage but the first, ragged ones, the one-thread
// tile and the default (0: by the thread count), against the generator with
// every stage whole.
TEST(TiledResidualBlocks, EqualTheWholeStages) {
    FreeVCModel network = test::shared_network();
    torch::NoGradGuard no_gradients;
    const torch::Tensor latent = latent_frames(50, 17);
    const DecoderWeights weights = network->dec->weights(speaker(18));
    const torch::Tensor whole = network->dec->run(latent, weights, /*residual_tile=*/std::numeric_limits<int64_t>::max());
    for (const int64_t tile : {int64_t{1000}, int64_t{4999}, kResidualTileSamplesPerThread, int64_t{0}}) {
        ChunkSizes sizes = small_pieces(50);
        sizes.residual_tile = tile;
        EXPECT_LE(relative_l2(network->dec->run(latent, weights, tile), whole), kTolerance) << tile;
        EXPECT_LE(relative_l2(decode(*network->dec, latent, speaker(18), sizes), whole), kTolerance) << tile;
    }
}

TEST(TiledResidualBlocks, TilesGrowWithTheThreadCount) {
    const int threads_before = at::get_num_threads();
    for (const int threads : {1, 3}) {
        at::set_num_threads(threads);
        EXPECT_EQ(residual_tile_samples(), threads * kResidualTileSamplesPerThread) << threads << " threads";
    }
    at::set_num_threads(threads_before);
}

// The comparison is sharp enough to see a context below the receptive field.
TEST(ChunkedNetwork, ContextBelowTheReceptiveFieldIsVisible) {
    FreeVCModel network = test::shared_network();
    torch::NoGradGuard no_gradients;
    ChunkSizes narrow = small_pieces(20);
    narrow.content_context = 4;
    narrow.flow_context = 4;
    narrow.decoder_context = 2;
    torch::manual_seed(10);
    const torch::Tensor features = torch::randn({1, 1024, 60});
    EXPECT_GT(relative_l2(encode_content(*network->enc_p, features, narrow).first,
                          network->enc_p->forward(features).first),
              1e-3);
    const torch::Tensor mean = latent_frames(60, 11);
    const torch::Tensor g = speaker(12);
    EXPECT_GT(relative_l2(reverse_flow(*network->flow, mean, g, narrow), network->flow->forward(mean, g, true)), 1e-3);
    EXPECT_GT(relative_l2(decode(*network->dec, mean, g, narrow), network->dec->forward(mean, g)), 1e-3);
}

// A signal that fits one piece is computed whole, by the same steps as forward.
TEST(ChunkedNetwork, OnePieceIsTheForwardBitForBit) {
    FreeVCModel network = test::shared_network();
    torch::NoGradGuard no_gradients;
    torch::manual_seed(13);
    const torch::Tensor features = torch::randn({1, 1024, 30});
    const torch::Tensor g = speaker(14);
    const auto prior = encode_content(*network->enc_p, features);
    EXPECT_TRUE(tensors_identical(prior.first, network->enc_p->forward(features).first));
    const torch::Tensor latent = reverse_flow(*network->flow, prior.first, g);
    EXPECT_TRUE(tensors_identical(latent, network->flow->forward(prior.first, g, true)));
    EXPECT_TRUE(tensors_identical(decode(*network->dec, latent, g), network->dec->forward(latent, g)));
}

// The forwards work in place on their own tensors only.
TEST(InPlaceSteps, ForwardsLeaveTheirInputsUnchanged) {
    FreeVCModel network = test::shared_network();
    torch::NoGradGuard no_gradients;
    const torch::Tensor latent = latent_frames(9, 15);
    const torch::Tensor kept = latent.clone();
    const torch::Tensor g = speaker(16);
    const torch::Tensor kept_g = g.clone();

    auto& coupling = *network->flow->flows->ptr(0)->as<ResidualCouplingLayerImpl>();
    const torch::Tensor hidden = torch::randn({1, 192, 9});
    const torch::Tensor kept_hidden = hidden.clone();
    coupling.enc->forward(hidden, g);
    EXPECT_TRUE(tensors_identical(hidden, kept_hidden));
    network->enc_p->enc->forward(hidden, torch::Tensor());
    EXPECT_TRUE(tensors_identical(hidden, kept_hidden));

    network->flow->forward(latent, g, true);
    network->flow->forward(latent, g, false);
    auto& block = *network->dec->resblocks->ptr(9)->as<ResBlockImpl>();
    const torch::Tensor narrow = torch::randn({1, 32, 50});
    const torch::Tensor kept_narrow = narrow.clone();
    const torch::Tensor block_output = block.forward(narrow);
    EXPECT_TRUE(tensors_identical(narrow, kept_narrow));
    EXPECT_FALSE(block_output.is_same(narrow));
    network->dec->forward(latent, g);
    EXPECT_TRUE(tensors_identical(latent, kept));
    EXPECT_TRUE(tensors_identical(g, kept_g));
}

// The pieces' output agrees with the straightforward path of the same
// modules: enc_p, flow in reverse, generator.
TEST(ChunkedNetwork, WholeNetworkStageOverPieces) {
    FreeVCModel network = test::shared_network();
    torch::NoGradGuard no_gradients;
    torch::manual_seed(17);
    const torch::Tensor features = torch::randn({1, 1024, 64});
    const torch::Tensor g = speaker(18);
    const torch::Tensor whole =
        network->dec->forward(network->flow->forward(network->enc_p->forward(features).first, g, true), g);
    const ChunkSizes sizes = small_pieces(24);
    const torch::Tensor pieces = decode(
        *network->dec, reverse_flow(*network->flow, encode_content(*network->enc_p, features, sizes).first, g, sizes),
        g, sizes);
    EXPECT_LE(relative_l2(pieces, whole), kTolerance);
    // Not a saturated output, where any difference would hide.
    EXPECT_LT(whole.abs().max().item<float>(), 0.999f);
}

} // namespace
} // namespace timbre::freevc
