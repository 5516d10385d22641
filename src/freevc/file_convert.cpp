// Voice conversion from WAV file to WAV file: any rate and channel count in,
// 24 kHz mono out.
#include <cstdio>
#include <string>

#include <torch/torch.h>

#include "freevc/channel_mix.h"
#include "freevc/convert_pipeline.h"
#include "freevc/freevc_error.h"
#include "freevc/resample.h"
#include "timbre.h"
#include "base/error_text.h"
#include "base/thread_count.h"

namespace timbre::freevc {
namespace {

constexpr int kOutputRate = 24000;

// A record filled by audio_read_wav, released on every way out.
struct ReadAudio {
    AudioData data{};
    ReadAudio() = default;
    ReadAudio(const ReadAudio&) = delete;
    ReadAudio& operator=(const ReadAudio&) = delete;
    ~ReadAudio() { audio_free(&data); }
};

// Mono 16 kHz samples for the conversion: the record's own, or a mix-down or
// resampled copy that `storage` keeps alive.
struct ConverterInput {
    torch::Tensor storage;
    const float* samples = nullptr;
    int32_t count = 0;
};

ConverterInput converter_input(const AudioData& audio, const char* role) {
    torch::Tensor signal = torch::from_blob(audio.samples, {audio.num_samples}, torch::kFloat);
    if (audio.channels > 1) {
        signal = mix_to_mono(signal, audio.channels);
        std::fprintf(stderr, "[freevc] Mixed %s: %d channels -> mono\n", role, audio.channels);
    }
    if (audio.sample_rate != kConverterRate) {
        const int64_t length = signal.numel();
        // Refused before the interpolation allocates anything.
        interface_sample_count(resampled_length(length, audio.sample_rate), std::string("resampled ") + role);
        signal = resample_audio(signal, audio.sample_rate);
        std::fprintf(stderr, "[freevc] Resampled %s: %dHz (%d) -> 16kHz (%d)\n", role, audio.sample_rate,
                     static_cast<int>(length), static_cast<int>(signal.numel()));
    }
    ConverterInput input;
    input.storage = signal.contiguous();
    input.samples = input.storage.data_ptr<float>();
    input.count = static_cast<int32_t>(input.storage.numel());
    return input;
}

const char* path_text(const char* path) { return path != nullptr ? path : "NULL path"; }

int convert_files(FreeVCContext* context, const char* source_path, const char* target_path, const char* output_path) {
    follow_thread_count(); // for the resampling before the conversion
    ReadAudio source;
    if (audio_read_wav(source_path, &source.data) != 0) {
        set_freevc_error("Failed to read source: %s", path_text(source_path));
        return -1;
    }
    ReadAudio target;
    if (audio_read_wav(target_path, &target.data) != 0) {
        set_freevc_error("Failed to read target: %s", path_text(target_path));
        return -1;
    }

    int32_t count = 0;
    std::unique_ptr<float[], HeapRelease> converted;
    {
        const ConverterInput source_input = converter_input(source.data, "source");
        const ConverterInput target_input = converter_input(target.data, "target");
        converted.reset(freevc_convert_audio(context, source_input.samples, source_input.count, target_input.samples,
                                             target_input.count, &count));
    }
    audio_free(&source.data);
    audio_free(&target.data);
    if (!converted) {
        return -1;
    }
    const AudioData output = audio_from_floats(converted.get(), count, kOutputRate, 1);
    return audio_write_wav(output_path, &output);
}

} // namespace
} // namespace timbre::freevc

extern "C" int freevc_convert(FreeVCContext* context, const char* source_path, const char* target_path,
                              const char* output_path) noexcept {
    return timbre::guarded(
        -1, [](const char* message) { timbre::freevc::set_freevc_error("Convert failed: %s", message); },
        [&] { return timbre::freevc::convert_files(context, source_path, target_path, output_path); });
}
