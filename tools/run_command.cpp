// timbre run MODEL IN.wav OUT.wav: a TorchScript model's forward on an audio file's samples.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "audio_input.h"
#include "command.h"
#include "file_checks.h"
#include "interrupt.h"
#include "library_failure.h"
#include "standard_streams.h"
#include "thread_option.h"
#include "timbre.h"

namespace timbre::cli {
namespace {

// A std::string must not be built from a null pointer, so a missing message gets a fixed text.
std::string last_error() {
    const char* text = torch_get_last_error();
    return text != nullptr ? text : "unknown error";
}

struct UnloadModel {
    void operator()(TorchModel* model) const noexcept { torch_unload_model(model); }
};
struct FreeAudio {
    void operator()(AudioData* audio) const noexcept { audio_free(audio); }
};
struct FreeBlock {
    void operator()(float* block) const noexcept { torch_free(block); }
};

// Declared ahead because kRun holds its address while the body reads kRun.options.
int run_model(const std::vector<std::string>& args);

const Command kRun{"run",
                   "MODEL IN.wav OUT.wav [--threads N]",
                   "run a TorchScript model's forward on an audio file's samples and write its output as WAV",
                   {{kThreadsOption, "N", "threads of the model (0 or none: OMP_NUM_THREADS, else the usable cores)"}},
                   run_model};
// Must stay below kRun: objects of one file are initialised in order, and the registration copies
// a finished Command.
const CommandRegistration registration(kRun);

// Arguments, threads and output path are checked before the audio is read, and the audio before
// the model is loaded, so a mistake is reported without waiting for the load. Each library
// resource gets its owner as soon as it exists, so every later return releases it.
int run_model(const std::vector<std::string>& args) {
    ParsedArgs parsed;
    std::string error;
    if (!parse_args(args, kRun.options, parsed, error)) {
        return usage_error(kRun, error);
    }
    if (parsed.positional.size() != 3) {
        return usage_error(kRun, "run takes MODEL, IN.wav and OUT.wav");
    }
    if (const int status = apply_thread_option(kRun, parsed); status != 0) {
        return status;
    }
    const std::string& model_path = parsed.positional[0];
    const std::string& input_path = parsed.positional[1];
    const std::string& output_file = parsed.positional[2];

    // The folder check does not apply to '-'. The second check runs in both cases and compares the
    // path that will really be written with the audio and the model, so that neither is
    // overwritten by the result.
    if ((!is_standard_stream(output_file) && !check_output_folder(output_file, "output WAV", error)) ||
        !check_output_is_no_input(output_path(output_file), {input_path, model_path}, error)) {
        return fail(error);
    }
    AudioData input{};
    if (!read_audio(input_path, input, error)) {
        return fail(error);
    }
    // The struct itself is a local; the deleter only passes it to audio_free and never deletes it.
    const std::unique_ptr<AudioData, FreeAudio> input_owner(&input);
    if (input.num_samples <= 0) {
        return fail("audio file '" + input_name(input_path) + "' holds no samples");
    }

    const std::unique_ptr<TorchModel, UnloadModel> model(torch_load_model(model_path.c_str(), 0));
    if (!model) {
        return fail("cannot load model: " + last_error());
    }
    int32_t output_length = 0;
    // Declared after the model, so it is destroyed first: the output block is freed while the
    // model is still loaded.
    const std::unique_ptr<float, FreeBlock> output(
        torch_inference(model.get(), input.samples, input.num_samples, &output_length));
    if (!output) {
        return fail("cannot run model on '" + input_name(input_path) + "': " + last_error());
    }

    // Keep the input's channel layout when the output can be read that way.
    const int32_t channels = input.channels > 0 && output_length % input.channels == 0 ? input.channels : 1;
    // With a stereo input, 48000 output values are written as 2 channels, while 48001 cannot be
    // split evenly and become 1. The test for a positive channel count comes first because the
    // remainder would otherwise divide by zero.
    const AudioData result = audio_from_floats(output.get(), output_length, input.sample_rate, channels);
    if (audio_write_wav(output_path(output_file).c_str(), &result) != 0) {
        return fail("cannot write WAV file '" + output_name(output_file) + "': " + library_failure("no reason given"));
    }
    if (!quiet()) {
        std::fprintf(report_stream(output_file), "wrote %s: %d samples, %d channels at %d Hz (%s)\n",
                     output_name(output_file).c_str(), static_cast<int>(output_length), static_cast<int>(channels),
                     static_cast<int>(input.sample_rate), thread_count_text().c_str());
    }
    // The signal is looked at after the WAV has been written, so an interrupted exit status here
    // does not mean that the output is absent.
    return interrupt_signal() != 0 ? interrupted_exit() : 0;
}

} // namespace
} // namespace timbre::cli
