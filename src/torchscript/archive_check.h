// Structural check of a TorchScript file, made before the framework's loader
// opens it, so that a damaged file is refused instead of crashing the loader
// or making it allocate what the file states rather than what it holds.
#pragma once

#include <string>

namespace timbre {

// Checks the file at `path` for the loader. True for a zip archive that may
// reach it; false for a file in no format the loader knows (it refuses those
// itself). Throws TIMBRE_ERROR_IO when the file cannot be opened or read,
// TIMBRE_ERROR_UNSUPPORTED for the loader's flatbuffer format (whose reader
// follows the file's offsets unchecked), and TIMBRE_ERROR_FORMAT for an
// archive the zip reader refuses, whose data fails its checksums, or which
// lacks a record every TorchScript archive holds.
bool check_torchscript_archive(const std::string& path);

} // namespace timbre
