// The sizes that the voice converter's stages agree on.
#pragma once

#include <cstdint>

namespace timbre::freevc {

constexpr int64_t kContentChannels = 1024; // values per content frame: WavLM's feature width
constexpr int64_t kSpeakerChannels = 256;  // values of a speaker embedding
constexpr int64_t kSamplesPerFrame = 480;  // output samples per content frame (20 ms)
constexpr int kOutputRate = 24000;         // Hz of the converted audio; the input rate is kConverterRate

} // namespace timbre::freevc
