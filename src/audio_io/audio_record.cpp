// The AudioData record: building one around a caller's array, and releasing
// the samples of one the reader filled.
#include <cstdlib>

#include "timbre.h"
#include "base/error_text.h"

extern "C" {

void audio_free(AudioData* audio) noexcept {
    timbre::guarded_void(timbre::ignore_error, [&] {
        if (audio == nullptr || audio->samples == nullptr) {
            return;
        }
        std::free(audio->samples);
        audio->samples = nullptr;
        audio->num_samples = 0;
    });
}

AudioData audio_from_floats(float* samples, int32_t num_samples, int32_t sample_rate, int32_t channels) noexcept {
    return timbre::guarded(AudioData{}, timbre::ignore_error, [&] {
        AudioData audio{};
        audio.samples = samples;
        audio.num_samples = num_samples;
        audio.sample_rate = sample_rate;
        audio.channels = channels > 0 ? channels : 1;
        audio.num_frames = num_samples / audio.channels;
        return audio;
    });
}

} // extern "C"
