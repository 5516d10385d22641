// Structural check of a TorchScript file, made before the framework's loader
// opens it, so that a damaged file is refused instead of crashing the loader
// or making it allocate what the file states rather than what it holds.
#pragma once

#include <string>

namespace timbre {

// Why the file at `path` must not reach the loader: it is in the loader's
// flatbuffer format, or it is a zip archive whose directory is inconsistent,
// a record of which lies outside the file or states an impossible size, or
// which lacks a record every TorchScript archive holds. An empty text for a
// sound zip archive and for files in no format the loader knows (it refuses
// those itself).
std::string torchscript_archive_problem(const std::string& path);

} // namespace timbre
