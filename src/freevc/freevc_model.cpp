/*
 * Registers the four parts under strings that begin their parameters' names, as in
 * flow.flows.0.pre.weight; freevc_key_map relies on the "flow" one.
 */
#include "freevc/freevc_model.h"

#include <torch/torch.h>

namespace timbre::freevc {

FreeVCModelImpl::FreeVCModelImpl() {
    enc_p = register_module("enc_p", std::make_shared<PosteriorEncoderImpl>());
    enc_spk_ex = register_module("enc_spk_ex", std::make_shared<SpeakerEncoderImpl>());
    flow = register_module("flow", std::make_shared<FlowImpl>());
    dec = register_module("dec", std::make_shared<DecoderImpl>());
}

FreeVCModelImpl::~FreeVCModelImpl() = default;

} // namespace timbre::freevc
