// Running a TorchScript model's forward on one input tensor.
#pragma once

#include <torch/script.h>

#include "torchscript/torch_model.h"

namespace timbre {

// forward's output for `input` (the output itself, or the first element of a
// tuple) as a contiguous float32 CPU tensor of at most 2^31 - 1 elements.
// Throws timbre::Error: MODEL when the model has no forward, its code fails,
// or its output is not a float32 tensor; UNSUPPORTED for a larger output.
torch::Tensor run_forward(const TorchModel& model, const torch::Tensor& input);

} // namespace timbre
