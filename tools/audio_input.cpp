#include "audio_input.h"

#include <cstdio>

#include "library_failure.h"
#include "standard_streams.h"

namespace timbre::cli {

bool read_audio(const std::string& path, AudioData& audio, std::string& error) {
    std::string readable = path;
    if (is_standard_stream(path) && !spool_standard_input(readable, error)) {
        return false;
    }
    const bool read = audio_read_file(readable.c_str(), &audio) == 0;
    if (readable != path) {
        std::remove(readable.c_str());
    }
    if (!read) {
        error = "cannot read " + input_name(path) + " as audio: " + library_failure("no reason given");
    }
    return read;
}

bool network_samples(const AudioData& audio, const std::string& path, std::vector<float>& samples, std::string& error) {
    AudioData mono{};
    if (audio_to_network_input(&audio, &mono) != 0) {
        error = "cannot prepare the audio of " + input_name(path) + ": " + library_failure("no reason given");
        return false;
    }
    samples.assign(mono.samples, mono.samples + mono.num_samples);
    audio_free(&mono);
    return true;
}

bool read_network_input(const std::string& path, std::vector<float>& samples, std::string& error) {
    AudioData audio{};
    if (!read_audio(path, audio, error)) {
        return false;
    }
    const bool prepared = network_samples(audio, path, samples, error);
    audio_free(&audio);
    return prepared;
}

} // namespace timbre::cli
