// Sample-rate conversion through libsoxr, every channel at once.
#include "audio_io/resampler.h"

#include <soxr.h>

#include <cstring>
#include <limits>

#include <torch/torch.h>

#include "audio_io/audio_limits.h"
#include "base/status.h"

namespace timbre::audio_io {

int64_t resampled_frames(int64_t frames, int32_t from_rate, int32_t to_rate) {
    // Adding half the divisor turns truncating division into rounding: 3 frames from 32000 to
    // 16000 Hz give (48000 + 16000) / 32000 = 2. The product is 64-bit because `frames` is.
    return (frames * to_rate + from_rate / 2) / from_rate;
}

torch::Tensor resample(const torch::Tensor& samples, int32_t channels, int32_t from_rate, int32_t to_rate) {
    // Both layout checks come first because the divisions below rely on a channel count and source
    // rate above zero.
    check_layout(TIMBRE_ERROR_INVALID_ARGUMENT, "input of", "the resampler", channels, from_rate);
    check_layout(TIMBRE_ERROR_INVALID_ARGUMENT, "output of", "the resampler", channels, to_rate);
    const int64_t count = samples.numel();
    if (count == 0 || count % channels != 0) {
        fail(TIMBRE_ERROR_INVALID_ARGUMENT, "Cannot resample %lld samples: not a positive number of %d-channel frames",
             static_cast<long long>(count), static_cast<int>(channels));
    }
    const int64_t frames = count / channels;
    const int64_t new_frames = resampled_frames(frames, from_rate, to_rate);
    const int64_t new_count = new_frames * channels;
    if (new_count > kMaxResampleGrowth * count || new_count > std::numeric_limits<int32_t>::max()) {
        fail(TIMBRE_ERROR_UNSUPPORTED,
             "Resampling %lld samples from %d Hz to %d Hz would give %lld samples (at most %lld times the input's "
             "and 2147483647)",
             static_cast<long long>(count), static_cast<int>(from_rate), static_cast<int>(to_rate),
             static_cast<long long>(new_count), static_cast<long long>(kMaxResampleGrowth));
    }
    // One frame going from 48000 to 16000 Hz gives 40000 / 48000 = 0 and ends here, before libsoxr
    // is handed an empty output.
    if (new_frames == 0) {
        fail(TIMBRE_ERROR_INVALID_ARGUMENT, "Cannot resample %lld frames from %d Hz to %d Hz: no whole frame results",
             static_cast<long long>(frames), static_cast<int>(from_rate), static_cast<int>(to_rate));
    }
    // libsoxr reads through a raw pointer, so the samples must be float32, on the CPU and without
    // gaps.
    const torch::Tensor input = samples.to(torch::kCPU, torch::kFloat).contiguous();
    if (from_rate == to_rate) {
        // The conversion above may return the caller's own storage, so the clone is what makes the
        // result independent.
        return input.clone();
    }
    torch::Tensor output = torch::empty({new_count}, torch::kFloat);
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    // Limits libsoxr to one thread.
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    size_t used = 0;
    size_t made = 0;
    // Lengths passed in and reported back are frames per channel, not samples, although the
    // buffers are interleaved. The single call also flushes the filter's tail.
    const soxr_error_t error = soxr_oneshot(
        from_rate, to_rate, static_cast<unsigned>(channels), input.data_ptr<float>(), static_cast<size_t>(frames),
        &used, output.data_ptr<float>(), static_cast<size_t>(new_frames), &made, &io, &quality, &runtime);
    // Tested before `made` is used; libsoxr reports success as a null error.
    if (error != nullptr) {
        fail(TIMBRE_ERROR_INTERNAL, "Resampling from %d Hz to %d Hz failed: %s", static_cast<int>(from_rate),
             static_cast<int>(to_rate), error);
    }
    // The filter's last frames, should it stop a rounding short, are silence.
    const size_t kept = made * static_cast<size_t>(channels);
    // torch::empty leaves memory uninitialised, so the unfilled end must be cleared: with 16000
    // stereo frames expected and 15999 made, the last 2 floats are set to zero.
    std::memset(output.data_ptr<float>() + kept, 0, sizeof(float) * (static_cast<size_t>(new_count) - kept));
    return output;
}

} // namespace timbre::audio_io
