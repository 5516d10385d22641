// Names of the network's parameters in a model folder of the transformers
// library (WavLM, HuBERT and wav2vec 2.0 alike).
#pragma once

#include <string>
#include <vector>

namespace timbre::wavlm {

// The folder's possible names for a parameter of WavLMModelImpl, in the
// order to try: the bare model's, then under the model type's prefix
// ("wavlm.", "hubert.", "wav2vec2.") as a model with a task head saves it.
// The positional convolution's weight norm has two spellings (weight_g and
// weight_v, or the parametrization's original0 and original1).
std::vector<std::string> transformers_names(const std::string& name, const std::string& model_type);

} // namespace timbre::wavlm
