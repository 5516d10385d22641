/*
 * Reads a recording through the library and turns it into a plain vector of network samples,
 * passing the library's reason on in `error` and freeing each decoded buffer once its samples are
 * copied.
 */
#include "audio_input.h"

#include <cstdio>

#include "library_failure.h"
#include "standard_streams.h"

namespace timbre::cli {

bool read_audio(const std::string& path, AudioData& audio, std::string& error) {
    // Standard input is read by the library where it stands (as /dev/stdin),
    // with no temporary file to keep or to leave behind.
    const std::string readable = is_standard_stream(path) ? "/dev/stdin" : path;
    if (audio_read_file(readable.c_str(), &audio) != 0) {
        error = "cannot read " + input_name(path) + " as audio: " + library_failure("no reason given");
        return false;
    }
    return true;
}

bool network_samples(const AudioData& audio, const std::string& path, std::vector<float>& samples, std::string& error) {
    AudioData mono{};
    // `audio` stays the caller's to free; only the converted copy in `mono` is released here,
    // after its samples are in the vector.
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
    // The result is kept so that the decoded recording is freed whether or not the preparation
    // succeeded.
    const bool prepared = network_samples(audio, path, samples, error);
    audio_free(&audio);
    return prepared;
}

} // namespace timbre::cli
