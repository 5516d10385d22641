// The shape of a speech encoder of the WavLM, HuBERT and wav2vec 2.0 family,
// as a model folder's config.json gives it: the waveform encoder's layers and
// normalisation, the transformer's sizes and layer-norm placement, and
// whether it has WavLM's gated relative position bias.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace timbre::wavlm {

struct EncoderConfig {
    std::string model_type = "wavlm"; // "wavlm", "hubert" or "wav2vec2"
    // The waveform encoder: one convolution per entry, then exact GELU;
    // with `group_norm_first` only the first layer is normalised (a norm per
    // channel over time), else every layer by a channel layer norm.
    std::vector<int64_t> conv_dim{512, 512, 512, 512, 512, 512, 512};
    std::vector<int64_t> conv_kernel{10, 3, 3, 3, 3, 2, 2};
    std::vector<int64_t> conv_stride{5, 2, 2, 2, 2, 2, 2};
    bool conv_bias = false;
    bool group_norm_first = false;
    bool projection_norm = true; // a layer norm before the feature projection
    // The transformer: pre-norm layers and one norm after them when
    // `stable_layer_norm`, else post-norm layers after one norm of the input.
    int64_t hidden_size = 1024;
    int64_t layers = 24;
    int64_t heads = 16;
    int64_t intermediate_size = 4096;
    bool stable_layer_norm = true;
    double layer_norm_eps = 1e-5;
    int64_t pos_conv_kernel = 128;
    int64_t pos_conv_groups = 16;
    // WavLM's relative position bias (its table in layer 0) and per-layer gate.
    bool relative_bias = true;
    int64_t num_buckets = 320;
    int64_t max_bucket_distance = 800;
    // How the network is built, not what it is: false leaves the large
    // weights without values, for a load that fills every parameter.
    bool initial_values = true;
    // For a load in bfloat16: the fused q, k and v weights are built in
    // bfloat16 and filled converted, where a float copy of them would only be
    // made to be converted and dropped (use_bfloat16_products keeps them).
    bool bfloat16_projections = false;

    // WavLM Large, the shape of the authors' original checkpoint.
    static EncoderConfig wavlm_large() { return {}; }
    bool is_wavlm_large() const;
    // Samples per output frame and samples seen by one frame.
    int64_t total_stride() const;
    int64_t receptive_field() const;
};

// Reads a folder's config.json. Throws TIMBRE_ERROR_IO when it cannot be
// read, TIMBRE_ERROR_FORMAT "<path>: ..." when it is not strict JSON or a
// field has the wrong kind or an impossible value, and
// TIMBRE_ERROR_UNSUPPORTED for a model type or activation this network does
// not compute. Fields it does not name keep their defaults for the model type.
EncoderConfig read_encoder_config(const std::filesystem::path& path);

// The same from the text itself, `path` naming it in messages.
EncoderConfig parse_encoder_config(std::string_view text, const std::string& path);

} // namespace timbre::wavlm
