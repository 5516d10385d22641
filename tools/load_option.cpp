#include "load_option.h"

#include "device_option.h"

namespace timbre::cli {

TimbreLoadOptions load_options(const ParsedArgs& parsed) {
    TimbreLoadOptions options;
    timbre_load_options_init(&options);
    options.device = cuda_flag(parsed) != 0 ? TIMBRE_DEVICE_CUDA : TIMBRE_DEVICE_CPU;
    options.strict = parsed.has(kAllowIncompleteOption) ? 0 : 1;
    return options;
}

} // namespace timbre::cli
