// The FreeVC checkpoint packer on checkpoints in the published layouts.
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <torch/serialize.h>
#include <torch/torch.h>

#include "model_tools/checkpoint_packer.h"
#include "freevc/freevc_context.h"
#include "freevc_network/freevc_key_map.h"
#include "freevc_network/freevc_model.h"
#include "support/test_support.h"
#include "timbre.h"
#include "timbre_manifest.h"

namespace timbre::freevc {
namespace {

using namespace timbre::model_tools;

using test::fixture_path;
using test::TempDir;

// Values of the fixture tensors (scripts/make_pack_fixtures.py): arange(n) / n + id.
torch::Tensor fixture_values(int id, std::vector<int64_t> shape, torch::ScalarType stored = torch::kFloat32) {
    // Computes the values a fixture tensor should hold, so a test can compare exactly instead of
    // within a tolerance. The count starts at 1, so an empty shape would give one value, as a
    // scalar has.
    int64_t count = 1;
    for (int64_t size : shape) {
        count *= size;
    }
    // For id 1 and shape {192} the values run 1, 1 + 1/192, 1 + 2/192 up to 1 + 191/192. Before
    // rounding each id owns the range from id to id + 1, so a tensor packed under the wrong name
    // shows up as wrong values and not only as a wrong shape.
    auto values = torch::arange(count, torch::kFloat64) / static_cast<double>(count) + id;
    // The detour through the stored type repeats the rounding the checkpoint caused: a float16
    // tensor has already lost bits when it is widened to float32 again. Without it the
    // half-precision layout could not be compared for identity.
    return values.reshape(shape).to(stored).to(torch::kFloat32);
}

// One parameter the packer is expected to keep: its name in the manifest, after any renaming, the
// id that selects its values and the shape the network wants.
struct KeptTensor {
    const char* manifest_name;
    int id;
    std::vector<int64_t> shape;
};

// Ten tensors: seven come from the generator and the three under "enc_spk_ex." from the speaker
// encoder, which are the 7 and 3 the layout test expects in the report. A tensor added to the
// fixtures has to be added here and to those two numbers.
const std::vector<KeptTensor> kKeptFromFixtures = {
    {"enc_p.pre.bias", 1, {192}},
    {"enc_p.enc.in_layers.0.weight_g", 2, {384, 1, 1}},
    {"flow.flows.2.post.bias", 3, {96}},
    {"flow.flows.2.enc.cond_layer.bias", 4, {1536}},
    {"dec.ups.3.weight_g", 5, {64, 1, 1}},
    {"dec.ups.3.weight_v", 6, {64, 32, 4}},
    {"dec.ups.3.bias", 7, {32}},
    {"enc_spk_ex.lstm.bias_ih_l0", 21, {1024}},
    {"enc_spk_ex.lstm.bias_hh_l0", 22, {1024}},
    {"enc_spk_ex.linear.bias", 23, {256}},
};

// Makes comparisons independent of the report's order. Duplicates vanish too, which is why the
// test also checks the size of the dropped list itself.
std::set<std::string> as_set(const std::vector<std::string>& names) { return {names.begin(), names.end()}; }

struct LayoutCase {
    const char* generator;
    const char* speaker_encoder;
    // Keyed by manifest name, not by the name inside the checkpoint. A name not listed counts as
    // float32.
    std::map<std::string, torch::ScalarType> stored_types; // tensors not saved as float32
    bool has_mismatch;
};

class PackLayouts : public ::testing::TestWithParam<LayoutCase> {};

// Packs each layout, checks how the report sorts the names, then reads the manifest back and
// compares every kept tensor. The fixtures fill 10 of the 471 parameters, so the manifest has to
// be requested with write_incomplete, or there would be no file to read back.
TEST_P(PackLayouts, KeepsRenamesAndConvertsWhatTheNetworkNeeds) {
    const LayoutCase& layout = GetParam();
    TempDir dir;
    const std::string output = dir.path("packed.manifest");
    const PackReport report = pack_freevc_checkpoints(fixture_path(std::string("freevc/") + layout.generator),
                                                      fixture_path(std::string("freevc/") + layout.speaker_encoder),
                                                      output, /*write_incomplete=*/true);

    std::set<std::string> expected_kept;
    for (const auto& kept : kKeptFromFixtures) {
        expected_kept.insert(kept.manifest_name);
    }
    EXPECT_EQ(report.expected, 471);
    EXPECT_EQ(as_set(report.kept), expected_kept);
    EXPECT_EQ(report.from_generator, 7);
    EXPECT_EQ(report.from_speaker_encoder, 3);
    const std::set<std::string> dropped = as_set(report.dropped);
    for (const char* name : {"enc_q.pre.bias", "enc_q.proj.bias", "emb_g.weight", "similarity_weight",
                             "similarity_bias"}) {
        EXPECT_EQ(dropped.count(name), 1u) << name;
    }
    // The five names looked up above plus a total of 5 prove that nothing else was dropped.
    EXPECT_EQ(report.dropped.size(), 5u);
    if (layout.has_mismatch) {
        ASSERT_EQ(report.mismatched.size(), 1u);
        EXPECT_EQ(report.mismatched[0].name, "dec.conv_post.weight");
        EXPECT_EQ(report.mismatched[0].expected, "[1, 32, 7]");
        EXPECT_EQ(report.mismatched[0].found, "[1, 32, 5]");
    } else {
        EXPECT_TRUE(report.mismatched.empty());
    }
    // Each expected parameter is either kept, mismatched or missing, and in one group only. With
    // the mismatch this gives 471 - 10 - 1 = 460 missing names, without it 461.
    EXPECT_EQ(report.missing.size(), 471u - report.kept.size() - report.mismatched.size());
    EXPECT_EQ(as_set(report.missing).count("enc_p.pre.weight"), 1u);
    EXPECT_FALSE(report.complete());
    ASSERT_TRUE(report.written);

    ManifestData* manifest = manifest_load(output);
    ASSERT_NE(manifest, nullptr);
    // A mismatched tensor must not reach the manifest: the entry count equals the kept tensors
    // alone, also in the layout that has a mismatch.
    EXPECT_EQ(manifest->entries.size(), kKeptFromFixtures.size());
    for (const auto& kept : kKeptFromFixtures) {
        auto stored = layout.stored_types.find(kept.manifest_name);
        // The type decides only which rounding to expect; the tensor read back is compared as
        // float32 in every layout.
        const torch::ScalarType type = stored == layout.stored_types.end() ? torch::kFloat32 : stored->second;
        const torch::Tensor tensor = manifest_get_tensor(manifest, kept.manifest_name);
        ASSERT_TRUE(tensor.defined()) << kept.manifest_name;
        EXPECT_TRUE(test::tensors_identical(tensor, fixture_values(kept.id, kept.shape, type))) << kept.manifest_name;
    }
    manifest_free(manifest);
}

// The half fixture stores two tensors as float16 and one as float64, under
// the names of the network's parameters they feed.
const std::map<std::string, torch::ScalarType> kHalfFixtureTypes = {
    {"enc_p.pre.bias", torch::kFloat16}, {"dec.ups.3.weight_v", torch::kFloat16}, {"flow.flows.2.post.bias", torch::kFloat64}};

// All four layouts must keep the same ten tensors. Only the first one carries the wrongly shaped
// "dec.conv_post.weight", so only there is a mismatch expected.
INSTANTIATE_TEST_SUITE_P(
    Layouts, PackLayouts,
    ::testing::Values(LayoutCase{"generator.pth", "speaker_encoder.pt", {}, true},
                      LayoutCase{"generator_bare.pth", "speaker_encoder_bare.pt", {}, false},
                      LayoutCase{"generator_half.pth", "speaker_encoder.pt", kHalfFixtureTypes, false},
                      LayoutCase{"generator_legacy.pth", "speaker_encoder_bare.pt", {}, false}));

// The fourth argument is left out here. The report is still filled in, with all ten kept tensors,
// so a caller can see what was found although no file appears.
TEST(Packer, WritesNothingWhenIncompleteUnlessAsked) {
    TempDir dir;
    const std::string output = dir.path("packed.manifest");
    const PackReport report = pack_freevc_checkpoints(fixture_path("freevc/generator.pth"),
                                                      fixture_path("freevc/speaker_encoder.pt"), output);
    EXPECT_FALSE(report.written);
    EXPECT_EQ(report.kept.size(), kKeptFromFixtures.size());
    EXPECT_FALSE(std::filesystem::exists(output));
}

TEST(Packer, RefusesFilesWithoutAStateDict) {
    TempDir dir;
    const std::string output = dir.path("packed.manifest");
    struct Case {
        std::string generator, speaker_encoder, expected_text;
    };
    // The expected text tells which side was refused. "speaker encoder" is spelled with a space,
    // so the file name "speaker_encoder.pt" in a message cannot satisfy it by accident.
    const std::vector<Case> cases = {
        {fixture_path("freevc/no_state_dict.pth"), fixture_path("freevc/speaker_encoder.pt"), "generator"},
        {fixture_path("freevc/generator.pth"), fixture_path("freevc/no_state_dict.pth"), "speaker encoder"},
        {dir.path("absent.pth"), fixture_path("freevc/speaker_encoder.pt"), "absent.pth"},
    };
    for (const auto& c : cases) {
        try {
            // Incomplete output is allowed in this call, so an absent manifest comes from the
            // refusal and not from the completeness rule. ADD_FAILURE does not end the test, and
            // the remaining cases still run.
            pack_freevc_checkpoints(c.generator, c.speaker_encoder, output, true);
            ADD_FAILURE() << "no error for " << c.generator << " + " << c.speaker_encoder;
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find(c.expected_text), std::string::npos) << error.what();
        }
        EXPECT_FALSE(std::filesystem::exists(output));
    }
}

TEST(Packer, StoresWeightNormParametrisationsUnderTheirOldNames) {
    // original0 becomes weight_g and original1 becomes weight_v, but only after
    // ".parametrizations.weight.". The index 2, a path without the "weight" part and names already
    // in the old form come back unchanged.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"dec.ups.0.parametrizations.weight.original0", "dec.ups.0.weight_g"},
        {"dec.ups.0.parametrizations.weight.original1", "dec.ups.0.weight_v"},
        {"enc_p.enc.in_layers.3.parametrizations.weight.original1", "enc_p.enc.in_layers.3.weight_v"},
        {"dec.ups.0.parametrizations.weight.original2", "dec.ups.0.parametrizations.weight.original2"},
        {"dec.ups.0.parametrizations.original0", "dec.ups.0.parametrizations.original0"},
        {"dec.ups.0.weight_g", "dec.ups.0.weight_g"},
        {"enc_p.pre.bias", "enc_p.pre.bias"},
    };
    for (const auto& [checkpoint_name, stored_name] : cases) {
        EXPECT_EQ(weight_norm_storage_name(checkpoint_name), stored_name) << checkpoint_name;
    }
}

