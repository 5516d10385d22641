// Band-limited sample-rate conversion of one channel that arrives in pieces
// (libsoxr's streaming interface, the preset that resample() uses).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace timbre::audio_io {

class StreamResampler {
public:
    // Throws INVALID_ARGUMENT for a rate outside check_layout's bounds,
    // INTERNAL when libsoxr cannot be set up.
    StreamResampler(int32_t from_rate, int32_t to_rate);
    ~StreamResampler();
    StreamResampler(const StreamResampler&) = delete;
    StreamResampler& operator=(const StreamResampler&) = delete;

    // Appends to `out` what `count` more input samples make ready; the filter
    // holds back the few it needs for what follows.
    void push(const float* samples, int64_t count, std::vector<float>& out);

    // The end of the input: appends what is still held back, so that the whole
    // output is as long as resample() makes it for the whole input.
    void finish(std::vector<float>& out);

private:
    struct Filter;
    std::unique_ptr<Filter> filter_;
    int32_t from_rate_;
    int32_t to_rate_;
    int64_t taken_ = 0; // input samples pushed
    int64_t given_ = 0; // output samples appended
};

} // namespace timbre::audio_io
