// The exported audio functions, each a guard around the unit's internal call.
#include <cstdlib>
#include <cstring>
#include <string>

#include <torch/torch.h>

#include "audio_io/audio_io.h"
#include "audio_io/audio_limits.h"
#include "audio_io/converter_input.h"
#include "audio_io/resample.h"
#include "audio_io/resampler.h"
#include "audio_io/sound_file.h"
#include "base/boundary.h"
#include "timbre.h"

// The interface's figure is the converter's.
static_assert(TIMBRE_NETWORK_RATE == timbre::audio_io::kConverterRate);

namespace {

// Throws through fail and does not return, so code after a null check can dereference the pointer.
[[noreturn]] void fail_null(const char* what) { timbre::fail(TIMBRE_ERROR_INVALID_ARGUMENT, "%s is NULL", what); }

// Fills `out` with a copy of `samples` on the C heap; `what` names them in
// the out-of-memory text.
void hand_over(const torch::Tensor& samples, int32_t sample_rate, int32_t channels, int32_t frames, const char* what,
               AudioData* out) {
    // Counts floats over all channels, while num_frames counts one per channel group: one second
    // of 44100 Hz stereo gives 88200 samples and 44100 frames.
    const auto count = static_cast<int32_t>(samples.numel());
    // Must come from malloc because audio_free releases it with std::free.
    auto* copy = static_cast<float*>(std::malloc(sizeof(float) * static_cast<size_t>(count)));
    // Checked before any field of `out` is set, so a failed allocation leaves the zeroed record
    // the caller prepared, not counts without samples.
    if (copy == nullptr) {
        timbre::fail(TIMBRE_ERROR_OUT_OF_MEMORY, "Out of memory for the %d samples of %s", static_cast<int>(count),
                     what);
    }
    std::memcpy(copy, samples.data_ptr<float>(), sizeof(float) * static_cast<size_t>(count));
    out->samples = copy;
    out->num_samples = count;
    out->sample_rate = sample_rate;
    out->channels = channels;
    out->num_frames = frames;
}

// A record's samples as a tensor, only read: the unit copies before use.
torch::Tensor borrowed(const AudioData& audio) {
    // from_blob neither copies nor owns the array, so the tensor must not outlive the caller's
    // samples.
    return torch::from_blob(audio.samples, {audio.num_samples}, torch::kFloat);
}

// Tests the pointer before the count, so a zeroed record is reported as NULL samples. The channel
// count and rate are left to the functions that use them.
void require_samples(const AudioData& audio, const char* name) {
    if (audio.samples == nullptr) {
        fail_null((std::string(name) + "->samples").c_str());
    }
    if (audio.num_samples <= 0) {
        timbre::fail(TIMBRE_ERROR_INVALID_ARGUMENT, "%s->num_samples is %d (must be positive)", name,
                     static_cast<int>(audio.num_samples));
    }
}

// The checks of a function from record `in` to record `out`; `out` is
// zeroed once it is known to be another record.
void take_in_and_out(const AudioData* in, AudioData* out) {
    if (in == nullptr) {
        fail_null("in");
    }
    if (out == nullptr) {
        fail_null("out");
    }
    // Has to come before the zeroing below, which would otherwise wipe the input's own pointer and
    // count.
    if (in == out) {
        timbre::fail(TIMBRE_ERROR_INVALID_ARGUMENT, "in and out are the same record");
    }
    *out = AudioData{};
    // Runs after `out` is zeroed, so a refused input leaves an empty result and no stale one.
    require_samples(*in, "in");
}

} // namespace

