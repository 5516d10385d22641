// Filling a speech encoder from a model folder of the transformers library:
// its model.safetensors (mapped, the float32 weights used in place) or else
// its pytorch_model.bin (a framework checkpoint whose root is the state dict).
#pragma once

#include <filesystem>
#include <string>

#include <torch/nn/module.h>

#include "base/fill_report.h"

namespace timbre::wavlm {

// The folder's weights file: model.safetensors, else pytorch_model.bin.
// Throws TIMBRE_ERROR_IO naming the folder when it holds neither.
std::filesystem::path folder_weights_file(const std::filesystem::path& folder);

// Copies (or, for float32 safetensors, maps) every parameter that the
// folder's weights hold under its transformers name (transformers_names.h)
// and shape into `model` (on the CPU), as fill_from_checkpoint does: a
// warning for each it cannot fill, MODEL when none is filled, the readers'
// IO and FORMAT refusals with the file's path.
FillReport fill_from_folder(torch::nn::Module& model, const std::filesystem::path& folder,
                            const std::string& model_type);

} // namespace timbre::wavlm
