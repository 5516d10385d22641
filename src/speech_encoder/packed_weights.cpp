// The transformer's float32 weights packed once at load for their products
// (kernels/packed_linear.h). The parameters keep the plain weights; those
// used in place from a mapped file (a model folder) leave the resident
// memory once packed, read again from the file only if the parameter is.
#include <torch/torch.h>

#include "speech_encoder/attention.h"
#include "speech_encoder/encoder_layer.h"
#include "speech_encoder/wavlm_model.h"

namespace timbre::wavlm {
namespace {

kernels::PackedLinear packed_in_place_of(const torch::Tensor& weight, const torch::Tensor& bias,
                                         const FilePages& mapped) {
    kernels::PackedLinear layer = kernels::PackedLinear::pack(weight, bias);
    if (layer.packed()) {
        mapped.drop(weight.data_ptr(), weight.nbytes());
    }
    return layer;
}

} // namespace

void WavLMAttentionImpl::use_packed_products(const FilePages& mapped) {
    torch::NoGradGuard no_grad;
    if (projections_fused()) {
        packed_projections_ = packed_in_place_of(q_proj->weight.as_strided({3 * embed_dim, embed_dim}, {embed_dim, 1}),
                                                 q_proj->bias.as_strided({3 * embed_dim}, {1}), mapped);
    }
    packed_out_ = packed_in_place_of(out_proj->weight, out_proj->bias, mapped);
}

void WavLMEncoderLayerImpl::use_packed_products(const FilePages& mapped) {
    torch::NoGradGuard no_grad;
    self_attn->use_packed_products(mapped);
    packed_fc1_ = packed_in_place_of(fc1->weight, fc1->bias, mapped);
    packed_fc2_ = packed_in_place_of(fc2->weight, fc2->bias, mapped);
}

void WavLMModelImpl::use_packed_products() {
    // Each weight's pages go as soon as it is packed: the load's peak holds
    // one weight twice, never the network.
    const FilePages mapped;
    for (const auto& module : *encoder_layers) {
        module->as<WavLMEncoderLayerImpl>()->use_packed_products(mapped);
    }
}

} // namespace timbre::wavlm
