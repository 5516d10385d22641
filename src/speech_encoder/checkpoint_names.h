// Names of the network's parameters in a WavLM checkpoint.
#pragma once

#include <string>

namespace timbre::wavlm {

// The checkpoint's name for a parameter of WavLMModelImpl. Registration names
// cannot hold dots, so the checkpoint's nested module paths ("encoder.layers",
// "encoder.pos_conv.0", the layer norm at ".2.1" of a waveform layer) are
// flattened in the network and restored here.
std::string wavlm_checkpoint_name(const std::string& name);

} // namespace timbre::wavlm
