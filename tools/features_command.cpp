// timbre features: WavLM Large content features of a WAV file, as a .npy file.
#include <cstdint>
#include <cstdio>
#include <string>

#include <torch/torch.h>

#include "command.h"
#include "device_option.h"
#include "file_checks.h"
#include "freevc/converter_input.h"
#include "library_failure.h"
#include "npy_file.h"
#include "precision_option.h"
#include "thread_option.h"
#include "timbre.h"
#include "wavlm/wavlm.h"

namespace timbre::cli {
namespace {

int run_features(const std::vector<std::string>& args);

const Command kFeatures{"features",
                        "IN.wav OUT.npy --wavlm WAVLM_CHECKPOINT [--cuda] [--threads N] "
                        "[--precision float32|bfloat16]",
                        "WavLM features of IN (any rate; channels averaged, resampled to 16 kHz) as float32 "
                        "[frames, 1024] in a NumPy .npy file",
                        run_features};
const CommandRegistration kRegistration(kFeatures);

int run_features(const std::vector<std::string>& args) {
    ParsedArgs parsed;
    std::string error;
    if (!parse_args(args, {"--wavlm", kThreadsOption, kPrecisionOption}, {"--cuda"}, parsed, error)) {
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
    TimbreLoadOptions options;
    if (const int status = load_options_from(kFeatures, parsed, options); status != 0) {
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
    AudioData audio{};
    if (audio_read_wav(input.c_str(), &audio) != 0) {
        return fail("cannot read " + input + " as a 16-bit PCM WAV file: " + library_failure("no reason given"));
    }
    try {
        // Channels averaged and resampled as the voice converter does.
        const torch::Tensor interleaved = torch::from_blob(audio.samples, {audio.num_samples}, torch::kFloat);
        samples = freevc::converter_input(interleaved, audio.sample_rate, audio.channels, "input").clone();
        audio_free(&audio);
    } catch (const std::exception& failure) {
        audio_free(&audio);
        return fail("cannot prepare the audio of " + input + ": " + failure.what());
    }
    if (samples.numel() > INT32_MAX) {
        return fail(input + " is too long: " + std::to_string(samples.numel()) + " samples at 16 kHz");
    }
    if (samples.numel() < wavlm::kMinimumSamples) {
        return fail(input + " is too short: " + std::to_string(samples.numel()) + " samples at 16 kHz, at least " +
                    std::to_string(wavlm::kMinimumSamples) + " needed");
    }

    WavLMContext* context = wavlm_load_with_options(checkpoint.c_str(), &options);
    if (context == nullptr) {
        return fail(library_failure("cannot load the WavLM checkpoint"));
    }
    int32_t dim = 0;
    int32_t frames = 0;
    float* features = wavlm_extract_features(context, samples.data_ptr<float>(),
                                             static_cast<int32_t>(samples.numel()), &dim, &frames);
    // Taken before the unload, which records its own outcome.
    const std::string failure = features == nullptr ? library_failure("feature extraction failed") : "";
    wavlm_unload(context);
    if (features == nullptr) {
        return fail(failure);
    }
    const bool written = write_npy_float32(output, features, frames, dim, error);
    torch_free(features);
    if (!written) {
        return fail(error);
    }
    std::fprintf(summary_stream(output), "wrote %s: %d frames x %d features (%s)\n", output.c_str(), frames, dim,
                thread_count_text().c_str());
    return 0;
}

} // namespace
} // namespace timbre::cli
