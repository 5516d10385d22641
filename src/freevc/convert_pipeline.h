// The stages of a voice conversion: content features of the source, speaker
// embedding of the target, and the network run that turns both into 24 kHz
// samples. Each stage throws on failure; the callers switch gradients off.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include <torch/types.h>

#include "freevc/chunked_synthesis.h"
#include "freevc/freevc_context.h"

namespace timbre::freevc {

struct HeapRelease {
    void operator()(float* block) const noexcept { std::free(block); }
};

// Converted samples in a C heap block, ready to hand to the caller.
struct Waveform {
    std::unique_ptr<float[], HeapRelease> samples;
    int32_t count = 0;
    // A [count] view of the block (no copy), valid while the block lives.
    torch::Tensor tensor() const;
};

// Throws MODEL "WavLM not loaded" (with the companion's failure, when one was
// asked for) for a context that cannot convert.
void require_wavlm(const FreeVCContext& context);

// [count] source samples -> [1, 1024, T] content features on the context's
// device, through its WavLM extractor (which must be loaded). Logs the frame
// count and the features' statistics.
torch::Tensor content_features(const FreeVCContext& context, const torch::Tensor& source);

// [count] target samples -> unit-length [1, 256, 1] speaker embedding on the
// context's device: trim, loudness floor, mel spectrogram, speaker encoder,
// on the few threads of SmallStageThreads whatever the pool's size.
torch::Tensor target_embedding(const FreeVCContext& context, const torch::Tensor& target);

// Content features and speaker embedding -> 480 samples per feature frame,
// peak-normalised when louder than 0.01. The network runs over the time axis
// in pieces of `sizes` frames.
Waveform synthesize(const FreeVCContext& context, const torch::Tensor& features, const torch::Tensor& embedding,
                    const ChunkSizes& sizes = ChunkSizes{});

// One "[freevc] <label>: shape=[...] min= max= mean= std=" debug line, computed
// only when debug lines pass.
void dump_tensor(const char* label, const torch::Tensor& tensor);

} // namespace timbre::freevc
