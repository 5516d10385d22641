// Filling a WavLM network from a checkpoint file whose "model" entry is the
// state dict.
#pragma once

#include <filesystem>

#include <torch/nn/module.h>

#include "base/fill_report.h"

namespace timbre::wavlm {

// Copies every parameter that the checkpoint holds under its mapped name and
// shape into `model` (which must be on the CPU), with a warning line for each
// parameter it cannot fill and an info line of the totals. Throws a
// timbre::Error "Failed to load state dict: <path>: <reason>": IO when the
// file cannot be read, FORMAT when it is not a checkpoint, MODEL when it is
// not a WavLM checkpoint or fills no parameter at all. Nothing of the file is
// kept. Returns what was filled and what was not. `model` is a
// WavLMModelImpl, or any module whose parameter names follow that network's
// naming.
FillReport fill_from_checkpoint(torch::nn::Module& model, const std::filesystem::path& path);

} // namespace timbre::wavlm
