// How the tool reads its input recordings and brings them to what the
// networks take. Every command reads audio through these two functions.
#pragma once

#include <string>
#include <vector>

#include "timbre.h"

namespace timbre::cli {

// Reads the recording at `path` ("-": standard input) into `audio` (the
// caller releases it with audio_free). False with `error` naming the file.
bool read_audio(const std::string& path, AudioData& audio, std::string& error);

// `audio` as the networks take it (audio_to_network_input): one channel (the
// channels averaged) at 16 kHz. False with `error` naming `path` when it
// cannot be brought there.
bool network_samples(const AudioData& audio, const std::string& path, std::vector<float>& samples, std::string& error);

// Both steps: the 16 kHz mono samples of the recording at `path`.
bool read_network_input(const std::string& path, std::vector<float>& samples, std::string& error);

} // namespace timbre::cli
