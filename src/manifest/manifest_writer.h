// Writer of weights manifest archives in the layout manifest_load reads.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <ATen/core/Tensor.h>

namespace timbre::manifest {

using NamedTensor = std::pair<std::string, at::Tensor>;

// Writes `tensors` (any float type, any layout, CPU or not) to a new archive at
// `path`: a "manifest.json" record naming each tensor's storage, offset, shape,
// stride and numel, and one raw little-endian float32 record "data/<key>" per
// tensor. Names must be unique. Throws std::runtime_error on failure; a failed
// write leaves no file behind.
void write_manifest(const std::string& path, const std::vector<NamedTensor>& tensors);

} // namespace timbre::manifest
