// Seeded test weights for the voice-conversion network.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <torch/torch.h>

#include "freevc/freevc_context.h"
#include "freevc_network/freevc_model.h"
#include "freevc_network/speaker_encoder.h"
#include "model_tools/checkpoint_packer.h"
#include "model_tools/test_models.h"
#include "support/test_support.h"
#include "timbre.h"

namespace timbre::freevc {
namespace {

using namespace timbre::model_tools;

// Two networks share seed 0 and a third gets seed 1. The parameter lists can be compared by index
// because all three are of one class and register their parameters in the same order.
TEST(TestModels, SameSeedSameWeightsOtherSeedOtherWeights) {
    FreeVCModelImpl first;
    FreeVCModelImpl again;
    FreeVCModelImpl other;
    fill_test_parameters(first, 0);
    fill_test_parameters(again, 0);
    fill_test_parameters(other, 1);
    const auto a = first.named_parameters(true);
    const auto b = again.named_parameters(true);
    const auto c = other.named_parameters(true);
    ASSERT_EQ(a.size(), 471u);
    int differing = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_TRUE(test::tensors_identical(a[i].value(), b[i].value())) << a[i].key();
        // Counts tensors that differ anywhere between the seeds. The total has to reach 471, so a
        // single parameter the filler skips or fills without regard to the seed fails the test.
        differing += torch::equal(a[i].value(), c[i].value()) ? 0 : 1;
    }
    // Only the constant-valued ones (none in this network) could agree across seeds.
    EXPECT_EQ(differing, 471);
}

TEST(TestModels, WeightNormMagnitudesKeepTheDirectionsScale) {
    FreeVCModelImpl network;
    fill_test_parameters(network, 3);
    const auto parameters = network.named_parameters(true);
    const torch::Tensor magnitude = parameters["dec.resblocks.4.convs1.1.weight_g"];
    const torch::Tensor direction = parameters["dec.resblocks.4.convs1.1.weight_v"];
    // The magnitude is the norm of the direction over dimensions 1 and 2, one value per output
    // channel. With g equal to the norm of v, the weight g * v / |v| is v itself, so the scale
    // chosen for v is the scale the convolution sees.
    EXPECT_LT(test::relative_l2(magnitude, direction.pow(2).sum({1, 2}, true).sqrt()), 1e-6);
    // Scaled by the fan-in: 128 channels x kernel 7.
    EXPECT_NEAR(direction.std().item<double>(), 1.0 / std::sqrt(128.0 * 7.0), 0.002);
}

TEST(TestModels, ForwardKeepsActivationsInARange) {
    FreeVCModelImpl network;
    network.eval();
    fill_test_parameters(network, 0);
    // A generator of its own with a fixed seed keeps the input equal from run to run, whatever
    // other tests draw from the global one.
    torch::Tensor content = torch::randn({1, 1024, 20}, torch::Generator(at::detail::createCPUGenerator(7)));
    TestModelCheck check;
    check_freevc_forward(network, content, 0, check);
    // Each content frame becomes 480 samples, so 20 frames give 9600.
    EXPECT_EQ(check.samples, 480 * 20);
    // The bounds are wide on purpose: they catch activations that die out or blow up on the way
    // through the network, not small changes in the weights.
    for (double spread : {check.prior_mean_std, check.latent_std}) {
        EXPECT_GT(spread, 0.1);
        EXPECT_LT(spread, 10.0);
    }
    EXPECT_GT(check.waveform_std, 0.01);
    EXPECT_LT(check.waveform_peak, 0.999); // the closing tanh is not saturated
}

TEST(TestModels, ManifestFillsTheWholeNetwork) {
    test::TempDir dir;
    FreeVCModelImpl network;
    fill_test_parameters(network, 0);
    const std::string path = dir.path("freevc-test.manifest");
    write_freevc_test_manifest(path, network);
    std::string log;
    FreeVCContext* context = nullptr;
    {
        test::StderrCapture capture;
        context = freevc_load(path.c_str(), nullptr, 0);
        log = capture.text();
    }
    ASSERT_NE(context, nullptr) << log;
    EXPECT_NE(log.find("[manifest] Loaded 471, skipped 0"), std::string::npos) << log;
    const auto loaded = context->model->named_parameters(true);
    const auto written = network.named_parameters(true);
    // Pairing by index relies on both networks having the same class and so the same parameter
    // order.
    for (size_t i = 0; i < written.size(); ++i) {
        EXPECT_TRUE(test::tensors_identical(loaded[i].value(), written[i].value())) << written[i].key();
    }
    freevc_unload(context);
}

// The generator checkpoint packs beside any speaker encoder into the test
// network with that speaker encoder.
TEST(TestModels, GeneratorCheckpointPacksBesideASpeakerEncoder) {
    test::TempDir dir;
    // The checkpoint is made from seed 4, and the network below is filled from the same seed to
    // know what it should contain.
    const std::string generator = make_generator_test_checkpoint(dir.root(), 4);
    EXPECT_EQ(generator, dir.path("freevc-generator-test.pth"));
    FreeVCModelImpl network;
    fill_test_parameters(network, 4);
    SpeakerEncoderImpl speaker_encoder;
    // Seed 9 differs from the generator's 4, so speaker tensors that came from the generator's
    // side would not match the expected values below.
    fill_test_parameters(speaker_encoder, 9);
    c10::Dict<std::string, at::Tensor> speaker_state;
    for (const auto& parameter : speaker_encoder.named_parameters(true)) {
        speaker_state.insert(parameter.key(), parameter.value().detach());
    }
    c10::impl::GenericDict speaker_checkpoint(c10::StringType::get(), c10::AnyType::get());
    speaker_checkpoint.insert("model_state", speaker_state);
    const std::vector<char> bytes = torch::pickle_save(speaker_checkpoint);
    test::write_bytes(dir.path("speaker.pt"), std::vector<uint8_t>(bytes.begin(), bytes.end()));

    const PackReport report =
        pack_freevc_checkpoints(generator, dir.path("speaker.pt"), dir.path("packed.manifest"));
    EXPECT_TRUE(report.complete());
    EXPECT_EQ(report.from_speaker_encoder, 14);
    // 471 - 14 = 457: the generator supplies everything but the speaker encoder's 14 tensors, and
    // none is counted twice.
    EXPECT_EQ(report.from_generator, 471 - 14);
    test::StderrCapture quiet;
    FreeVCContext* context = freevc_load(dir.path("packed.manifest").c_str(), nullptr, 0);
    ASSERT_NE(context, nullptr) << quiet.text();
    const auto loaded = context->model->named_parameters(true);
    const auto speaker = speaker_encoder.named_parameters(true);
    for (const auto& parameter : network.named_parameters(true)) {
        const std::string& name = parameter.key();
        const bool of_speaker = name.rfind("enc_spk_ex.", 0) == 0;
        // "enc_spk_ex." is 11 characters long. Cutting it off turns the network's name into the
        // one the separate speaker encoder uses.
        const torch::Tensor expected = of_speaker ? speaker[name.substr(11)] : parameter.value();
        EXPECT_TRUE(test::tensors_identical(loaded[name], expected)) << name;
    }
    freevc_unload(context);
}

} // namespace
} // namespace timbre::freevc
