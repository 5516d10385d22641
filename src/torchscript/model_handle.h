// Recognising, loading and releasing TorchScript models.
#pragma once

#include <memory>
#include <string>

#include "torchscript/torch_model.h"

namespace timbre {

// Whether the framework's loader accepts the file on the CPU (after the
// archive check). Throws only when it cannot tell: out of memory.
bool is_torchscript(const std::string& path);

// The model at `path` in evaluation mode, on CUDA when `cuda_flag` is
// non-zero and a device is usable (else the CPU, with a warning line).
// Throws timbre::Error: IO, FORMAT or UNSUPPORTED as the archive check does,
// FORMAT when the loader refuses a file of no format it knows, MODEL when it
// refuses a sound archive (the model's code or contents).
std::unique_ptr<TorchModel> load_model(const std::string& path, int cuda_flag);

// Logs and destroys `model`; NULL is a no-op.
void unload_model(TorchModel* model) noexcept;

} // namespace timbre
