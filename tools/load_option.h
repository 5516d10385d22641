// The load options of the commands that load a network: "--cuda",
// "--precision float32|bfloat16" and "--allow-incomplete" (without it, a
// model that does not fill every parameter of its network is refused); for
// those that take a voice, "--htk-speaker-mel".
#pragma once

#include "command.h"
#include "timbre.h"

namespace timbre::cli {

inline constexpr const char* kPrecisionOption = "--precision";
inline constexpr const char* kAllowIncompleteOption = "--allow-incomplete";
inline constexpr const char* kHtkSpeakerMelOption = "--htk-speaker-mel";

// Fills `options` from the command line (float32 and strict unless told).
// Returns 0 to go on, or 2 (usage) for a precision other than float32 or
// bfloat16. A CPU that cannot run bfloat16 is the loader's to refuse.
int load_options_from(const Command& command, const ParsedArgs& parsed, TimbreLoadOptions& options);

// What every command that runs a network settles before it loads one: the
// thread count (--threads), --cuda where no GPU is, then the load options as
// above. Returns 0 to go on, else the exit status.
int run_options_from(const Command& command, const ParsedArgs& parsed, TimbreLoadOptions& options);

} // namespace timbre::cli
