// Writing a whole output file so that a failure leaves no file claiming success.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

namespace timbre {

// Writes through `produce` into a new file beside `path` (mode from the umask)
// and renames it over `path` only once every byte and the close succeeded;
// on any failure the new file is removed and std::runtime_error says why.
// `produce` returns false when one of its writes failed. A destination that
// exists and is not a regular file (a device such as /dev/full, a pipe) is
// refused: the rename would replace it instead of writing to it.
void write_output_file(const std::string& path, const std::function<bool(std::FILE*)>& produce);

} // namespace timbre
