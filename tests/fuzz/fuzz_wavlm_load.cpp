// WavLM checkpoint loader fuzz target: the input is written to a file and
// loaded the way wavlm_load loads a checkpoint (parse, key listing, "model"
// lookup, state-dict walk and parameter copies), into a small module whose
// parameter names take every rule of the checkpoint-name mapping. The full
// network is not built: at over a gigabyte per load it would leave no time
// for fuzzing, and the loader only walks the module's named parameters.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <torch/torch.h>

#include "fuzz_input_file.h"
#include "base/status.h"
#include "speech_encoder/state_dict_loader.h"

namespace {

torch::nn::Module& child(torch::nn::Module& parent, const std::string& name) {
    return *parent.register_module(name, std::make_shared<torch::nn::Module>());
}

// Parameters named like the network's, with shapes of a few values each.
struct SmallWavLM : torch::nn::Module {
    SmallWavLM() {
        auto& conv_layers = child(child(*this, "feature_extractor"), "conv_layers");
        child(child(conv_layers, "0"), "0").register_parameter("weight", torch::zeros({2, 1, 3}));
        auto& conv_norm = child(child(conv_layers, "2"), "2");
        conv_norm.register_parameter("weight", torch::zeros({2}));
        conv_norm.register_parameter("bias", torch::zeros({2}));
        child(*this, "layer_norm").register_parameter("weight", torch::zeros({2}));
        auto& projection = child(*this, "post_extract_proj");
        projection.register_parameter("weight", torch::zeros({4, 2}));
        projection.register_parameter("bias", torch::zeros({4}));
        register_parameter("pos_conv_weight_g", torch::zeros({1, 1, 2}));
        register_parameter("pos_conv_weight_v", torch::zeros({4, 2, 2}));
        register_parameter("pos_conv_bias", torch::zeros({4}));
        auto& attention = child(child(child(*this, "encoder_layers"), "0"), "self_attn");
        attention.register_parameter("grep_a", torch::zeros({1, 2, 1, 1}));
        child(attention, "k_proj").register_parameter("weight", torch::zeros({4, 4}));
        child(*this, "encoder_layer_norm").register_parameter("bias", torch::zeros({4}));
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static SmallWavLM model;
    const char* path = timbre::fuzz::input_as_file(data, size);
    if (path == nullptr) {
        return 0;
    }
    try {
        timbre::wavlm::fill_from_checkpoint(model, path);
    } catch (const timbre::Error&) {
        return 0; // a refusal in the unit's terms is the expected end of bad input
    }
    // Every copied value must be readable; NaN and infinity are fine.
    volatile float sum = 0.0f;
    for (const auto& parameter : model.parameters()) {
        sum = sum + parameter.sum().item<float>();
    }
    (void)sum;
    return 0;
}