// Full-size checkpoints as training saves them: the generator with the flow's
// coupling layers at 0, 2, 4, 6, the decoder's weight norms as
// parametrisations, the content encoder's kernels in double precision and
// training-only entries; the speaker encoder under "model_state".
TEST(Packer, PackedFullSizeCheckpointsFillTheWholeNetwork) {
    TempDir dir;
    FreeVCModelImpl source;
    c10::Dict<std::string, at::Tensor> generator_state;
    c10::Dict<std::string, at::Tensor> speaker_state;
    const std::string speaker_prefix = "enc_spk_ex.";
    for (const auto& parameter : source.named_parameters(true)) {
        // The state dicts are built backwards from a live network: each parameter gets its
        // checkpoint name and is then disguised as one of the layouts the packer has to undo.
        const std::string name = freevc_key_map(parameter.key());
        const torch::Tensor value = parameter.value().detach();
        if (name.rfind(speaker_prefix, 0) == 0) {
            // The speaker encoder's own checkpoint knows nothing of the prefix:
            // "enc_spk_ex.linear.bias" is saved as "linear.bias", and the packer has to put the
            // prefix back.
            speaker_state.insert(name.substr(speaker_prefix.size()), value);
        } else if (name.rfind("dec.", 0) == 0 && name.size() > 9 && name.compare(name.size() - 9, 9, ".weight_g") == 0) {
            // ".weight_g" has 9 characters, so "dec.ups.3.weight_g" is cut to "dec.ups.3" before
            // the new ending is added. The size test in the condition keeps the unsigned
            // subtraction from wrapping on a shorter name.
            generator_state.insert(name.substr(0, name.size() - 9) + ".parametrizations.weight.original0", value);
        } else if (name.rfind("dec.", 0) == 0 && name.size() > 9 && name.compare(name.size() - 9, 9, ".weight_v") == 0) {
            generator_state.insert(name.substr(0, name.size() - 9) + ".parametrizations.weight.original1", value);
        } else if (name.rfind("enc_p.", 0) == 0 && value.dim() == 3) {
            // Float32 to float64 and back loses nothing, so the comparison for identity at the end
            // still holds for these kernels.
            generator_state.insert(name, value.to(torch::kFloat64));
        } else {
            generator_state.insert(name, value);
        }
    }
    // One entry on each side that the network has no parameter for. Both must turn up in the
    // dropped list and must not keep the pack from being complete.
    generator_state.insert("enc_q.pre.weight", torch::ones({192, 513, 1}));
    speaker_state.insert("similarity_weight", torch::full({1}, 10.0));

    // The outer dictionaries take values of any type because they mix a tensor dictionary, a
    // nested dictionary and plain numbers.
    c10::impl::GenericDict generator(c10::StringType::get(), c10::AnyType::get());
    generator.insert("model", generator_state);
    c10::impl::GenericDict optimizer(c10::StringType::get(), c10::AnyType::get());
    optimizer.insert("lr", 0.0002);
    generator.insert("optimizer", optimizer);
    generator.insert("iteration", int64_t{5});
    c10::impl::GenericDict speaker_encoder(c10::StringType::get(), c10::AnyType::get());
    speaker_encoder.insert("model_state", speaker_state);
    speaker_encoder.insert("step", int64_t{5805000});

    auto save = [](const std::string& path, const c10::IValue& value) {
        const std::vector<char> bytes = torch::pickle_save(value);
        test::write_bytes(path, std::vector<uint8_t>(bytes.begin(), bytes.end()));
    };
    save(dir.path("generator.pth"), generator);
    save(dir.path("speaker_encoder.pt"), speaker_encoder);

    const std::string output = dir.path("freevc.manifest");
    // Without write_incomplete a manifest is written only when all 471 parameters are found, so
    // the file itself is part of the proof.
    const PackReport report =
        pack_freevc_checkpoints(dir.path("generator.pth"), dir.path("speaker_encoder.pt"), output);
    EXPECT_TRUE(report.complete());
    EXPECT_TRUE(report.written);
    EXPECT_EQ(report.kept.size(), 471u);
    EXPECT_EQ(report.from_speaker_encoder, 14);
    EXPECT_EQ(as_set(report.dropped), (std::set<std::string>{"enc_q.pre.weight", "similarity_weight"}));

    FreeVCContext* context = nullptr;
    std::string log;
    {
        test::StderrCapture capture;
        context = freevc_load(output.c_str(), nullptr, 0);
        log = capture.text();
    }
    ASSERT_NE(context, nullptr) << log;
    EXPECT_NE(log.find("[manifest] Loaded 471, skipped 0"), std::string::npos) << log;
    std::map<std::string, torch::Tensor> expected;
    for (const auto& parameter : source.named_parameters(true)) {
        // Keyed by the module's own parameter names, not the mapped checkpoint names, since the
        // loaded network is compared with the source module by module name.
        expected.emplace(parameter.key(), parameter.value());
    }
    for (const auto& parameter : context->model->named_parameters(true)) {
        EXPECT_TRUE(test::tensors_identical(parameter.value(), expected.at(parameter.key()))) << parameter.key();
    }
    freevc_unload(context);
}

} // namespace
} // namespace timbre::freevc
