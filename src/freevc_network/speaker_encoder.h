// Speaker encoder: 40-band mel frames -> one unit-length, non-negative
// 256-value speaker embedding per batch entry.
#pragma once

#include <torch/nn/module.h>
#include <torch/nn/modules/linear.h>
#include <torch/nn/modules/rnn.h>
#include <torch/nn/pimpl.h>
#include <torch/types.h>

namespace timbre::freevc {

class SpeakerEncoderImpl : public torch::nn::Module {
public:
    SpeakerEncoderImpl();
    ~SpeakerEncoderImpl() override;

    // mels [B, 40, F] -> [B, 256, 1].
    torch::Tensor forward(torch::Tensor mels);

    torch::nn::LSTM lstm{nullptr};     // 40 -> 256, 3 layers, batch first
    torch::nn::Linear linear{nullptr}; // 256 -> 256
};
TORCH_MODULE(SpeakerEncoder);

} // namespace timbre::freevc
