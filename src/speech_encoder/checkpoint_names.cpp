/*
 * Rewrites one of the network's parameter names into the checkpoint's by plain string rules, first
 * those of the transformer encoder and then that of the waveform norms. A name that no rule
 * matches comes out as it went in.
 */
#include "speech_encoder/checkpoint_names.h"

#include <array>
#include <utility>

namespace timbre::wavlm {
namespace {

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The first matching rule, or the name unchanged.
std::string map_encoder_name(const std::string& name) {
    static const std::array<std::pair<std::string, std::string>, 2> kPrefixes{{
        {"encoder_layers.", "encoder.layers."},
        {"encoder_layer_norm.", "encoder.layer_norm."},
    }};
    static const std::array<std::pair<std::string, std::string>, 3> kWholeNames{{
        {"pos_conv_weight_g", "encoder.pos_conv.0.weight_g"},
        {"pos_conv_weight_v", "encoder.pos_conv.0.weight_v"},
        {"pos_conv_bias", "encoder.pos_conv.0.bias"},
    }};
    for (const auto& [ours, theirs] : kPrefixes) {
        if (starts_with(name, ours)) {
            return theirs + name.substr(ours.size());
        }
    }
    for (const auto& [ours, theirs] : kWholeNames) {
        if (name == ours) {
            return theirs;
        }
    }
    return name;
}

// A waveform layer's norm sits at ".2.1" in the checkpoint (".2" wraps it).
std::string map_waveform_norm_name(const std::string& name) {
    static const std::string kPrefix = "feature_extractor.conv_layers.";
    static const std::string kNorm = ".2.";
    if (!starts_with(name, kPrefix)) {
        return name;
    }
    // With the prefix cut off, the layer's index has no dot before it, so layer 2's convolution,
    // "2.0.weight", is not taken for a norm.
    const std::string rest = name.substr(kPrefix.size());
    const std::size_t norm_at = rest.find(kNorm);
    if (norm_at == std::string::npos) {
        return name;
    }
    // The final dot of the match is kept as the start of the tail: "0.2.weight" matches at 1,
    // keeps "0", and ".2.1" plus ".weight" gives "0.2.1.weight".
    return kPrefix + rest.substr(0, norm_at) + ".2.1" + rest.substr(norm_at + kNorm.size() - 1);
}

} // namespace

std::string wavlm_checkpoint_name(const std::string& name) { return map_waveform_norm_name(map_encoder_name(name)); }

} // namespace timbre::wavlm
