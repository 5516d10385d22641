/*
 * Turns interleaved audio into the converter's mono signal, skipping each step the input does not
 * need. Mixing comes first, so the length check and either resampler deal with a single channel.
 */
#include "audio_io/converter_input.h"

#include <string>

#include <torch/torch.h>

#include "audio_io/audio_limits.h"
#include "audio_io/channel_mix.h"
#include "audio_io/resample.h"
#include "audio_io/resampler.h"
#include "base/log.h"

namespace timbre::audio_io {

torch::Tensor converter_input(const torch::Tensor& interleaved, int32_t sample_rate, int32_t channels, const char* role,
                              Resampling resampling) {
    torch::Tensor signal = interleaved;
    if (channels > 1) {
        signal = mix_to_mono(signal, channels);
        log_line(TIMBRE_LOG_INFO, "[freevc] Mixed %s: %d channels -> mono", role, static_cast<int>(channels));
    }
    if (sample_rate != kConverterRate) {
        // Taken after mixing, so it counts frames. A rate of 0 or less gives a resampled length of
        // 0, passes the check below and is refused by the resampler.
        const int64_t length = signal.numel();
        // Refused before either resampler allocates anything.
        interface_sample_count(resampled_length(length, sample_rate), std::string("resampled ") + role);
        const bool band_limited = resampling == Resampling::band_limited;
        signal =
            band_limited ? resample(signal, 1, sample_rate, kConverterRate) : resample_audio(signal, sample_rate, role);
        log_line(TIMBRE_LOG_INFO, "[freevc] Resampled %s%s: %dHz (%d) -> 16kHz (%d)", role,
                 band_limited ? " (band-limited)" : "", static_cast<int>(sample_rate), static_cast<int>(length),
                 static_cast<int>(signal.numel()));
    }
    // With neither step taken, the result can share memory with the input, so a caller who needs
    // its own samples must copy them.
    return signal.contiguous();
}

} // namespace timbre::audio_io
