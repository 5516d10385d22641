// Builders of WAV files byte by byte, and checks shared by the audio_io tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "timbre.h"

namespace timbre::test::wav {

// One chunk: its id, its body and the size its header declares (the body's
// length unless a test wants the header to lie). An odd body gets a pad byte.
struct Chunk {
    std::string id;
    std::vector<uint8_t> body;
    int64_t declared_size = -1;
};

inline std::vector<uint8_t> fmt_body(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits,
                                     size_t length = 16) {
    std::vector<uint8_t> body;
    put_u16(body, tag);
    put_u16(body, channels);
    put_u32(body, rate);
    put_u32(body, rate * channels * bits / 8);
    put_u16(body, static_cast<uint16_t>(channels * bits / 8));
    put_u16(body, bits);
    // Extra bytes of a longer chunk are filled with a pattern that must not matter.
    for (size_t i = body.size(); i < length; ++i) {
        body.push_back(static_cast<uint8_t>(0xA0 + i));
    }
    body.resize(length);
    return body;
}

inline std::vector<uint8_t> pcm_body(const std::vector<int16_t>& samples) {
    std::vector<uint8_t> body;
    for (int16_t sample : samples) {
        put_u16(body, static_cast<uint16_t>(sample));
    }
    return body;
}

inline Chunk fmt_chunk(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits, size_t length = 16) {
    return {"fmt ", fmt_body(tag, channels, rate, bits, length)};
}

inline Chunk pcm16_fmt(uint16_t channels, uint32_t rate) { return fmt_chunk(1, channels, rate, 16); }

inline Chunk data_chunk(const std::vector<int16_t>& samples) { return {"data", pcm_body(samples)}; }

// "RIFF", a size (ignored by the reader), "WAVE", then the chunks.
inline std::vector<uint8_t> riff(const std::vector<Chunk>& chunks, uint32_t riff_size = 0) {
    std::vector<uint8_t> file;
    put_tag(file, "RIFF");
    put_u32(file, riff_size);
    put_tag(file, "WAVE");
    for (const Chunk& chunk : chunks) {
        put_tag(file, chunk.id.c_str());
        put_u32(file, chunk.declared_size >= 0 ? static_cast<uint32_t>(chunk.declared_size)
                                               : static_cast<uint32_t>(chunk.body.size()));
        file.insert(file.end(), chunk.body.begin(), chunk.body.end());
        if (chunk.body.size() % 2 == 1) {
            file.push_back(0);
        }
    }
    if (riff_size == 0) {
        uint32_t size = static_cast<uint32_t>(file.size() - 8);
        for (int i = 0; i < 4; ++i) {
            file[4 + i] = static_cast<uint8_t>(size >> (8 * i));
        }
    }
    return file;
}

// A record whose every field is set, to show that a call cleared it.
inline AudioData filled_record() {
    static float sentinel = 0.25f;
    return AudioData{&sentinel, 11, 22, 33, 44};
}

inline ::testing::AssertionResult is_zeroed(const AudioData& audio) {
    if (audio.samples == nullptr && audio.num_samples == 0 && audio.sample_rate == 0 && audio.channels == 0 &&
        audio.num_frames == 0) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "record not zeroed: samples " << audio.samples << ", num_samples "
                                         << audio.num_samples << ", sample_rate " << audio.sample_rate
                                         << ", channels " << audio.channels << ", num_frames " << audio.num_frames;
}

} // namespace timbre::test::wav
