// WAV reader fuzz target: the input is written to a file and read as a WAV
// file; on success every sample is touched before the record is released.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_input_file.h"
#include "timbre.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* path = timbre::fuzz::input_as_file(data, size);
    if (path == nullptr) {
        return 0;
    }
    AudioData audio{};
    if (audio_read_wav(path, &audio) == 0) {
        if (audio.samples == nullptr || audio.num_samples <= 0) {
            std::abort();
        }
        float sum = 0.0f;
        for (int32_t i = 0; i < audio.num_samples; ++i) {
            sum += std::fabs(audio.samples[i]);
        }
        if (!(sum <= static_cast<float>(audio.num_samples))) {
            std::abort();
        }
    }
    audio_free(&audio);
    return 0;
}
