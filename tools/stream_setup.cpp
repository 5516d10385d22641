/*
 * Builds the option table for streaming and turns parsed arguments into a loaded converter with
 * one open stream on it. Callers first run check_required_stream_options, then open, then convert
 * for each piece of input, and last convert with a null pointer to flush. OpenStream holds both
 * library handles from the moment they exist, so a failure halfway through open is released by the
 * destructor.
 */
#include "stream_setup.h"

#include <climits>
#include <cstdlib>

#include "audio_input.h"
#include "embedding_file.h"
#include "file_checks.h"
#include "library_failure.h"
#include "load_option.h"
#include "network_options.h"

namespace timbre::cli {
namespace {

// Ties an option's name to the field it sets through a pointer to member, so that open can treat
// the spans in one loop.
struct Span {
    const char* option;
    int32_t TimbreStreamOptions::*field;
};

const Span kSpans[] = {
    {"--block-ms", &TimbreStreamOptions::block_ms},
    {"--context-ms", &TimbreStreamOptions::context_ms},
    {"--lookahead-ms", &TimbreStreamOptions::lookahead_ms},
    {"--crossfade-ms", &TimbreStreamOptions::crossfade_ms},
};

// Accepts a whole decimal number only: "200ms" stops at 'm' and is refused. Empty text needs its
// own test because strtol then stops at the terminator, just as after a complete number. Negative
// values within 32 bits pass. value is written only on success.
bool parse_int(const std::string& text, int32_t& value) {
    char* end = nullptr;
    const long parsed = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || parsed < INT32_MIN || parsed > INT32_MAX) {
        return false;
    }
    value = static_cast<int32_t>(parsed);
    return true;
}

} // namespace

std::vector<Option> stream_options() {
    return with_options({{"--model", "FREEVC_MANIFEST", "the FreeVC weights manifest (required)"},
                         {"--wavlm", "WAVLM_CHECKPOINT", "the WavLM Large checkpoint (required)"},
                         {"--target", "TARGET.wav", "the recording of the voice to speak in"},
                         {"--target-embedding", "VOICE.npy", "the voice as a speaker embedding (timbre embed)"},
                         {"--block-ms", "MS", "milliseconds converted at a time (default 200)"},
                         {"--context-ms", "MS", "milliseconds of past input each block hears (default 800)"},
                         {"--lookahead-ms", "MS", "milliseconds of later input each block waits for (default 60)"},
                         {"--crossfade-ms", "MS", "milliseconds over which blocks are faded together (default 40)"}},
                        network_options());
}

// The stream was opened on the context, so it is closed before the context is unloaded.
OpenStream::~OpenStream() {
    timbre_stream_close(stream_);
    freevc_unload(context_);
}

int check_required_stream_options(const Command& command, const ParsedArgs& parsed) {
    // Equal answers mean that both or neither were given, and each is refused: the voice must have
    // exactly one source.
    if (parsed.has("--target") == parsed.has("--target-embedding")) {
        return usage_error(command, "one of --target TARGET.wav and --target-embedding VOICE.npy is required");
    }
    if (!parsed.has("--model") || !parsed.has("--wavlm")) {
        return usage_error(command, "--model and --wavlm are required");
    }
    return 0;
}

// Relies on check_required_stream_options having passed. Call it once per object, since it
// overwrites context_ and stream_ without releasing earlier ones. The small input files are read
// and the model paths checked before the load, so that a wrong path fails early.
int OpenStream::open(const Command& command, const ParsedArgs& parsed, int32_t rate, int32_t channels) {
    TimbreStreamOptions options;
    // The defaults go in first; the loop below then overwrites only the spans that were given.
    timbre_stream_options_init(&options);
    options.sample_rate = rate;
    options.channels = channels;
    for (const Span& span : kSpans) {
        if (parsed.has(span.option) && !parse_int(parsed.value(span.option), options.*span.field)) {
            return usage_error(command, std::string(span.option) + " needs a whole number of milliseconds, not '" +
                                            parsed.value(span.option) + "'");
        }
    }
    TimbreLoadOptions load;
    if (const int status = run_options_from(command, parsed, load); status != 0) {
        return status;
    }
    std::string error;
    std::vector<float> embedding;
    std::vector<float> target;
    if (parsed.has("--target-embedding") &&
        !read_embedding_file(parsed.value("--target-embedding"), embedding, error)) {
        return fail(error);
    }
    if (parsed.has("--target") && !read_network_input(parsed.value("--target"), target, error)) {
        return fail(error);
    }
    const std::string model = parsed.value("--model");
    const std::string wavlm = parsed.value("--wavlm");
    if (!check_readable_file(model, "FreeVC manifest", error) ||
        !check_readable_file(wavlm, "WavLM checkpoint", error)) {
        return fail(error);
    }
    context_ = freevc_load_with_options(model.c_str(), wavlm.c_str(), &load);
    if (context_ == nullptr) {
        return fail(library_failure("cannot load the voice converter"));
    }
    // Still empty means that the voice comes from --target. Its embedding can only be computed
    // now, because that takes the loaded converter; the vector is sized first since the library
    // writes into it.
    if (embedding.empty()) {
        embedding.resize(kEmbeddingSize);
        if (freevc_speaker_embedding(context_, target.data(), static_cast<int32_t>(target.size()), embedding.data()) !=
            0) {
            return fail("cannot take the voice of " + parsed.value("--target") + ": " +
                        library_failure("no reason given"));
        }
    }
    stream_ = timbre_stream_open(context_, embedding.data(), &options);
    if (stream_ == nullptr) {
        return fail(library_failure("cannot open the stream"));
    }
    return 0;
}

// Appends to out and leaves clearing to the caller. For a null samples pointer count is ignored
// and the stream is flushed.
bool OpenStream::convert(const float* samples, int32_t count, std::vector<float>& out, std::string& error) {
    int32_t made = 0;
    float* block = samples == nullptr ? timbre_stream_flush(stream_, &made)
                                      : timbre_stream_push(stream_, samples, count, &made);
    // Null is treated as failure, not as "no output yet"; a push that yields nothing must come
    // back as a block with made at 0.
    if (block == nullptr) {
        error = library_failure("the stream failed");
        return false;
    }
    // The block is the caller's to release, so it is copied out and then handed to torch_free.
    out.insert(out.end(), block, block + made);
    torch_free(block);
    return true;
}

} // namespace timbre::cli
