// A loaded model's path, device and parameters as fixed-layout JSON text.
#pragma once

#include <string>

#include "torchscript/torch_model.h"

namespace timbre {

std::string describe(const TorchModel& model);

} // namespace timbre
