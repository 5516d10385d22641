/*
 * Registers the four network parts under the names that prefix their parameters, and switches a
 * network's convolutions to bfloat16 kernels in place.
 */
#include "freevc_network/freevc_model.h"

#include <torch/torch.h>

#include "freevc_network/wn_conv.h"
#include "kernels/product_type.h"

namespace timbre::freevc {

FreeVCModelImpl::FreeVCModelImpl() {
    enc_p = register_module("enc_p", std::make_shared<PosteriorEncoderImpl>());
    enc_spk_ex = register_module("enc_spk_ex", std::make_shared<SpeakerEncoderImpl>());
    flow = register_module("flow", std::make_shared<FlowImpl>());
    dec = register_module("dec", std::make_shared<DecoderImpl>());
}

FreeVCModelImpl::~FreeVCModelImpl() = default;

// Run this once the weights are loaded: a weight-normalised layer then keeps its fixed kernel and
// ignores later changes to weight_g and weight_v.
void use_bfloat16_products(torch::nn::Module& network) {
    torch::NoGradGuard no_grad;
    for (const auto& module : network.modules(/*include_self=*/false)) {
        if (auto* conv = module->as<WNConv1dImpl>()) {
            conv->use_bfloat16_products();
        } else if (auto* transposed = module->as<WNConvTranspose1dImpl>()) {
            transposed->use_bfloat16_products();
        } else if (auto* plain = module->as<torch::nn::Conv1dImpl>()) {
            // set_data swaps the tensor behind the registered parameter, so its name stays.
            plain->weight.set_data(kernels::bfloat16_kernel(plain->weight));
        }
    }
}

} // namespace timbre::freevc
