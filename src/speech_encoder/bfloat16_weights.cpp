// The network's weights as bfloat16, converted once at load. Each parameter
// takes its converted values in place, so the float ones are released.
#include <torch/torch.h>

#include "base/item_threads.h"
#include "base/thread_count.h"
#include "speech_encoder/attention.h"
#include "speech_encoder/encoder_layer.h"
#include "speech_encoder/feature_extractor.h"
#include "speech_encoder/wavlm_model.h"

namespace timbre::wavlm {
namespace {

void to_bfloat16(torch::Tensor& parameter) { parameter.set_data(parameter.to(torch::kBFloat16)); }

} // namespace

void WavLMAttentionImpl::use_bfloat16_products() {
    torch::NoGradGuard no_grad;
    if (projections_fused()) {
        const torch::Tensor fused =
            q_proj->weight.as_strided({3 * embed_dim, embed_dim}, {embed_dim, 1}).to(torch::kBFloat16);
        int64_t index = 0;
        for (torch::nn::Linear* projection : {&q_proj, &k_proj, &v_proj}) {
            (*projection)->weight.set_data(fused.narrow(0, index * embed_dim, embed_dim));
            ++index;
        }
        packed_projections_ = kernels::PackedLinear::pack(fused, q_proj->bias.as_strided({3 * embed_dim}, {1}));
    } else {
        for (torch::nn::Linear* projection : {&q_proj, &k_proj, &v_proj}) {
            to_bfloat16((*projection)->weight);
        }
    }
    to_bfloat16(out_proj->weight);
    packed_out_ = kernels::PackedLinear::pack(out_proj->weight, out_proj->bias);
}

void WavLMEncoderLayerImpl::use_bfloat16_products() {
    torch::NoGradGuard no_grad;
    self_attn->use_bfloat16_products();
    to_bfloat16(fc1->weight);
    to_bfloat16(fc2->weight);
    packed_fc1_ = kernels::PackedLinear::pack(fc1->weight, fc1->bias);
    packed_fc2_ = kernels::PackedLinear::pack(fc2->weight, fc2->bias);
}

void WavLMModelImpl::use_bfloat16_products() {
    torch::NoGradGuard no_grad;
    // The first convolution reads the samples, one channel: too few products
    // per value to gain from bfloat16, while its 512-channel output would
    // take an extra conversion. It stays float, and the samples exact.
    const auto& convolutions = *feature_extractor->conv_layers;
    for (size_t i = 1; i < convolutions.size(); ++i) {
        to_bfloat16(convolutions[i]->as<ConvFeatureLayerImpl>()->conv->weight);
    }
    to_bfloat16(post_extract_proj->weight);
    fixed_pos_conv_kernel_ = positional_kernel().to(torch::kBFloat16);
    // The layers' conversions and packings are independent: on the CPU, one
    // layer at a time on each of up to kMostItemThreads of the library's threads.
    const auto& layers = *encoder_layers;
    const int threads = post_extract_proj->weight.device().is_cpu() ? thread_count_in_force() : 1;
    run_items_on_threads(static_cast<int64_t>(layers.size()), threads, [&](int64_t i) {
        layers[static_cast<size_t>(i)]->as<WavLMEncoderLayerImpl>()->use_bfloat16_products();
    });
}

} // namespace timbre::wavlm
