// timbre convert: voice conversion of recordings with the FreeVC network, one
// file or a batch with one model load and one speaker embedding.
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "audio_input.h"
#include "batch.h"
#include "command.h"
#include "embedding_file.h"
#include "file_checks.h"
#include "hub_model.h"
#include "interrupt.h"
#include "library_failure.h"
#include "load_option.h"
#include "network_options.h"
#include "standard_streams.h"
#include "thread_option.h"
#include "timbre.h"

namespace timbre::cli {
namespace {

// Declared ahead because kConvert stores its address, while its body needs kConvert for the option
// table and usage errors.
int run_convert(const std::vector<std::string>& args);

const Command kConvert{
    "convert",
    "SOURCE.wav TARGET.wav OUT.wav --model FREEVC_MANIFEST --wavlm WAVLM_CHECKPOINT [options]\n"
    "SOURCE.wav OUT.wav (--target TARGET.wav | --target-embedding VOICE.npy) --model ... --wavlm ... [options]\n"
    "--out-dir DIR (--target TARGET.wav | --target-embedding VOICE.npy) SOURCE.wav... [--list FILE] --model ... "
    "--wavlm ... [options]",
    "speak the words of SOURCE in the voice of TARGET (recordings in any format libsndfile reads, at any rate, "
    "resampled band-limited) as a 24 kHz mono WAV",
    with_options({{"--model", "FREEVC_MANIFEST", "the FreeVC weights manifest (required)"},
                  {"--wavlm", "WAVLM_CHECKPOINT", "the WavLM Large checkpoint, or its model hub name ORG/NAME (required)"},
                  {"--target", "TARGET.wav", "the recording of the voice to speak in"},
                  {"--target-embedding", "VOICE.npy", "the voice as a speaker embedding (timbre embed)"}},
                 with_options(batch_options(), voice_network_options())),
    run_convert};
// Must stay below kConvert: objects of one file that are initialised at start-up are built from
// top to bottom, and the registration reads the finished command.
const CommandRegistration kRegistration(kConvert);

// The jobs of the command line and the target recording, if one is given
// (else the embedding file is). Returns 0, or the usage error's status.
int plan(const ParsedArgs& parsed, std::vector<BatchJob>& jobs, std::string& target) {
    // Three forms are told apart: --out-dir makes a batch, a voice option leaves SOURCE and OUT as
    // positionals, and with neither the target is the middle one of three.
    const bool batch = parsed.has("--out-dir");
    const bool voice_option = parsed.has("--target") || parsed.has("--target-embedding");
    const auto& positional = parsed.positional;
    std::string error;
    if (parsed.has("--target") && parsed.has("--target-embedding")) {
        return usage_error(kConvert, "--target and --target-embedding exclude each other");
    }
    if (!batch && (parsed.has("--list") || parsed.has("--overwrite"))) {
        return usage_error(kConvert, "--list and --overwrite go with --out-dir");
    }
    if (batch) {
        if (!voice_option) {
            return usage_error(kConvert, "--out-dir needs --target TARGET.wav or --target-embedding VOICE.npy");
        }
        std::vector<std::string> inputs;
        // In a batch every positional is a source; no output is named among them.
        if (!batch_inputs(parsed, positional, inputs, error) ||
            !batch_jobs(parsed.value("--out-dir"), inputs, ".wav", jobs, error)) {
            return usage_error(kConvert, error);
        }
    } else if (voice_option) {
        if (positional.size() != 2) {
            return usage_error(kConvert, "expected SOURCE.wav OUT.wav with --target or --target-embedding");
        }
        jobs.push_back({positional[0], positional[1]});
    } else {
        if (positional.size() != 3) {
            return usage_error(kConvert, "expected SOURCE.wav TARGET.wav OUT.wav");
        }
        jobs.push_back({positional[0], positional[2]});
        target = positional[1];
    }
    // `target` stays empty when the voice comes from an embedding file, and run_convert relies on
    // that to decide whether there is a recording to read.
    if (parsed.has("--target")) {
        target = parsed.value("--target");
    }
    if (!parsed.has("--model") || !parsed.has("--wavlm")) {
        return usage_error(kConvert, "--model and --wavlm are required");
    }
    // Adds up the uses of '-': SOURCE and TARGET both '-' make 2 and are refused, since the first
    // reader would leave nothing for the second. In a batch only the voice can count, as
    // batch_jobs has already turned down '-' among the sources.
    int from_standard_input = is_standard_stream(target) + is_standard_stream(parsed.value("--target-embedding"));
    for (const BatchJob& job : jobs) {
        from_standard_input += is_standard_stream(job.input);
    }
    if (from_standard_input > 1) {
        return usage_error(kConvert, "standard input ('-') can be read once only");
    }
    return 0;
}

// What the single-file form prints after its conversion.
void report(const BatchJob& job, int32_t count, double seconds) {
    if (quiet()) {
        return;
    }
    if (report_stream(job.output) == stderr) {
        // Written straight through: the summary must not get mixed into it.
        std::fprintf(stderr, "wrote %s (conversion %.2f s, %s)\n", output_name(job.output).c_str(), seconds,
                     thread_count_text().c_str());
        return;
    }
    // At the 24 kHz stated in the usage, 48000 samples give 2.00 s.
    const double duration = static_cast<double>(count) / TIMBRE_FREEVC_OUTPUT_RATE;
    std::printf("wrote %s: %.2f s, %d Hz mono\n", job.output.c_str(), duration, TIMBRE_FREEVC_OUTPUT_RATE);
    // Guards the division against an empty result. A factor below 1 is faster than real time: 0.5
    // s of work for 2 s of speech prints 0.250.
    if (duration > 0.0) {
        std::printf("real-time factor %.3f (conversion %.2f s, %s)\n", seconds / duration, seconds,
                    thread_count_text().c_str());
    }
}

int run_convert(const std::vector<std::string>& args) {
    ParsedArgs parsed;
    std::string error;
    if (!parse_args(args, kConvert.options, parsed, error)) {
        return usage_error(kConvert, error);
    }
    std::vector<BatchJob> jobs;
    std::string target;
    // plan has already printed the usage error, so its status is handed straight back.
    if (const int status = plan(parsed, jobs, target); status != 0) {
        return status;
    }
    TimbreLoadOptions options;
    if (const int status = run_options_from(kConvert, parsed, options); status != 0) {
        return status;
    }
    const bool batch = parsed.has("--out-dir");
    const std::string model = parsed.value("--model");
    std::string wavlm;

    // The voice first: without it nothing can be converted.
    std::vector<float> embedding;
    if (parsed.has("--target-embedding") &&
        !read_embedding_file(parsed.value("--target-embedding"), embedding, error)) {
        return fail(error);
    }
    // Standard input is left out of this early check; it is first touched when its samples are
    // read.
    if (!target.empty() && !is_standard_stream(target) && !check_readable_file(target, "target audio", error)) {
        return fail(error);
    }
    // These checks cost little and come before any audio is decoded or weights are loaded. `wavlm`
    // receives the path that is loaded later. jobs[0] can be used because the single-file forms of
    // plan add exactly one job.
    if (!check_model_file(model, "FreeVC manifest", error) ||
        !model_path_option(parsed.value("--wavlm"), "WavLM checkpoint", wavlm, error) ||
        (!batch && !is_standard_stream(jobs[0].output) && !check_output_folder(jobs[0].output, "output WAV", error))) {
        return fail(error);
    }
    // batch_jobs compared the outputs with the sources only; here the target recording and the
    // embedding file are protected from being overwritten too.
    for (const BatchJob& job : jobs) {
        if (!check_output_is_no_input(output_path(job.output),
                                      {job.input, target, parsed.value("--target-embedding", "-")}, error)) {
            return fail(error);
        }
    }
    // Existing outputs are skipped only in a batch without --overwrite; the single-file form
    // replaces its output. `jobs` is copied, not moved, because jobs[0] is still read below.
    Batch run(jobs, batch && !parsed.has("--overwrite"), "source audio");
    // With nothing left to run, the models are not loaded: a batch whose outputs all exist ends
    // here with its summary, and a single file that was refused returns its failure.
    if (run.prepare() == 0) {
        return batch ? run.summary(stdout) : run.exit_status();
    }
    std::vector<float> target_samples;
    // The target is decoded before the load as well, so an unreadable voice costs no loading time.
    if (!target.empty() && !read_network_input(target, target_samples, error)) {
        return fail(error);
    }
    // The single file's source is read before the load, so that a bad one fails at once.
    std::optional<std::vector<float>> single_source;
    if (!batch) {
        single_source.emplace();
        if (!read_network_input(jobs[0].input, *single_source, error)) {
            return fail(error);
        }
    }

    // From here on each return has to unload the context.
    FreeVCContext* context = freevc_load_with_options(model.c_str(), wavlm.c_str(), &options);
    if (context == nullptr) {
        return fail(library_failure("cannot load the voice converter"));
    }
    // An empty vector means that no embedding file supplied the voice. It is taken from the target
    // once, and every job then shares it.
    if (embedding.empty()) {
        embedding.resize(kEmbeddingSize);
        if (freevc_speaker_embedding(context, target_samples.data(), static_cast<int32_t>(target_samples.size()),
                                     embedding.data()) != 0) {
            // The reason is fetched before the unload, so that nothing the unload does can replace
            // it.
            const std::string failure = library_failure("no reason given");
            freevc_unload(context);
            return fail("cannot take the voice of " + input_name(target) + ": " + failure);
        }
    }
    // Handles one job: a returned text is counted and printed by Batch as a failure, and the next
    // job still runs with the same context and embedding.
    run.run(
        [&](const BatchJob& job) -> std::string {
            std::vector<float> source;
            std::string failure;
            if (single_source) {
                // Moving the samples out is fine because the single-file form has one job, so this
                // branch runs once. In a batch each source is read here, which keeps one recording
                // in memory at a time.
                source = std::move(*single_source);
            } else if (!read_network_input(job.input, source, failure)) {
                return failure;
            }
            // The clock starts after the source is read and stops after the file is written, so
            // the reported seconds include the writing but neither the reading nor the model load.
            const auto start = std::chrono::steady_clock::now();
            int32_t count = 0;
            float* converted = freevc_convert_with_embedding(
                context, source.data(), static_cast<int32_t>(source.size()), embedding.data(), &count);
            if (converted == nullptr) {
                return input_name(job.input) + ": " + library_failure("cannot convert");
            }
            const AudioData audio = audio_from_floats(converted, count, TIMBRE_FREEVC_OUTPUT_RATE, 1);
            const bool written = audio_write_wav(output_path(job.output).c_str(), &audio) == 0;
            // The write's failure text is taken before torch_free, and `converted` is freed on
            // both outcomes, after the last use of its samples.
            const std::string write_failure = written ? "" : library_failure("cannot write " + output_name(job.output));
            torch_free(converted);
            if (!written) {
                return write_failure;
            }
            const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
            if (!batch) {
                report(job, count, elapsed.count());
            }
            return "";
        },
        batch);
    freevc_unload(context);
    // A batch's summary looks at the interrupt itself; the single-file form prints no counts, so
    // the same precedence of interrupt over failure is applied here.
    return batch ? run.summary(stdout) : interrupt_signal() != 0 ? interrupted_exit() : run.exit_status();
}

} // namespace
} // namespace timbre::cli
