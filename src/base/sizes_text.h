// Tensor sizes as the messages and manifests write them.
#pragma once

#include <string>

#include <c10/util/ArrayRef.h>

namespace timbre {

// "[2, 3, 4]"; "[]" for a scalar.
std::string sizes_text(c10::IntArrayRef sizes);

} // namespace timbre
