// The sizes that the voice converter's stages agree on.
#pragma once

#include <cstdint>

namespace timbre::freevc {

constexpr int64_t kContentChannels = 1024; // values per content frame: WavLM's feature width
constexpr int64_t kSpeakerChannels = 256;  // values of a speaker embedding
constexpr int kOutputRate = 24000;         // Hz of the converted audio; the input rate is kConverterRate

} // namespace timbre::freevc
