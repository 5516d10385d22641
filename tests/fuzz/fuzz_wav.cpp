// WAV reader fuzz target: the input is written to a file and read as a WAV
// file; on success every sample is touched before the record is released.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "timbre.h"

namespace {

std::string temp_path() {
    char path[] = "/tmp/fuzz_wav_XXXXXX";
    const int fd = mkstemp(path);
    if (fd >= 0) {
        close(fd);
    }
    return path;
}

const std::string& input_path() {
    static const std::string path = temp_path();
    static const bool cleanup = std::atexit([] { unlink(input_path().c_str()); }) == 0;
    (void)cleanup;
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& path = input_path();
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) {
        return 0;
    }
    const bool written = std::fwrite(data, 1, size, file) == size;
    std::fclose(file);
    if (!written) {
        return 0;
    }
    AudioData audio{};
    if (audio_read_wav(path.c_str(), &audio) == 0) {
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
