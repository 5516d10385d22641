/*
 * Checks the translation of this program's parameter names into those of the WavLM checkpoint
 * format, by comparing literal pairs. The first test walks through the rewriting rules and through
 * names that must pass unchanged; the second pins down where the waveform rule cuts a name. A
 * wrong translation would make a weight impossible to find under its checkpoint name.
 */
#include <string>

#include "support/test_support.h"
#include "speech_encoder/checkpoint_names.h"

namespace {

using timbre::wavlm::wavlm_checkpoint_name;

TEST(CheckpointNames, MapsEveryRuleAndLeavesTheRest) {
    struct Case {
        const char* ours;
        const char* theirs;
    };
    // The unchanged names are near misses. A suffix after pos_conv_weight_g or a missing dot after
    // encoder_layers keeps a rule from applying, and conv_layers.2.0 has layer number 2 but no
    // norm segment.
    const Case cases[] = {
        // transformer layers and the encoder norm
        {"encoder_layers.5.self_attn.grep_a", "encoder.layers.5.self_attn.grep_a"},
        {"encoder_layers.0.self_attn.relative_attention_bias.weight",
         "encoder.layers.0.self_attn.relative_attention_bias.weight"},
        {"encoder_layers.23.fc2.bias", "encoder.layers.23.fc2.bias"},
        {"encoder_layers.2.final_layer_norm.weight", "encoder.layers.2.final_layer_norm.weight"},
        {"encoder_layer_norm.bias", "encoder.layer_norm.bias"},
        {"encoder_layer_norm.weight", "encoder.layer_norm.weight"},
        // the positional convolution
        {"pos_conv_weight_g", "encoder.pos_conv.0.weight_g"},
        {"pos_conv_weight_v", "encoder.pos_conv.0.weight_v"},
        {"pos_conv_bias", "encoder.pos_conv.0.bias"},
        // waveform layer norms
        {"feature_extractor.conv_layers.2.2.weight", "feature_extractor.conv_layers.2.2.1.weight"},
        {"feature_extractor.conv_layers.0.2.bias", "feature_extractor.conv_layers.0.2.1.bias"},
        {"feature_extractor.conv_layers.6.2.weight", "feature_extractor.conv_layers.6.2.1.weight"},
        // unchanged
        {"feature_extractor.conv_layers.2.0.weight", "feature_extractor.conv_layers.2.0.weight"},
        {"feature_extractor.conv_layers.3.0.weight", "feature_extractor.conv_layers.3.0.weight"},
        {"layer_norm.weight", "layer_norm.weight"},
        {"layer_norm.bias", "layer_norm.bias"},
        {"post_extract_proj.weight", "post_extract_proj.weight"},
        {"post_extract_proj.bias", "post_extract_proj.bias"},
        {"pos_conv_weight_g.extra", "pos_conv_weight_g.extra"},
        {"encoder_layers", "encoder_layers"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(wavlm_checkpoint_name(c.ours), c.theirs) << c.ours;
    }
}

TEST(CheckpointNames, WaveformRuleSplitsAtTheFirstNormSegment) {
    // Only the rest after the prefix is searched, and only its first ".2." counts.
    EXPECT_EQ(wavlm_checkpoint_name("feature_extractor.conv_layers.1.2.2.x"),
              "feature_extractor.conv_layers.1.2.1.2.x");
    // After the prefix the rest is "2.x": the dot before the 2 belongs to the prefix, so no ".2."
    // is found. Searching the full name would wrongly match the layer number.
    EXPECT_EQ(wavlm_checkpoint_name("feature_extractor.conv_layers.2.x"), "feature_extractor.conv_layers.2.x");
    EXPECT_EQ(wavlm_checkpoint_name("other.conv_layers.2.2.weight"), "other.conv_layers.2.2.weight");
}

} // namespace
