// timbre convert: voice conversion of WAV files with the FreeVC network.
#include <chrono>
#include <cstdio>
#include <string>

#include "command.h"
#include "device_option.h"
#include "file_checks.h"
#include "library_failure.h"
#include "precision_option.h"
#include "thread_option.h"
#include "timbre.h"

namespace timbre::cli {
namespace {

int run_convert(const std::vector<std::string>& args);

const Command kConvert{
    "convert",
    "SOURCE.wav TARGET.wav OUT.wav --model FREEVC_MANIFEST --wavlm WAVLM_CHECKPOINT [--cuda] [--threads N] "
    "[--precision float32|bfloat16]",
    "speak the words of SOURCE in the voice of TARGET (WAVs of any rate) as a 24 kHz mono WAV", run_convert};
const CommandRegistration kRegistration(kConvert);


int run_convert(const std::vector<std::string>& args) {
    ParsedArgs parsed;
    std::string error;
    if (!parse_args(args, {"--model", "--wavlm", kThreadsOption, kPrecisionOption}, {"--cuda"}, parsed, error)) {
        return usage_error(kConvert, error);
    }
    if (parsed.positional.size() != 3) {
        return usage_error(kConvert, "expected SOURCE.wav TARGET.wav OUT.wav");
    }
    if (!parsed.has("--model") || !parsed.has("--wavlm")) {
        return usage_error(kConvert, "--model and --wavlm are required");
    }
    if (const int status = apply_thread_option(kConvert, parsed); status != 0) {
        return status;
    }
    if (const int status = check_cuda_option(parsed); status != 0) {
        return status;
    }
    TimbreLoadOptions options;
    if (const int status = load_options_from(kConvert, parsed, options); status != 0) {
        return status;
    }
    const std::string& source = parsed.positional[0];
    const std::string& target = parsed.positional[1];
    const std::string& output = parsed.positional[2];
    const std::string model = parsed.value("--model");
    const std::string wavlm = parsed.value("--wavlm");
    if (!check_readable_file(source, "source WAV", error) || !check_readable_file(target, "target WAV", error) ||
        !check_readable_file(model, "FreeVC manifest", error) ||
        !check_readable_file(wavlm, "WavLM checkpoint", error) || !check_output_folder(output, "output WAV", error)) {
        return fail(error);
    }

    FreeVCContext* context = freevc_load_with_options(model.c_str(), wavlm.c_str(), &options);
    if (context == nullptr) {
        return fail(library_failure("cannot load the voice converter"));
    }
    const auto start = std::chrono::steady_clock::now();
    const int status = freevc_convert(context, source.c_str(), target.c_str(), output.c_str());
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    // Taken before the unload, which records its own outcome.
    const std::string failure = status != 0 ? library_failure("cannot convert into " + output) : "";
    freevc_unload(context);
    if (status != 0) {
        return fail(failure);
    }

    if (output_is_stream(output)) {
        // Written straight through: nothing to read back.
        std::fprintf(stderr, "wrote %s (conversion %.2f s, %s)\n", output.c_str(), elapsed.count(),
                     thread_count_text().c_str());
        return 0;
    }
    AudioData written{};
    if (audio_read_wav(output.c_str(), &written) != 0 || written.sample_rate <= 0) {
        audio_free(&written);
        return fail("the converted audio could not be read back from " + output);
    }
    const double duration = static_cast<double>(written.num_frames) / written.sample_rate;
    const int rate = written.sample_rate;
    audio_free(&written);
    std::printf("wrote %s: %.2f s, %d Hz mono\n", output.c_str(), duration, rate);
    if (duration > 0.0) {
        std::printf("real-time factor %.3f (conversion %.2f s, %s)\n", elapsed.count() / duration, elapsed.count(),
                    thread_count_text().c_str());
    }
    return 0;
}

} // namespace
} // namespace timbre::cli
