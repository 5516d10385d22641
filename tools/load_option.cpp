/*
 * Turns parsed command-line options into the library's load options, stopping at the first setting
 * that cannot be accepted.
 */
#include "load_option.h"

#include <string>

#include "device_option.h"
#include "thread_option.h"

namespace timbre::cli {

int load_options_from(const Command& command, const ParsedArgs& parsed, TimbreLoadOptions& options) {
    // Comes first, so that fields not set below keep the library's defaults and those set below
    // are not overwritten.
    timbre_load_options_init(&options);
    options.device = cuda_flag(parsed) != 0 ? TIMBRE_DEVICE_CUDA : TIMBRE_DEVICE_CPU;
    options.strict = parsed.has(kAllowIncompleteOption) ? 0 : 1;
    options.htk_speaker_mel = parsed.has(kHtkSpeakerMelOption) ? 1 : 0;
    const std::string precision = parsed.value(kPrecisionOption, "float32");
    // Compared exactly: another spelling, even in capitals, is a usage error.
    if (precision == "float32") {
        options.precision = TIMBRE_PRECISION_FLOAT32;
    } else if (precision == "bfloat16") {
        options.precision = TIMBRE_PRECISION_BFLOAT16;
    } else {
        return usage_error(command,
                           std::string(kPrecisionOption) + " takes float32 or bfloat16, not '" + precision + "'");
    }
    return 0;
}

int run_options_from(const Command& command, const ParsedArgs& parsed, TimbreLoadOptions& options) {
    // A nonzero status ends the sequence, so `options` is untouched when the thread count or
    // --cuda is refused.
    if (const int status = apply_thread_option(command, parsed); status != 0) {
        return status;
    }
    if (const int status = check_cuda_option(parsed); status != 0) {
        return status;
    }
    return load_options_from(command, parsed, options);
}

} // namespace timbre::cli
