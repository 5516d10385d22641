// Root of the voice-conversion network. It has no forward of its own: the
// conversion calls its four parts in turn. Its module tree fixes the dotted
// parameter names that checkpoints are matched against.
#pragma once

#include "freevc_network/flow.h"
#include "freevc_network/generator.h"
#include "freevc_network/posterior_encoder.h"
#include "freevc_network/speaker_encoder.h"

#include <torch/nn/module.h>
#include <torch/nn/pimpl.h>

#include <memory>

namespace timbre::freevc {

class FreeVCModelImpl : public torch::nn::Module {
public:
    FreeVCModelImpl();
    ~FreeVCModelImpl() override;

    std::shared_ptr<PosteriorEncoderImpl> enc_p;    // content features -> prior mean, log-scale
    std::shared_ptr<SpeakerEncoderImpl> enc_spk_ex; // mel frames -> speaker embedding
    std::shared_ptr<FlowImpl> flow;                 // prior latent <-> speaker latent
    std::shared_ptr<DecoderImpl> dec;               // latent -> 24 kHz waveform
};
TORCH_MODULE(FreeVCModel);

// Converts every convolution of `network` for bfloat16 products, once, in
// place: the weight-normalised kernels rebuilt and kept in bfloat16, the plain
// convolutions' weights turned to bfloat16. Other layers (the speaker
// encoder's recurrent and linear layers) and the biases stay float.
void use_bfloat16_products(torch::nn::Module& network);

} // namespace timbre::freevc
