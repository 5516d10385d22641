// The WavLM unit's internal interface: a checkpoint path in, a loaded network
// out; samples in as a tensor, features out as a tensor on the network's
// device. Every failure is thrown as a timbre::Error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include <torch/types.h>

#include "base/load_options.h"
#include "wavlm/wavlm_context.h"

namespace timbre::wavlm {

constexpr int64_t kFeatureWidth = 1024;   // values per frame of WavLM Large
constexpr int64_t kMinimumSamples = 400;  // one frame's receptive field in WavLM Large

// Builds WavLM Large and fills it from a framework checkpoint (zip or legacy
// format) whose "model" entry is the state dict; or, given a model folder of
// the transformers library, builds the network its config.json describes
// and fills it from the folder's weights (folder_weights.h). Then moves it
// to the device of `options`. Throws IO for a missing or unreadable file,
// FORMAT for one that is not a checkpoint or a damaged configuration,
// UNSUPPORTED for a configuration this network does not compute, MODEL for
// weights that hold none of the network's parameters, or with
// `options.strict` for weights that leave any parameter unfilled.
std::unique_ptr<WavLMContext> load(const std::filesystem::path& checkpoint, const LoadOptions& options);

// [count] 16 kHz mono samples (any device) -> [frames, E] features on the
// context's device, frames = (count - field) / stride + 1 (WavLM Large:
// E = 1024, field 400, stride 320). NaN or infinite samples
// throw INVALID_ARGUMENT; a failure of the network (too few samples, no
// network) throws MODEL "Extract failed: ...", features that are not finite
// MODEL "Extract: the features are not finite: ...".
torch::Tensor extract_features(const WavLMContext& context, const torch::Tensor& samples);

// Throws INVALID_ARGUMENT for a layer outside 0..layers of the context's network.
void check_layer(const WavLMContext& context, int64_t layer);

// Hidden state `layer` of the transformer (WavLMModelImpl::hidden_states:
// 0 its input, 1..layers each layer's output, the last one extract_features's
// result bit for bit) as [frames, E] on the context's device; the layers
// after it do not run. Throws as check_layer and as extract_features.
torch::Tensor extract_layer_features(const WavLMContext& context, const torch::Tensor& samples, int64_t layer);

// Every hidden state, 0..layers, from one pass: [layers + 1, frames, E] on
// the CPU.
torch::Tensor extract_all_layer_features(const WavLMContext& context, const torch::Tensor& samples);

} // namespace timbre::wavlm
