// The voice-conversion unit's internal interface: paths and tensors in,
// a loaded converter or converted samples out. Every failure is thrown as a
// timbre::Error.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <torch/types.h>

#include "audio_io/converter_input.h"
#include "base/load_options.h"
#include "freevc/convert_pipeline.h"
#include "freevc/freevc_context.h"

namespace timbre::freevc {

// Builds the converter from a weights manifest and, when `wavlm` is given,
// loads its WavLM companion on the same device (a failed companion load only
// warns: the context then cannot convert, and says why). Throws IO or FORMAT
// for a manifest that cannot be read, MODEL for one that fills no parameter.
// With `options.strict`, MODEL also for a manifest that leaves any parameter
// unfilled, and the companion's failure for one that does not load.
std::unique_ptr<FreeVCContext> load(const std::filesystem::path& manifest,
                                    const std::optional<std::filesystem::path>& wavlm, const LoadOptions& options);

// [count] 16 kHz mono source and target (any device) -> the source's words in
// the target's voice, 24 kHz mono. Throws MODEL for a context without WavLM.
Waveform convert(const FreeVCContext& context, const torch::Tensor& source, const torch::Tensor& target);

// The same with a speaker embedding ([256] values) in place of a target.
Waveform convert_with_embedding(const FreeVCContext& context, const torch::Tensor& source,
                                const torch::Tensor& embedding);

// [count] 16 kHz mono target -> unit-length [256] speaker embedding on the CPU.
torch::Tensor speaker_embedding(const FreeVCContext& context, const torch::Tensor& target);

// Recordings of one voice (at least one, each as for speaker_embedding) ->
// the mean of their speaker embeddings renormalised to unit length, [256] on
// the CPU. Every recording is checked before the first is encoded; a failure
// names the recording by its index.
torch::Tensor voice_embedding(const FreeVCContext& context, const std::vector<torch::Tensor>& recordings);

// Audio files (audio_io::read_file) of any rate and channel count in, brought
// to 16 kHz mono as `resampling` says; a 24 kHz mono 16-bit WAV file out. Both
// inputs are read and prepared before the conversion starts.
void convert_files(const FreeVCContext& context, const std::filesystem::path& source,
                   const std::filesystem::path& target, const std::filesystem::path& output, audio_io::Resampling resampling);

} // namespace timbre::freevc
