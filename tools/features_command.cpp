// timbre features: WavLM Large content features of a WAV file, as a .npy file.
#include <cstdint>
#include <cstdio>
#include <string>

#include <torch/torch.h>

#include "command.h"
#include "device_option.h"
#include "file_checks.h"
#include "freevc/resample.h"
#include "npy_file.h"
#include "thread_option.h"
#include "timbre.h"

namespace timbre::cli {
namespace {

int run_features(const std::vector<std::string>& args);

const Command kFeatures{"features", "IN.wav OUT.npy --wavlm WAVLM_CHECKPOINT [--cuda] [--threads N]",
                        "WavLM features of IN (any rate; channels averaged, resampled to 16 kHz) as float32 "
                        "[frames, 1024] in a NumPy .npy file",
                        run_features};
const CommandRegistration kRegistration(kFeatures);

constexpr int64_t kMinimumSamples = 400; // one WavLM frame's receptive field

// The file's samples as one 16 kHz channel: channels averaged, then resampled
// by linear interpolation as the voice converter does.
torch::Tensor mono_16k(const AudioData& audio) {
    const int64_t channels = audio.channels > 0 ? audio.channels : 1;
    const int64_t frames = audio.num_samples / channels;
    torch::Tensor interleaved =
        torch::from_blob(audio.samples, {frames, channels}, torch::kFloat32).clone();
    torch::Tensor mono = interleaved.mean(1);
    return freevc::resample_audio(mono, audio.sample_rate).contiguous();
}

int run_features(const std::vector<std::string>& args) {
    ParsedArgs parsed;
    std::string error;
    if (!parse_args(args, {"--wavlm", kThreadsOption}, {"--cuda"}, parsed, error)) {
        return usage_error(kFeatures, error);
    }
    if (parsed.positional.size() != 2) {
        return usage_error(kFeatures, "expected IN.wav OUT.npy");
    }
    if (!parsed.has("--wavlm")) {
        return usage_error(kFeatures, "--wavlm is required");
    }
    if (const int status = apply_thread_option(kFeatures, parsed); status != 0) {
        return status;
    }
    if (const int status = check_cuda_option(parsed); status != 0) {
        return status;
    }
    const std::string& input = parsed.positional[0];
    const std::string& output = parsed.positional[1];
    const std::string checkpoint = parsed.value("--wavlm");
    if (!check_readable_file(input, "input WAV", error) ||
        !check_readable_file(checkpoint, "WavLM checkpoint", error) ||
        !check_output_folder(output, "output file", error)) {
        return fail(error);
    }

    torch::Tensor samples;
    try {
        AudioData audio{};
        if (audio_read_wav(input.c_str(), &audio) != 0) {
            return fail("cannot read " + input + " as a 16-bit PCM WAV file");
        }
        samples = audio.num_samples > 0 ? mono_16k(audio) : torch::zeros({0});
        audio_free(&audio);
    } catch (const std::exception& failure) {
        return fail("cannot prepare the audio of " + input + ": " + failure.what());
    }
    if (samples.numel() > INT32_MAX) {
        return fail(input + " is too long: " + std::to_string(samples.numel()) + " samples at 16 kHz");
    }
    if (samples.numel() < kMinimumSamples) {
        return fail(input + " is too short: " + std::to_string(samples.numel()) + " samples at 16 kHz, at least " +
                    std::to_string(kMinimumSamples) + " needed");
    }

    WavLMContext* context = wavlm_load(checkpoint.c_str(), cuda_flag(parsed));
    if (context == nullptr) {
        const char* text = wavlm_get_last_error();
        return fail(text != nullptr ? text : "cannot load the WavLM checkpoint");
    }
    int32_t dim = 0;
    int32_t frames = 0;
    float* features = wavlm_extract_features(context, samples.data_ptr<float>(),
                                             static_cast<int32_t>(samples.numel()), &dim, &frames);
    wavlm_unload(context);
    if (features == nullptr) {
        const char* text = wavlm_get_last_error();
        return fail(text != nullptr ? text : "feature extraction failed");
    }
    const bool written = write_npy_float32(output, features, frames, dim, error);
    torch_free(features);
    if (!written) {
        return fail(error);
    }
    std::printf("wrote %s: %d frames x %d features (%s)\n", output.c_str(), frames, dim,
                thread_count_text().c_str());
    return 0;
}

} // namespace
} // namespace timbre::cli
