// Audio reader fuzz target: the input is written to a file and read both as a
// 16-bit WAV file and as an audio file of any format; on success every sample
// is touched before the record is released.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_input_file.h"
#include "timbre.h"

namespace {

// Every sample read and bounded: |x| <= `bound` each (infinity for float encodings).
void touch_every_sample(const AudioData& audio, float bound) {
    if (audio.samples == nullptr || audio.num_samples <= 0) {
        std::abort();
    }
    for (int32_t i = 0; i < audio.num_samples; ++i) {
        if (!(std::fabs(audio.samples[i]) <= bound)) {
            std::abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* path = timbre::fuzz::input_as_file(data, size);
    if (path == nullptr) {
        return 0;
    }
    AudioData audio{};
    if (audio_read_wav(path, &audio) == 0) {
        touch_every_sample(audio, 1.0f);
    }
    audio_free(&audio);
    if (audio_read_file(path, &audio) == 0) {
        // The reader's promises: a layout within bounds, whole frames, finite samples.
        if (audio.channels < 1 || audio.channels > 64 || audio.sample_rate < 1000 || audio.sample_rate > 768000 ||
            audio.num_frames * audio.channels != audio.num_samples) {
            std::abort();
        }
        touch_every_sample(audio, INFINITY);
    } else if (audio.samples != nullptr || audio.num_samples != 0) {
        std::abort();
    }
    audio_free(&audio);
    return 0;
}
