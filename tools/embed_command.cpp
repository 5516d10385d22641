// timbre embed: the speaker embedding of one voice, from one or more
// recordings of it, as a file for convert --target-embedding.
#include <cstdio>
#include <string>
#include <vector>

#include "audio_input.h"
#include "batch.h"
#include "command.h"
#include "device_option.h"
#include "embedding_file.h"
#include "file_checks.h"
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

int run_embed(const std::vector<std::string>& args);

const Command kEmbed{
    "embed", "TARGET.wav... [--list FILE] -o VOICE.npy --model FREEVC_MANIFEST [options]",
    "the speaker embedding of a voice (the mean over its recordings, of unit length) as float32 [256] in a NumPy "
    ".npy file",
    with_options({{"-o", "VOICE.npy", "the embedding file to write (required)"},
                  {"--model", "FREEVC_MANIFEST", "the FreeVC weights manifest (required)"},
                  {"--list", "FILE", "more recordings, one path a line"}},
                 voice_network_options()),
    run_embed};
const CommandRegistration kRegistration(kEmbed);

// Runs from the cheapest refusal to the dearest step: arguments, threads and device, paths, all
// the recordings, and only then the model load. A mistake in the command line or a bad recording
// thus costs no load. Each stage returns its own exit status, and the output is written only once
// the embedding has been computed.
int run_embed(const std::vector<std::string>& args) {
    ParsedArgs parsed;
    std::string error;
    if (!parse_args(args, kEmbed.options, parsed, error)) {
        return usage_error(kEmbed, error);
    }
    std::vector<std::string> targets;
    if (!batch_inputs(parsed, parsed.positional, targets, error)) {
        return usage_error(kEmbed, error);
    }
    if (!parsed.has("-o") || !parsed.has("--model")) {
        return usage_error(kEmbed, "-o VOICE.npy and --model are required");
    }
    // Each "-" among the targets adds 1, since the bool converts to 0 or 1. A second one would
    // find the stream already used up, so more than one is refused before anything is read.
    int from_standard_input = 0;
    for (const std::string& target : targets) {
        from_standard_input += is_standard_stream(target);
    }
    if (from_standard_input > 1) {
        return usage_error(kEmbed, "standard input ('-') can be read once only");
    }
    if (const int status = apply_thread_option(kEmbed, parsed); status != 0) {
        return status;
    }
    // check_cuda_option has printed its own message by the time it returns nonzero, so the status
    // is passed on without another.
    if (const int status = check_cuda_option(parsed); status != 0) {
        return status;
    }
    const std::string output = parsed.value("-o");
    const std::string model = parsed.value("--model");
    // The checks stop at the first failure, so error describes that one alone. An output of "-"
    // has no folder to check.
    if (!check_model_file(model, "FreeVC manifest", error) ||
        (!is_standard_stream(output) && !check_output_folder(output, "embedding file", error)) ||
        !check_output_is_no_input(output_path(output), targets, error)) {
        return fail(error);
    }
    // Every recording is read before the load: the voice is all of them or nothing.
    std::vector<std::vector<float>> recordings(targets.size());
    // A bad recording clears this flag instead of ending the loop, so one run reports every
    // recording that cannot be read and the user can mend them all at once.
    bool all_read = true;
    for (size_t i = 0; i < targets.size(); ++i) {
        // The file check is skipped for "-", which names standard input and not a path.
        if ((!is_standard_stream(targets[i]) && !check_readable_file(targets[i], "target audio", error)) ||
            !read_network_input(targets[i], recordings[i], error)) {
            fail(error);
            all_read = false;
        }
    }
    if (!all_read) {
        return fail("nothing written: every recording of the voice must be readable");
    }

    // The speaker encoder is all that runs: no WavLM.
    TimbreLoadOptions options;
    if (const int status = load_options_from(kEmbed, parsed, options); status != 0) {
        return status;
    }
    FreeVCContext* context = freevc_load_with_options(model.c_str(), nullptr, &options);
    if (context == nullptr) {
        return fail(library_failure("cannot load the voice converter"));
    }
    // Two parallel arrays for the C interface: samples[i] points at counts[i] floats. The pointers
    // borrow from recordings, which must stay alive and unresized until freevc_voice_embedding
    // returns.
    std::vector<const float*> samples;
    std::vector<int32_t> counts;
    for (const std::vector<float>& recording : recordings) {
        samples.push_back(recording.data());
        counts.push_back(static_cast<int32_t>(recording.size()));
    }
    std::vector<float> embedding(kEmbeddingSize);
    const int32_t status = freevc_voice_embedding(context, samples.data(), counts.data(),
                                                  static_cast<int32_t>(recordings.size()), embedding.data());
    // The reason is copied out before the unload, so nothing the unload does can come between the
    // failure and its text. The context is then released once, for success and failure alike.
    const std::string failure = status != 0 ? library_failure("no reason given") : "";
    freevc_unload(context);
    if (status != 0) {
        return fail("cannot take the voice of " + std::to_string(targets.size()) + " recording" +
                    (targets.size() == 1 ? "" : "s") + ": " + failure);
    }
    // The embedding lives in its own vector, not in the context, so it can still be written after
    // the unload. The shape has the single dimension 256.
    if (!write_npy_float32(output, embedding.data(), {kEmbeddingSize}, error)) {
        return fail(error);
    }
    if (!quiet()) {
        std::fprintf(report_stream(output), "wrote %s: the voice of %zu recording%s, float32 [%d]\n",
                     output_name(output).c_str(), targets.size(), targets.size() == 1 ? "" : "s", kEmbeddingSize);
    }
    // By now the file is written; an interrupt noticed this late changes the exit status only.
    return interrupt_signal() != 0 ? interrupted_exit() : kExitDone;
}

} // namespace
} // namespace timbre::cli
