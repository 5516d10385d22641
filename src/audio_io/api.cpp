// The exported WAV functions, each a guard around the unit's internal call.
#include <cstdlib>
#include <cstring>

#include <torch/torch.h>

#include "audio_io/audio_io.h"
#include "base/boundary.h"
#include "timbre.h"

namespace {

[[noreturn]] void fail_null(const char* what) { timbre::fail(TIMBRE_ERROR_INVALID_ARGUMENT, "%s is NULL", what); }

} // namespace

extern "C" {

int audio_read_wav(const char* path, AudioData* out) noexcept {
    return timbre::api_call(timbre::Unit::audio, -1, [&] {
        if (path == nullptr) {
            fail_null("path");
        }
        if (out == nullptr) {
            fail_null("out");
        }
        *out = AudioData{};
        const timbre::audio_io::Audio audio = timbre::audio_io::read_wav(path);
        const auto count = static_cast<int32_t>(audio.samples.numel());
        auto* samples = static_cast<float*>(std::malloc(sizeof(float) * static_cast<size_t>(count)));
        if (samples == nullptr) {
            timbre::fail(TIMBRE_ERROR_OUT_OF_MEMORY, "Out of memory for the %d samples of %s", static_cast<int>(count),
                         path);
        }
        std::memcpy(samples, audio.samples.data_ptr<float>(), sizeof(float) * static_cast<size_t>(count));
        out->samples = samples;
        out->num_samples = count;
        out->sample_rate = audio.sample_rate;
        out->channels = audio.channels;
        out->num_frames = audio.frames();
        return 0;
    });
}

int audio_write_wav(const char* path, const AudioData* audio) noexcept {
    return timbre::api_call(timbre::Unit::audio, -1, [&] {
        if (path == nullptr) {
            fail_null("path");
        }
        if (audio == nullptr) {
            fail_null("audio");
        }
        if (audio->samples == nullptr) {
            fail_null("audio->samples");
        }
        if (audio->num_samples <= 0) {
            timbre::fail(TIMBRE_ERROR_INVALID_ARGUMENT, "audio->num_samples is %d (must be positive)",
                         static_cast<int>(audio->num_samples));
        }
        const torch::Tensor samples = torch::from_blob(audio->samples, {audio->num_samples}, torch::kFloat);
        timbre::audio_io::write_wav(path, samples, audio->sample_rate, audio->channels);
        return 0;
    });
}

void audio_free(AudioData* audio) noexcept {
    timbre::api_call_void(timbre::Unit::audio, [&] {
        if (audio == nullptr || audio->samples == nullptr) {
            return;
        }
        std::free(audio->samples);
        audio->samples = nullptr;
        audio->num_samples = 0;
    });
}

AudioData audio_from_floats(float* samples, int32_t num_samples, int32_t sample_rate, int32_t channels) noexcept {
    return timbre::api_call(timbre::Unit::audio, AudioData{}, [&] {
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
