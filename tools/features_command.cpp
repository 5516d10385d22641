// timbre features: WavLM Large features of recordings as .npy files, the
// final ones or those of any layer, one file or a batch with one model load.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "audio_input.h"
#include "batch.h"
#include "command.h"
#include "file_checks.h"
#include "hub_model.h"
#include "interrupt.h"
#include "library_failure.h"
#include "load_option.h"
#include "network_options.h"
#include "npy_file.h"
#include "standard_streams.h"
#include "thread_option.h"
#include "timbre.h"

namespace timbre::cli {
namespace {

// Both the highest layer --layer takes and the value that stands for the final features, which is
// also the default.
constexpr int32_t kLayers = 24;
// Lies outside 0..24, and parse_layer refuses a minus sign, so no number typed by the user can be
// taken for it.
constexpr int32_t kAllLayers = -1;

int run_features(const std::vector<std::string>& args);

const Command kFeatures{
    "features",
    "IN.wav OUT.npy --wavlm WAVLM_CHECKPOINT [options]\n"
    "--out-dir DIR IN.wav... [--list FILE] --wavlm WAVLM_CHECKPOINT [options]",
    "WavLM features of IN (any format libsndfile reads, any rate; channels averaged, resampled band-limited to 16 kHz) "
    "as float32 [frames, E] (E = 1024 for WavLM Large) in a NumPy .npy file",
    with_options({{"--wavlm", "WAVLM_CHECKPOINT", "the WavLM Large checkpoint, a model folder (config.json + weights) or a model hub "
                                                             "name ORG/NAME (required)"},
                  {"--encoder", "MODEL", "the same as --wavlm: a speech encoder's checkpoint, folder or hub name"},
                  {"--layer", "N|all",
                   "a layer's output instead: 0 the transformer's input, 1..L each layer's (L the encoder's layer "
                   "count, 24 for WavLM Large; L: the features); all: [L + 1, frames, E]"}},
                 with_options(batch_options(), network_options())),
    run_features};
const CommandRegistration kRegistration(kFeatures);

// --layer's value: 0..24, or kAllLayers; the features (24) without it.
bool parse_layer(const ParsedArgs& parsed, int32_t& layer) {
    // Without the option the text is "24", which goes through the same checks as a typed value.
    const std::string text = parsed.value("--layer", std::to_string(kLayers));
    if (text == "all") {
        layer = kAllLayers;
        return true;
    }
    // At most two digits get through, so stoi can neither throw nor overflow. "7" and "07" both
    // give 7, "-1" fails on its sign, and "99" is converted but then refused by the comparison
    // with 24.
    if (text.empty() || text.size() > 2 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    layer = static_cast<int32_t>(std::stoi(text));
    return layer <= kLayers;
}

// The 16 kHz samples of `path`, long enough for one frame.
bool read_input(const std::string& path, std::vector<float>& samples, std::string& error) {
    if (!read_network_input(path, samples, error)) {
        return false;
    }
    // Checked here so that the message can give both lengths. The count is of samples after the
    // conversion to 16 kHz, not of those in the file.
    if (samples.size() < static_cast<size_t>(TIMBRE_WAVLM_MINIMUM_SAMPLES)) {
        error = input_name(path) + " is too short: " + std::to_string(samples.size()) +
                " samples at 16 kHz, at least " + std::to_string(TIMBRE_WAVLM_MINIMUM_SAMPLES) + " needed";
        return false;
    }
    return true;
}

// Extracts the features asked for and writes them to the job's output; ""
// when done, else why not.
std::string extract_into(WavLMContext* context, const std::vector<float>& samples, int32_t layer, const BatchJob& job,
                         bool report) {
    const auto count = static_cast<int32_t>(samples.size());
    // Only the call for all layers fills this in; for the other two it stays 1 and is not used in
    // the shape.
    int32_t layers = 1;
    int32_t dim = 0;
    int32_t frames = 0;
    // One of three calls is made: all layers, the final features for 24, or a single layer for
    // 0..23. Each hands back a buffer that this function has to release with torch_free.
    float* features =
        layer == kAllLayers ? wavlm_extract_all_layer_features(context, samples.data(), count, &layers, &dim, &frames)
        : layer == kLayers  ? wavlm_extract_features(context, samples.data(), count, &dim, &frames)
                            : wavlm_extract_layer_features(context, samples.data(), count, layer, &dim, &frames);
    if (features == nullptr) {
        return input_name(job.input) + ": " + library_failure("feature extraction failed");
    }
    // Slowest dimension first. With 24 layers, "all" gives {25, frames, dim}, the transformer's
    // input being the extra one; otherwise the shape is {frames, dim}.
    const std::vector<int64_t> shape =
        layer == kAllLayers ? std::vector<int64_t>{layers, frames, dim} : std::vector<int64_t>{frames, dim};
    std::string error;
    // The result is kept rather than returned at once, so that the buffer is freed whether or not
    // the write succeeded.
    const bool written = write_npy_float32(job.output, features, shape, error);
    torch_free(features);
    if (!written) {
        return error;
    }
    // report is false in a batch, where the caller prints a summary for the whole run instead of
    // this line.
    if (report && !quiet()) {
        const std::string layer_text = layer == kAllLayers ? std::to_string(layers) + " layers x " : "";
        std::fprintf(report_stream(job.output), "wrote %s: %s%d frames x %d features (%s)\n",
                     output_name(job.output).c_str(), layer_text.c_str(), frames, dim, thread_count_text().c_str());
    }
    return "";
}

// Turns both forms of the command into a list of jobs, so that one path serves them: options,
// model path, preparation, a single model load, then extract_into for each job. The single form
// differs in that its paths are checked and its input is read before the load.
int run_features(const std::vector<std::string>& args) {
    ParsedArgs parsed;
    std::string error;
    if (!parse_args(args, kFeatures.options, parsed, error)) {
        return usage_error(kFeatures, error);
    }
    // --out-dir alone decides the form. With it every positional argument is an input; without it
    // there must be exactly two, the input and the output.
    const bool batch = parsed.has("--out-dir");
    std::vector<BatchJob> jobs;
    if (batch) {
        std::vector<std::string> inputs;
        if (!batch_inputs(parsed, parsed.positional, inputs, error) ||
            !batch_jobs(parsed.value("--out-dir"), inputs, ".npy", jobs, error)) {
            return usage_error(kFeatures, error);
        }
    } else if (parsed.has("--list") || parsed.has("--overwrite")) {
        return usage_error(kFeatures, "--list and --overwrite go with --out-dir");
    } else if (parsed.positional.size() != 2) {
        return usage_error(kFeatures, "expected IN.wav OUT.npy");
    } else {
        jobs.push_back({parsed.positional[0], parsed.positional[1]});
    }
    // Together with the next test this leaves exactly one of the two options set, which the choice
    // of the model's path below relies on.
    if (!parsed.has("--wavlm") && !parsed.has("--encoder")) {
        return usage_error(kFeatures, "--wavlm is required (or --encoder)");
    }
    if (parsed.has("--wavlm") && parsed.has("--encoder")) {
        return usage_error(kFeatures, "--wavlm and --encoder both name the model: give one");
    }
    int32_t layer = kLayers;
    if (!parse_layer(parsed, layer)) {
        return usage_error(kFeatures, "--layer takes 0..24 or all, not '" + parsed.value("--layer") + "'");
    }
    TimbreLoadOptions options;
    if (const int status = run_options_from(kFeatures, parsed, options); status != 0) {
        return status;
    }
    std::string checkpoint;
    // model_path_option comes first and fills checkpoint, the path loaded later. The checks on
    // jobs[0] are for the single form only; the evaluation stops at the first failure, whose text
    // is in error.
    if (!model_path_option(parsed.value(parsed.has("--wavlm") ? "--wavlm" : "--encoder"), "WavLM checkpoint",
                           checkpoint, error) ||
        (!batch && !is_standard_stream(jobs[0].output) && !check_output_folder(jobs[0].output, "output file", error)) ||
        (!batch && !check_output_is_no_input(output_path(jobs[0].output), {jobs[0].input}, error))) {
        return fail(error);
    }
    Batch run(jobs, batch && !parsed.has("--overwrite"), "input audio");
    // Zero ends the command here, before the cost of loading a model.
    if (run.prepare() == 0) {
        return batch ? run.summary(stdout) : run.exit_status();
    }
    // The single file is read before the load, so that a bad one fails at once.
    std::optional<std::vector<float>> single_input;
    // The optional holds a value in the single form only, which is how the job function below
    // knows that its samples are already in memory.
    if (!batch) {
        single_input.emplace();
        if (!read_input(jobs[0].input, *single_input, error)) {
            return fail(error);
        }
    }

    WavLMContext* context = wavlm_load_with_options(checkpoint.c_str(), &options);
    if (context == nullptr) {
        return fail(library_failure("cannot load the WavLM checkpoint"));
    }
    // The function returns "" for a finished job and otherwise the reason it failed, so a bad
    // recording is reported as a value and not by leaving run_features. It captures locals by
    // reference and uses context, so run() has to be over before the unload.
    run.run(
        [&](const BatchJob& job) -> std::string {
            std::vector<float> samples;
            std::string failure;
            if (single_input) {
                // Moving the samples out is right only because the single form has exactly one
                // job. The optional still counts as filled afterwards, so a second job would not
                // read its own input.
                samples = std::move(*single_input);
            } else if (!read_input(job.input, samples, failure)) {
                return failure;
            }
            return extract_into(context, samples, layer, job, !batch);
        },
        batch);
    wavlm_unload(context);
    // A batch leaves its exit status to the summary. A single file reports an interrupt first and
    // otherwise the status of its one job.
    return batch ? run.summary(stdout) : interrupt_signal() != 0 ? interrupted_exit() : run.exit_status();
}

} // namespace
} // namespace timbre::cli
