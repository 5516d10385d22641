// bfloat16 products in the voice converter: each convolution form against its
// float computation, and the full-size network (seeded test parameters)
// through the content encoder, the reverse flow and the generator, whole and
// in pieces.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>
#include <torch/torch.h>

#include "freevc/chunked_synthesis.h"
#include "freevc_network/freevc_model.h"
#include "kernels/product_type.h"
#include "kernels/residual_step.h"
#include "kernels/tap_convolution.h"
#include "model_tools/test_models.h"
#include "support/test_support.h"

namespace timbre::freevc {
namespace {

using timbre::test::relative_l2;

// One bfloat16 rounding of each product's result and input is some 4e-3 relative.
constexpr double kProductTolerance = 1e-2;
// Five times the bound of one product, because the roundings of many products in a row add up
// through encoder, flow and generator. It applies against the float network; pieces and whole in
// bfloat16 are held to kProductTolerance.
constexpr double kNetworkTolerance = 5e-2;
// The same products summed in another order: a bfloat16 rounding flips here and there.
constexpr double kSummationOrderTolerance = 1e-4;

// Dividing by the root of fan_in gives each output a variance near one for unit normal input, so
// relative errors compare across cases. For 32 input channels and kernel 11, fan_in is 352 and the
// weights have a deviation of about 0.053.
torch::Tensor scaled_kernel(std::vector<int64_t> shape, int64_t fan_in) {
    return torch::randn(shape) / std::sqrt(static_cast<double>(fan_in));
}

// No padding field: SameLengthConvolution takes only the kernel, the bias and the dilation.
struct SameLengthCase {
    int64_t in, out, kernel, dilation;
};

// Both objects hold the same kernel values and differ only in the kernel's type, which alone
// selects the bfloat16 route. The result must still come back as float.
TEST(Bfloat16Convolutions, SameLengthFollowsTheFloatOneAsOneConvolution) {
    const std::vector<SameLengthCase> cases = {{32, 32, 11, 5}, {32, 1, 7, 1}, {256, 256, 3, 1}, {192, 384, 5, 2}};
    torch::NoGradGuard no_grad;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.in << " -> " << c.out << " kernel " << c.kernel);
        // Reseeding per case keeps its data independent of the cases that ran before it.
        torch::manual_seed(c.in + c.out);
        const torch::Tensor kernel = scaled_kernel({c.out, c.in, c.kernel}, c.in * c.kernel);
        const torch::Tensor bias = torch::randn({c.out}) * 0.1;
        const torch::Tensor x = torch::randn({1, c.in, 300});
        const timbre::kernels::SameLengthConvolution reference(kernel, bias, c.dilation);
        const timbre::kernels::SameLengthConvolution product(kernel.to(torch::kBFloat16), bias, c.dilation);
        EXPECT_EQ(product.method(), timbre::kernels::ConvolutionMethod::framework);
        const torch::Tensor expected = reference(x);
        // Contiguous input, and the time-major layout the products hand on.
        for (const torch::Tensor& input : {x, x.transpose(1, 2).contiguous().transpose(1, 2)}) {
            // Both inputs have equal values and the shape {1, in, 300}, so one expected tensor
            // serves both. Only the strides differ: for 32 channels {9600, 300, 1} against {9600,
            // 1, 32}.
            const torch::Tensor y = product(input);
            ASSERT_EQ(y.scalar_type(), torch::kFloat);
            ASSERT_EQ(y.sizes(), expected.sizes());
            EXPECT_LE(relative_l2(y, expected), kProductTolerance);
        }
    }
}

// The product has length + 2 * padding - dilation * (kernel - 1) samples. The first case gives
// 1000 + 50 - 50 = 1000, the last, without padding, 401 - 8 = 393.
struct WindowCase {
    int64_t in, out, kernel, dilation, padding, length, window;
};

