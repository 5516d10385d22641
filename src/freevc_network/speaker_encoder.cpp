/*
 * Runs mel frames through an LSTM, keeps the top layer's state after the last frame as the summary
 * of the sequence, and projects and normalises it.
 */
#include "freevc_network/speaker_encoder.h"

#include <torch/torch.h>

#include "freevc_network/dimensions.h"

namespace timbre::freevc {

namespace {
constexpr int64_t kHiddenUnits = 256;
constexpr int64_t kLstmLayers = 3;
} // namespace

SpeakerEncoderImpl::SpeakerEncoderImpl() {
    lstm = register_module(
        "lstm",
        torch::nn::LSTM(torch::nn::LSTMOptions(kMelBands, kHiddenUnits).num_layers(kLstmLayers).batch_first(true)));
    linear = register_module("linear", torch::nn::Linear(kHiddenUnits, kSpeakerChannels));
}

SpeakerEncoderImpl::~SpeakerEncoderImpl() = default;

torch::Tensor SpeakerEncoderImpl::forward(torch::Tensor mels) {
    // The LSTM is batch first, so it takes [B, F, 40].
    const auto frames = mels.transpose(1, 2);
    const auto final_hidden = std::get<0>(std::get<1>(lstm->forward(frames))); // [layers, B, 256]
    auto embedding = final_hidden.select(0, -1);
    // ReLU comes before the division by the norm, so no entry of the result is negative.
    embedding = torch::relu(linear->forward(embedding));
    // The 1e-7 turns an all-zero projection into the zero vector, not a NaN.
    const auto norm = embedding.norm(2, {1}, /*keepdim=*/true);
    embedding = embedding / (norm + 1e-7);
    // The added time axis of length 1 gives the embedding the shape a Conv1d takes.
    return embedding.unsqueeze(-1);
}

} // namespace timbre::freevc
