// Indexing a weights archive and reading single tensors from it.
#pragma once

#include <memory>
#include <string>

#include "timbre_manifest.h"

namespace timbre::manifest {

// Indexes the archive at `path`. A later entry replaces an earlier one of the
// same name; one that cannot describe a tensor removes it, with a warning
// line. Throws timbre::Error: TIMBRE_ERROR_IO when the file cannot be opened,
// TIMBRE_ERROR_FORMAT when it is not an archive, holds no manifest.json or a
// field of an entry is not a number.
std::unique_ptr<ManifestData> load_manifest(const std::string& path);

// The tensor `name` (float32, CPU, contiguous, owning its memory), or an
// undefined tensor when the manifest has no such entry. Throws TIMBRE_ERROR_FORMAT
// when the entry cannot be read from its record, TIMBRE_ERROR_IO when the
// archive cannot be opened again.
at::Tensor read_tensor(const ManifestData& manifest, const std::string& name);

} // namespace timbre::manifest
