// The sizes that the voice converter's stages agree on.
#pragma once

#include <cstdint>

namespace timbre::freevc {

constexpr int64_t kContentChannels = 1024;      // values per content frame: WavLM's feature width
constexpr int64_t kLatentChannels = 192;        // the latent from the content encoder through the flow to the generator
constexpr int64_t kHiddenChannels = 192;        // width of the content encoder's and the flow's WaveNet stacks
constexpr int64_t kSpeakerChannels = 256;       // values of a speaker embedding
constexpr int64_t kMelBands = 40;               // bands of the speaker encoder's mel frames
constexpr int64_t kSourceSamplesPerFrame = 320; // 16 kHz input samples per content frame
constexpr int64_t kOutputSamplesPerFrame = 480; // output samples per latent frame: the generator's upsampling
constexpr int kOutputRate = 24000;              // Hz of the converted audio; the input rate is kConverterRate

} // namespace timbre::freevc
