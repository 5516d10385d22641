// Writing a speech encoder as a model folder of the transformers library:
// config.json for its EncoderConfig, and model.safetensors of its float32
// parameters under the library's names. What `timbre convert-model` makes of
// the authors' WavLM checkpoint, and the tests' folders of known weights.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <torch/types.h>

#include "speech_encoder/wavlm_model.h"

namespace timbre::model_tools {

// A safetensors file of the named tensors, in this order, as float32 (the
// data starting at a multiple of 8 bytes), written atomically.
void write_safetensors(const std::string& path, const std::vector<std::pair<std::string, torch::Tensor>>& tensors);

// The folder (created if needed) with config.json and model.safetensors.
void write_transformers_folder(const std::string& folder, wavlm::WavLMModelImpl& network);

// The authors' WavLM Large checkpoint as that folder; the count of tensors
// written. Throws as wavlm::fill_from_checkpoint, and MODEL for a checkpoint
// that leaves any parameter of the network unfilled.
int convert_wavlm_checkpoint(const std::string& checkpoint, const std::string& folder);

} // namespace timbre::model_tools
