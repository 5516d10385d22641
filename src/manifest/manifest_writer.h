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
// tensor, through write_output_file. Names must be unique. Throws
// timbre::Error: TIMBRE_ERROR_INVALID_ARGUMENT (before any file is made) for a
// tensor list the reader could not give back, TIMBRE_ERROR_IO when the file
// cannot be written.
void write_manifest(const std::string& path, const std::vector<NamedTensor>& tensors);

} // namespace timbre::manifest
