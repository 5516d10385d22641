/*
 * Translates a parameter's name into the candidate names to look for in a model folder.
 * transformers_names takes the spellings from bare_names and appends each again under the model
 * type's prefix, so the bare ones are tried first. bare_names tests for the waveform convolutions,
 * then the transformer layers, then a few fixed prefixes and whole names. A name that matches
 * nothing comes back unchanged rather than failing, and whether a candidate exists is left to the
 * caller.
 */
#include "speech_encoder/transformers_names.h"

#include <array>
#include <utility>

namespace timbre::wavlm {
namespace {

bool starts_with(const std::string& text, const std::string& prefix) {
    // A text shorter than the prefix compares unequal instead of throwing, since compare clamps
    // the length.
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Replaces the first `from` after `start` by `to`; false when there is none.
bool replace_after(std::string& text, std::size_t start, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from, start);
    if (at == std::string::npos) {
        return false;
    }
    text.replace(at, from.size(), to);
    return true;
}

// A layer's members: ours (after "encoder_layers.N.") -> theirs (after "encoder.layers.N.").
constexpr std::array<std::pair<const char*, const char*>, 8> kLayerParts{{
    {"self_attn.grep_a", "attention.gru_rel_pos_const"},
    {"self_attn.grep_linear.", "attention.gru_rel_pos_linear."},
    {"self_attn.relative_attention_bias.", "attention.rel_attn_embed."},
    {"self_attn.", "attention."},
    {"self_attn_layer_norm.", "layer_norm."},
    {"final_layer_norm.", "final_layer_norm."},
    {"fc1.", "feed_forward.intermediate_dense."},
    {"fc2.", "feed_forward.output_dense."},
}};

std::vector<std::string> bare_names(const std::string& name) {
    static const std::string kWaveform = "feature_extractor.conv_layers.";
    if (starts_with(name, kWaveform)) {
        // "N.0." is the convolution, "N.2." its norm.
        std::string theirs = name;
        // The search starts past the prefix so that the layer index is not taken for the member:
        // "conv_layers.0.0.weight" becomes "conv_layers.0.conv.weight", where a search from the
        // prefix's last dot would give "conv_layers.conv.0.weight".
        if (!replace_after(theirs, kWaveform.size(), ".0.", ".conv.")) {
            replace_after(theirs, kWaveform.size(), ".2.", ".layer_norm.");
        }
        return {theirs};
    }
    static const std::string kLayers = "encoder_layers.";
    if (starts_with(name, kLayers)) {
        const std::size_t dot = name.find('.', kLayers.size());
        const std::string index = name.substr(kLayers.size(), dot - kLayers.size());
        const std::string part = dot == std::string::npos ? "" : name.substr(dot + 1);
        // The first match wins, so the longer "self_attn." rows must stand before the general one:
        // "self_attn.grep_linear.weight" becomes "attention.gru_rel_pos_linear.weight", not
        // "attention.grep_linear.weight".
        for (const auto& [ours, theirs] : kLayerParts) {
            if (starts_with(part, ours)) {
                return {"encoder.layers." + index + "." + theirs + part.substr(std::string(ours).size())};
            }
        }
        return {"encoder.layers." + index + "." + part};
    }
    static const std::array<std::pair<const char*, const char*>, 3> kPrefixes{{
        {"layer_norm.", "feature_projection.layer_norm."},
        {"post_extract_proj.", "feature_projection.projection."},
        {"encoder_layer_norm.", "encoder.layer_norm."},
    }};
    for (const auto& [ours, theirs] : kPrefixes) {
        if (starts_with(name, ours)) {
            return {theirs + name.substr(std::string(ours).size())};
        }
    }
    if (name == "pos_conv_weight_g") {
        return {"encoder.pos_conv_embed.conv.weight_g",
                "encoder.pos_conv_embed.conv.parametrizations.weight.original0"};
    }
    if (name == "pos_conv_weight_v") {
        return {"encoder.pos_conv_embed.conv.weight_v",
                "encoder.pos_conv_embed.conv.parametrizations.weight.original1"};
    }
    if (name == "pos_conv_bias") {
        return {"encoder.pos_conv_embed.conv.bias"};
    }
    return {name};
}

} // namespace

std::vector<std::string> transformers_names(const std::string& name, const std::string& model_type) {
    std::vector<std::string> names = bare_names(name);
    // Taken before the loop because `names` grows inside it; testing names.size() instead would
    // never end. Two spellings give four candidates.
    const std::size_t bare = names.size();
    for (std::size_t i = 0; i < bare; ++i) {
        names.push_back(model_type + "." + names[i]);
    }
    return names;
}

} // namespace timbre::wavlm