TEST(Bfloat16Convolutions, WindowsGiveTheWholeSignalsProduct) {
    // Lengths that no window count divides, windows shorter than the
    // kernel's reach, one window, no padding; float input and the
    // time-major bfloat16 one that the products hand on.
    const std::vector<WindowCase> cases = {{32, 32, 11, 5, 25, 1000, 96},
                                           {64, 64, 3, 1, 1, 777, 256},
                                           {16, 8, 7, 3, 9, 500, 7},
                                           {32, 32, 3, 1, 1, 300, 512},
                                           {24, 40, 5, 2, 0, 401, 64}};
    torch::NoGradGuard no_grad;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.in << " -> " << c.out << " kernel " << c.kernel << " dilation "
                                          << c.dilation << " length " << c.length << " window " << c.window);
        torch::manual_seed(c.length);
        // The kernel is rounded once, before both calls, while the bias stays float. Whole and
        // windowed products thus share every operand, and what is left to differ is the order of
        // summation.
        const torch::Tensor kernel = scaled_kernel({c.out, c.in, c.kernel}, c.in * c.kernel).to(torch::kBFloat16);
        const torch::Tensor bias = torch::randn({c.out}) * 0.1;
        const torch::Tensor x = torch::randn({1, c.in, c.length});
        const torch::Tensor expected = timbre::kernels::bfloat16_product(x, kernel, bias, c.padding, c.dilation);
        // The expected product was made from the float x, the second input is already rounded. The
        // tight bound therefore also requires that float input is rounded to bfloat16 on the way
        // in, since an unrounded one would differ by about 1e-3.
        for (const torch::Tensor& input : {x, x.to(torch::kBFloat16).transpose(1, 2).contiguous().transpose(1, 2)}) {
            const torch::Tensor y = timbre::kernels::bfloat16_product_in_windows(input, kernel, bias, c.padding, c.dilation, c.window);
            ASSERT_EQ(y.sizes(), expected.sizes());
            // Dense memory with a channel stride of 1 is the time-major layout: the channels of
            // one frame lie side by side, with no gaps where windows meet. The next product can
            // take such a result without a copy into another layout.
            EXPECT_TRUE(y.is_non_overlapping_and_dense());
            EXPECT_EQ(y.stride(1), 1);
            // Widening bfloat16 to float is exact, so the norm is computed without further
            // rounding of the values compared.
            EXPECT_LE(relative_l2(y.to(torch::kFloat), expected.to(torch::kFloat)), kSummationOrderTolerance);
        }
    }
}

