#include "audio_input.h"

#include <cstdint>
#include <cstdio>
#include <exception>

#include <torch/torch.h>

#include "audio_io/converter_input.h"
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
    try {
        // Channels averaged and resampled band-limited, as the voice converter does for files.
        const torch::Tensor interleaved = torch::from_blob(audio.samples, {audio.num_samples}, torch::kFloat);
        const torch::Tensor mono = audio_io::converter_input(interleaved, audio.sample_rate, audio.channels, "input",
                                                           audio_io::Resampling::band_limited)
                                       .contiguous();
        samples.assign(mono.data_ptr<float>(), mono.data_ptr<float>() + mono.numel());
    } catch (const std::exception& failure) {
        error = "cannot prepare the audio of " + input_name(path) + ": " + failure.what();
        return false;
    }
    if (samples.size() > INT32_MAX) {
        error = input_name(path) + " is too long: " + std::to_string(samples.size()) + " samples at 16 kHz";
        return false;
    }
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
