// Filling a WavLM network from a checkpoint file whose "model" entry is the
// state dict.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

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

// A parameter's tensor in a weights file as the fill sees it: the file's
// name, its sizes, and how to put its numbers into a parameter of those
// sizes; without `fill` it is not there, for `absence`.
struct StoredTensor {
    std::string key;
    std::vector<int64_t> sizes;
    std::function<void(torch::Tensor& parameter)> fill;
    std::string absence;
};

// The fill of every weights format: each parameter of `model` is looked up
// by its name, filled when the shapes agree, else logged and reported
// unfilled. The fills, independent, run on up to `threads` threads
// (item_threads.h). Throws MODEL "<path>: none of the network's N parameters
// is <where>" when nothing fills.
FillReport fill_parameters(torch::nn::Module& model, const std::filesystem::path& path, const std::string& where,
                           const std::function<StoredTensor(const std::string& name)>& lookup, int threads = 1);

} // namespace timbre::wavlm