// The comparisons are exact, with no tolerance: the one-pass kernels have to reproduce the
// operators' rounding bit for bit, whichever layout or length they get.
TEST(Bfloat16ResidualSteps, OnePassStepsEqualTheFrameworksOperators) {
    // Lengths around the 16-value vectors and past one task's share; the
    // time-major layout the products hand on, the contiguous one, and a
    // step in the other layout than the residual (the operators' route).
    constexpr double kSlope = 0.1;
    torch::NoGradGuard no_grad;
    // With three channels the tensors hold 3, 45, 48, 51 and 27003 values. Lengths 15 and 17 leave
    // a remainder after full vectors of 16 both along one channel and over the whole memory (45 =
    // 2 * 16 + 13, 51 = 3 * 16 + 3).
    for (const int64_t length : {1, 15, 16, 17, 9001}) {
        for (const bool time_major : {true, false}) {
            for (const bool mixed_layouts : {false, true}) {
                SCOPED_TRACE(::testing::Message() << "length " << length << (time_major ? " time-major" : " contiguous")
                                                  << (mixed_layouts ? ", mixed layouts" : ""));
                torch::manual_seed(length);
                torch::Tensor x = torch::randn({1, 3, length}) * 4;
                torch::Tensor step = (torch::randn({1, 3, length}) * 4).to(torch::kBFloat16);
                if (time_major) {
                    // Values and shape stay as they were, only the strides change. At length 1 the
                    // two layouts coincide, so mixed layouts become distinct from length 15 on.
                    x = x.transpose(1, 2).contiguous().transpose(1, 2);
                    step = mixed_layouts ? step : step.transpose(1, 2).contiguous().transpose(1, 2);
                } else if (mixed_layouts) {
                    step = step.transpose(1, 2).contiguous().transpose(1, 2);
                }
                const torch::Tensor activated = timbre::kernels::leaky_relu_as_bfloat16(x, kSlope);
                // The activation keeps the layout of its input, so a time-major signal stays
                // time-major for the product that follows. torch::equal compares values only and
                // would not notice a change of strides.
                EXPECT_EQ(activated.strides(), x.strides());
                EXPECT_TRUE(torch::equal(activated, timbre::kernels::leaky_relu_as_bfloat16_by_operators(x, kSlope)));

                // The first flag lets the sum overwrite the residual, the second asks for the
                // activated sum as well. With false and true, x stays intact for the calls below.
                const timbre::kernels::ResidualSum expected = timbre::kernels::add_residual_by_operators(x, step, false, true, kSlope);
                const timbre::kernels::ResidualSum apart = timbre::kernels::add_residual(x, step, false, true, kSlope);
                EXPECT_TRUE(torch::equal(apart.sum, expected.sum));
                EXPECT_TRUE(torch::equal(apart.activated, expected.activated));

                // The in-place step overwrites its first argument, so it gets a copy. clone()
                // keeps the strides of a dense tensor, and the layout combination under test is
                // preserved.
                const torch::Tensor residual = x.clone();
                const timbre::kernels::ResidualSum in_place = timbre::kernels::add_residual(residual, step, true, false, kSlope);
                // is_same asks for the same tensor object, which is stricter than equal values:
                // the sum must be the residual itself.
                EXPECT_TRUE(in_place.sum.is_same(residual));
                EXPECT_TRUE(torch::equal(residual, expected.sum));
                EXPECT_FALSE(in_place.activated.defined());
            }
        }
    }
}

struct TransposedCase {
    int64_t in, out, kernel, stride;
};

TEST(Bfloat16Convolutions, UpsamplingFollowsTheFloatOneByPhases) {
    // The generator's four stages.
    const std::vector<TransposedCase> cases = {{512, 256, 16, 10}, {256, 128, 16, 6}, {128, 64, 4, 4}, {64, 32, 4, 2}};
    torch::NoGradGuard no_grad;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.in << " -> " << c.out << " stride " << c.stride);
        torch::manual_seed(c.in);
        // An output sample meets kernel / stride taps per input channel on average, hence the
        // smaller fan-in. The first stage has 512 * 16 / 10 = 819 in integer division.
        const torch::Tensor kernel = scaled_kernel({c.in, c.out, c.kernel}, c.in * c.kernel / c.stride);
        const torch::Tensor bias = torch::randn({c.out}) * 0.1;
        const torch::Tensor x = torch::randn({1, c.in, 41});
        // This padding makes the output exactly stride times as long as the input. For the first
        // stage it is 3, and (41 - 1) * 10 - 2 * 3 + 16 = 410 samples.
        const int64_t padding = (c.kernel - c.stride) / 2;
        // The method is named for the reference, while the product leaves the choice to the
        // constructor; the check below pins that a bfloat16 kernel selects the phases.
        const timbre::kernels::TransposedConvolution reference(kernel, bias, c.stride, padding, timbre::kernels::ConvolutionMethod::framework);
        const timbre::kernels::TransposedConvolution product(kernel.to(torch::kBFloat16), bias, c.stride, padding);
        EXPECT_EQ(product.method(), timbre::kernels::ConvolutionMethod::phases);
        const torch::Tensor expected = reference(x);
        const torch::Tensor y = product(x);
        ASSERT_EQ(y.scalar_type(), torch::kFloat);
        ASSERT_EQ(y.sizes(), expected.sizes());
        EXPECT_LE(relative_l2(y, expected), kProductTolerance);
    }
}

