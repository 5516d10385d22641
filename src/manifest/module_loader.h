// Filling a module's parameters by name from a weights archive.
#pragma once

#include "base/fill_report.h"
#include "timbre_manifest.h"

namespace timbre::manifest {

// Copies each float32 CPU parameter of `module` from the entry the mapper
// names (identity without one), in named-parameter order, and returns what
// was filled and what was not. A parameter without an entry, with a shape other than its
// entry's, or whose entry lies outside its record is skipped with a warning
// line; the others are left alone. Throws timbre::Error, with the parameters
// filled so far kept: TIMBRE_ERROR_MODEL when a parameter cannot take the copy
// (not float32, not in host memory, not contiguous) or the mapper fails on
// its name, TIMBRE_ERROR_FORMAT when the archive lacks a storage record,
// TIMBRE_ERROR_IO when it cannot be opened.
FillReport fill_module(const ManifestData& manifest, torch::nn::Module& module, const ManifestKeyMapper& key_mapper);

} // namespace timbre::manifest