extern "C" {

int audio_read_wav(const char* path, AudioData* out) noexcept {
    // The function is noexcept while every check reports by throwing, so the whole body runs
    // inside api_call; -1 stands against the 0 returned on success.
    return timbre::api_call(timbre::Unit::audio, -1, [&] {
        if (path == nullptr) {
            fail_null("path");
        }
        if (out == nullptr) {
            fail_null("out");
        }
        *out = AudioData{};
        const timbre::audio_io::Audio audio = timbre::audio_io::read_wav(path);
        // The tensor dies with this lambda, so the caller gets its own copy, to be released with
        // audio_free.
        hand_over(audio.samples, audio.sample_rate, audio.channels, audio.frames(), path, out);
        return 0;
    });
}

int32_t audio_read_file(const char* path, AudioData* out) noexcept {
    return timbre::api_call(timbre::Unit::audio, -1, [&] {
        if (path == nullptr) {
            fail_null("path");
        }
        if (out == nullptr) {
            fail_null("out");
        }
        *out = AudioData{};
        // Takes the same steps as audio_read_wav, but read_file also accepts WAV encodings that
        // read_wav refuses.
        const timbre::audio_io::Audio audio = timbre::audio_io::read_file(path);
        hand_over(audio.samples, audio.sample_rate, audio.channels, audio.frames(), path, out);
        return 0;
    });
}

int32_t audio_write_file(const char* path, const AudioData* audio) noexcept {
    return timbre::api_call(timbre::Unit::audio, -1, [&] {
        if (path == nullptr) {
            fail_null("path");
        }
        if (audio == nullptr) {
            fail_null("audio");
        }
        require_samples(*audio, "audio");
        // num_frames is not passed on, so a wrong value there has no effect on the file.
        timbre::audio_io::write_file(path, borrowed(*audio), audio->sample_rate, audio->channels);
        return 0;
    });
}

int32_t audio_resample(const AudioData* in, int32_t rate, AudioData* out) noexcept {
    return timbre::api_call(timbre::Unit::audio, -1, [&] {
        take_in_and_out(in, out);
        const torch::Tensor resampled = timbre::audio_io::resample(borrowed(*in), in->channels, in->sample_rate, rate);
        // Dividing by the channel count is sound only after resample, which has refused counts
        // outside 1 to 64. For 88200 stereo samples going from 44100 to 16000 Hz, 32000 samples
        // come back, hence 16000 frames.
        hand_over(resampled, rate, in->channels, static_cast<int32_t>(resampled.numel() / in->channels),
                  "the resampled audio", out);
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
        // The channel count goes through as given; write_wav takes 0 or less as 1.
        timbre::audio_io::write_wav(path, samples, audio->sample_rate, audio->channels);
        return 0;
    });
}

void audio_free(AudioData* audio) noexcept {
    timbre::api_call_void(timbre::Unit::audio, [&] {
        // An empty record is accepted, and since the pointer is cleared below, a second call on
        // the same record does nothing.
        if (audio == nullptr || audio->samples == nullptr) {
            return;
        }
        // Fits the malloc copies made by hand_over. A record from audio_from_floats points at the
        // caller's own array, which must not be passed here unless it came from malloc too.
        std::free(audio->samples);
        audio->samples = nullptr;
        audio->num_samples = 0;
    });
}

// Wraps the array without copying or checking it: the caller keeps ownership and must keep it
// alive as long as the record is used.
AudioData audio_from_floats(float* samples, int32_t num_samples, int32_t sample_rate, int32_t channels) noexcept {
    return timbre::api_call(timbre::Unit::audio, AudioData{}, [&] {
        AudioData audio{};
        audio.samples = samples;
        audio.num_samples = num_samples;
        audio.sample_rate = sample_rate;
        // The fallback to 1 also keeps the division below from dividing by zero. With 7 samples
        // and 2 channels, num_frames is 3 while num_samples stays 7.
        audio.channels = channels > 0 ? channels : 1;
        audio.num_frames = num_samples / audio.channels;
        return audio;
    });
}

int32_t audio_to_network_input(const AudioData* in, AudioData* out) noexcept {
    return timbre::api_call<int32_t>(timbre::Unit::audio, -1, [&] {
        take_in_and_out(in, out);
        // Needed up front because converter_input checks no layout itself: at 16 kHz it calls no
        // resampler, so a bad channel count would go unnoticed.
        timbre::audio_io::check_layout(TIMBRE_ERROR_INVALID_ARGUMENT, "input of", "audio_to_network_input",
                                       in->channels, in->sample_rate);
        const torch::Tensor mono = timbre::audio_io::converter_input(
            borrowed(*in), in->sample_rate, in->channels, "input", timbre::audio_io::Resampling::band_limited);
        // The copy matters even when nothing was converted: mono input at 16 kHz comes back as a
        // tensor still resting on the caller's array.
        hand_over(mono, timbre::audio_io::kConverterRate, 1, static_cast<int32_t>(mono.numel()), "the network input",
                  out);
        return 0;
    });
}

} // extern "C"
