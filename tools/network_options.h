// The options of every command that runs a network, in one table for their
// --help and parsing.
#pragma once

#include <vector>

#include "command.h"
#include "load_option.h"
#include "thread_option.h"

namespace timbre::cli {

inline std::vector<Option> network_options() {
    return {
        {"--cuda", nullptr, "run on the CUDA device (refused when there is none)"},
        {kThreadsOption, "N", "threads of the networks (0 or none: OMP_NUM_THREADS, else the usable cores)"},
        {kPrecisionOption, "float32|bfloat16",
         "the precision of the products (bfloat16 needs a CPU with its instructions)"},
        {kAllowIncompleteOption, nullptr, "load a model that does not fill every parameter of its network"},
    };
}

// network_options and the speaker encoder's, for the commands that take a voice.
inline std::vector<Option> voice_network_options() {
    std::vector<Option> options = network_options();
    options.push_back({kHtkSpeakerMelOption, nullptr,
                       "the speaker encoder's HTK mel filterbank of earlier releases (for voices embedded with "
                       "them; the published weights need the default)"});
    return options;
}

} // namespace timbre::cli
