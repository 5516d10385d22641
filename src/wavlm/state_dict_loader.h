// Filling a WavLM network from a checkpoint file whose "model" entry is the
// state dict.
#pragma once

#include <string>

#include <torch/nn/module.h>

namespace timbre::wavlm {

// Copies every parameter that the checkpoint holds under its mapped name and
// shape into `model` (which must be on the CPU), logging each parameter it
// cannot fill and the totals. True when at least one parameter was copied.
// Unreadable files and malformed content are logged ("Load failed") and give
// false; nothing of the file is kept. `model` is a WavLMModelImpl, or any
// module whose parameter names follow that network's naming.
bool load_wavlm_checkpoint(torch::nn::Module& model, const std::string& path) noexcept;

} // namespace timbre::wavlm
