// Helpers of the tool's tests: shell quoting, the tool's path, WAV fixtures.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "timbre.h"

namespace timbre::cli_test {

// Single quotes around a text for the shell.
inline std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

// "'<tool>' <arguments>", each argument quoted.
inline std::string tool_command(const std::vector<std::string>& arguments) {
    std::string command = quoted(TIMBRE_CLI_PATH);
    for (const auto& argument : arguments) {
        command += " " + quoted(argument);
    }
    return command;
}

// A mono 16-bit WAV file of `count` samples: two tones plus a little
// deterministic noise, loud enough to survive trimming.
inline void write_test_wav(const std::string& path, int32_t count, int32_t rate, double pitch) {
    std::vector<float> samples(static_cast<size_t>(count));
    uint32_t noise = 12345;
    for (int32_t i = 0; i < count; ++i) {
        noise = noise * 1664525u + 1013904223u;
        const double t = static_cast<double>(i) / rate;
        samples[static_cast<size_t>(i)] = static_cast<float>(0.3 * std::sin(2 * M_PI * pitch * t) +
                                                             0.1 * std::sin(2 * M_PI * 3.1 * pitch * t) +
                                                             0.02 * ((noise >> 8) / 8388608.0 - 1.0));
    }
    const AudioData audio = audio_from_floats(samples.data(), count, rate, 1);
    ASSERT_EQ(audio_write_wav(path.c_str(), &audio), 0);
}

} // namespace timbre::cli_test