// Parameters are filled from one fixed seed before the optional conversion, so the float and the
// bfloat16 network start from identical values and differ only in the type of their products.
FreeVCModel seeded_network(bool bfloat16) {
    FreeVCModel network;
    network->eval();
    model_tools::fill_test_parameters(*network, 21);
    if (bfloat16) {
        use_bfloat16_products(*network);
    }
    return network;
}

TEST(Bfloat16Network, ConvertsTheConvolutionsAndKeepsTheSpeakerEncoderFloat) {
    const FreeVCModel network = seeded_network(true);
    EXPECT_EQ(network->enc_p->pre->weight.scalar_type(), torch::kBFloat16);
    EXPECT_EQ(network->enc_p->pre->bias.scalar_type(), torch::kFloat);
    EXPECT_EQ(network->dec->conv_post->weight.scalar_type(), torch::kBFloat16);
    // A weight-normalised convolution keeps its stored parameters in float; only the kernel
    // derived from them is bfloat16. A plain convolution such as pre has its weight itself
    // converted.
    const auto& first_layer = *network->enc_p->enc->in_layers->ptr(0)->as<WNConv1dImpl>();
    EXPECT_EQ(first_layer.kernel().scalar_type(), torch::kBFloat16);
    EXPECT_EQ(first_layer.weight_v.scalar_type(), torch::kFloat);
    for (const auto& parameter : network->enc_spk_ex->parameters()) {
        EXPECT_EQ(parameter.scalar_type(), torch::kFloat);
    }
}

TEST(Bfloat16Network, SynthesisFollowsTheFloatNetworkWholeAndInPieces) {
    const FreeVCModel reference = seeded_network(false);
    const FreeVCModel network = seeded_network(true);
    torch::NoGradGuard no_grad;
    torch::manual_seed(22);
    const torch::Tensor features = torch::randn({1, 1024, 60});
    const torch::Tensor speaker = torch::nn::functional::normalize(
        torch::rand({1, 256, 1}), torch::nn::functional::NormalizeFuncOptions().dim(1));
    // Each stage takes the output of the same run's previous stage, so deviations carry through to
    // the waveform. The prior mean goes into the flow without sampled noise, which keeps the runs
    // comparable.
    auto synthesis = [&](const FreeVCModel& model, const ChunkSizes& sizes) {
        const auto statistics = encode_content(*model->enc_p, features, sizes);
        const torch::Tensor latent = reverse_flow(*model->flow, statistics.first, speaker, sizes);
        return std::vector<torch::Tensor>{statistics.first, latent, decode(*model->dec, latent, speaker, sizes)};
    };
    // Sixty frames split into pieces of 25, 25 and 10, so the last one is ragged. The contexts
    // keep their defaults.
    ChunkSizes pieces;
    pieces.content_frames = 25;
    pieces.flow_frames = 25;
    pieces.decoder_frames = 25;
    pieces.residual_tile = 4096;
    const std::vector<torch::Tensor> expected = synthesis(reference, ChunkSizes{});
    const std::vector<torch::Tensor> whole = synthesis(network, ChunkSizes{});
    const std::vector<torch::Tensor> in_pieces = synthesis(network, pieces);
    const char* stages[] = {"prior mean", "latent", "waveform"};
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(stages[i]);
        ASSERT_EQ(whole[i].scalar_type(), torch::kFloat);
        ASSERT_EQ(whole[i].sizes(), expected[i].sizes());
        ASSERT_EQ(in_pieces[i].sizes(), expected[i].sizes());
        EXPECT_LE(relative_l2(whole[i], expected[i]), kNetworkTolerance);
        EXPECT_LE(relative_l2(in_pieces[i], expected[i]), kNetworkTolerance);
        // Both runs use the same rounded kernels, so cutting into pieces may cost far less than
        // the change from float does.
        EXPECT_LE(relative_l2(in_pieces[i], whole[i]), kProductTolerance);
    }
}

} // namespace
} // namespace timbre::freevc
