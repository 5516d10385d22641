/*
 * Fixes how freevc_key_map turns a parameter name of the network into its name in a manifest: the
 * number after a leading "flow.flows." is doubled and the rest is kept. The tests go from names it
 * accepts, through the wrap at 32 bits, to names it refuses by throwing. The last one shows that
 * such a throw reaches the caller of manifest_load_into_module as a plain -1.
 */
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <torch/torch.h>

#include "base/status.h"
#include "freevc_network/freevc_key_map.h"
#include "support/test_support.h"
#include "timbre_manifest.h"
#include "manifest/manifest_writer.h"

namespace timbre::freevc {
namespace {

struct KeyCase {
    const char* name;
    const char* mapped;
};

TEST(FreeVCKeyMap, DoublesTheCouplingIndexAndKeepsEverythingElse) {
    const KeyCase cases[] = {
        {"flow.flows.0.pre.weight", "flow.flows.0.pre.weight"},
        {"flow.flows.1.post.bias", "flow.flows.2.post.bias"},
        {"flow.flows.2.enc.cond_layer.weight_g", "flow.flows.4.enc.cond_layer.weight_g"},
        {"flow.flows.3.enc.in_layers.0.weight_v", "flow.flows.6.enc.in_layers.0.weight_v"},
        {"flow.flows.12.x", "flow.flows.24.x"},
        {"flow.flows.-2.x", "flow.flows.-4.x"},
        {"flow.flows. 1.x", "flow.flows.2.x"},   // leading blank skipped
        {"flow.flows.1a.x", "flow.flows.2.x"},   // conversion stops at the first non-digit
        {"flow.flows.3", "flow.flows.3"},         // no dot after the index
        {"flow.flows.", "flow.flows."},
        {"enc_p.pre.weight", "enc_p.pre.weight"},
        {"dec.resblocks.11.convs2.2.bias", "dec.resblocks.11.convs2.2.bias"},
        {"xflow.flows.1.a", "xflow.flows.1.a"},   // the prefix counts only at the start
        {"flow.flow.1.a", "flow.flow.1.a"},
        {"", ""},
    };
    for (const KeyCase& c : cases) {
        EXPECT_EQ(freevc_key_map(c.name), c.mapped) << c.name;
    }
}

TEST(FreeVCKeyMap, DoublingWrapsAsA32BitInteger) {
    // The index 2^30 fits into 32 bits and is accepted. Its double, 2^31, is one more than the
    // largest value and comes out as the smallest.
    EXPECT_EQ(freevc_key_map("flow.flows.1073741824.x"), "flow.flows.-2147483648.x");
}

TEST(FreeVCKeyMap, IndexWithoutDigitsOrOutOfRangeIsNamed) {
    const struct {
        const char* name;
        // The text between the prefix and the next dot, as the message quotes it. It is empty when
        // two dots meet.
        const char* index;
    } cases[] = {{"flow.flows.a.weight", "a"}, {"flow.flows..weight", ""}, {"flow.flows.99999999999.weight", "99999999999"}};
    for (const auto& c : cases) {
        try {
            freevc_key_map(c.name);
            ADD_FAILURE() << c.name << " did not throw";
        } catch (const timbre::Error& error) {
            EXPECT_EQ(error.status(), TIMBRE_ERROR_INTERNAL);
            EXPECT_EQ(std::string(error.what()), "Parameter " + std::string(c.name) + ": coupling layer index \"" +
                                                     c.index + "\" is not a 32-bit number");
        }
    }
}

// A module whose parameter has a non-numeric coupling index.
struct OddlyNamed : torch::nn::Module {
    // Torch joins the names of nested modules with dots, so the parameter is called
    // flow.flows.x.weight.
    OddlyNamed() {
        auto flow = register_module("flow", std::make_shared<torch::nn::Module>());
        auto flows = flow->register_module("flows", std::make_shared<torch::nn::Module>());
        auto layer = flows->register_module("x", std::make_shared<torch::nn::Module>());
        layer->register_parameter("weight", torch::zeros({2}));
    }
};

TEST(FreeVCKeyMap, NonNumericIndexFailsTheModuleFill) {
    timbre::test::TempDir dir;
    const std::string path = dir.path("odd.manifest");
    // The entry has the parameter's own name and shape, so neither a missing entry nor a wrong
    // shape can explain the failure.
    manifest::write_manifest(path, {{"flow.flows.x.weight", torch::ones({2})}});
    ManifestData* manifest = manifest_load(path);
    ASSERT_NE(manifest, nullptr);
    OddlyNamed module;
    EXPECT_EQ(manifest_load_into_module(manifest, module, freevc_key_map), -1);
    // The manifest stays with the caller, also after a failed fill.
    manifest_free(manifest);
}

} // namespace
} // namespace timbre::freevc
