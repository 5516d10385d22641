// The transformer's float32 weights packed once at load for their products
// (kernels/packed_linear.h); the parameters keep the plain weights.
#include <torch/torch.h>

#include "speech_encoder/attention.h"
#include "speech_encoder/encoder_layer.h"
#include "speech_encoder/wavlm_model.h"

namespace timbre::wavlm {

void WavLMAttentionImpl::use_packed_products() {
    torch::NoGradGuard no_grad;
    if (projections_fused()) {
        packed_projections_ =
            kernels::PackedLinear::pack(q_proj->weight.as_strided({3 * embed_dim, embed_dim}, {embed_dim, 1}),
                                        q_proj->bias.as_strided({3 * embed_dim}, {1}));
    }
    packed_out_ = kernels::PackedLinear::pack(out_proj->weight, out_proj->bias);
}

void WavLMEncoderLayerImpl::use_packed_products() {
    torch::NoGradGuard no_grad;
    self_attn->use_packed_products();
    packed_fc1_ = kernels::PackedLinear::pack(fc1->weight, fc1->bias);
    packed_fc2_ = kernels::PackedLinear::pack(fc2->weight, fc2->bias);
}

void WavLMModelImpl::use_packed_products() {
    for (const auto& module : *encoder_layers) {
        module->as<WavLMEncoderLayerImpl>()->use_packed_products();
    }
}

} // namespace timbre::wavlm
