// What `timbre stream` and `timbre live` share: their options, and a stream
// opened on a loaded converter in the voice asked for.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "command.h"
#include "timbre.h"

namespace timbre::cli {

constexpr int32_t kStreamOutputRate = 24000;

// --model, --wavlm, --target, --target-embedding, the four spans and the
// network options.
std::vector<Option> stream_options();

// The usage error for a missing voice, model or WavLM, checked before any
// input is read or device opened; 0 when all are given.
int check_required_stream_options(const Command& command, const ParsedArgs& parsed);

// A converter and a stream on it; both released on destruction.
class OpenStream {
public:
    OpenStream() = default;
    ~OpenStream();
    OpenStream(const OpenStream&) = delete;
    OpenStream& operator=(const OpenStream&) = delete;

    // Checks the spans, loads the converter, takes the voice and opens the
    // stream for input at `rate` Hz over `channels`. Returns 0, or the exit
    // status after a message.
    int open(const Command& command, const ParsedArgs& parsed, int32_t rate, int32_t channels);

    TimbreStream* stream() const { return stream_; }

    // The samples the stream gives for `count` more input samples (a flush
    // for NULL); false with `error` set when the library refuses.
    bool convert(const float* samples, int32_t count, std::vector<float>& out, std::string& error);

private:
    FreeVCContext* context_ = nullptr;
    TimbreStream* stream_ = nullptr;
};

} // namespace timbre::cli
