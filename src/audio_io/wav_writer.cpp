// Writing of float samples as 16-bit PCM WAV files with a 44-byte header.
#include "audio_io/audio_io.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>

#include <torch/torch.h>

#include "audio_io/audio_limits.h"
#include "base/log.h"
#include "base/output_file.h"
#include "base/status.h"
#include "timbre.h"

namespace timbre::audio_io {
namespace {

// RIFF id, size and WAVE take 12 bytes, the "fmt " chunk 24, and the "data" id and size 8.
constexpr size_t kHeaderBytes = 44;
// The RIFF size field counts the data and 36 header bytes in 32 bits.
constexpr int64_t kMaxSamples = (static_cast<int64_t>(std::numeric_limits<uint32_t>::max()) - 36) / 2;
// Samples converted per block handed to the stream.
constexpr size_t kBlockSamples = 4096;

// Stores the low byte first whatever the host's byte order, as WAV requires: 0x1234 becomes 34 12.
void put_le16(uint8_t* at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value & 0xff);
    at[1] = static_cast<uint8_t>(value >> 8);
}

void put_le32(uint8_t* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<uint8_t>((value >> (8 * i)) & 0xff);
    }
}

// Copies exactly four characters; the terminating NUL of a literal is left out.
void put_id(uint8_t* at, const char id[4]) {
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<uint8_t>(id[i]);
    }
}

// Sizes are 32-bit fields, computed modulo 2^32.
std::array<uint8_t, kHeaderBytes> wav_header(uint32_t samples, uint32_t rate, uint32_t channels) {
    std::array<uint8_t, kHeaderBytes> header{};
    uint8_t* at = header.data();
    put_id(at, "RIFF");
    // `samples` counts values over all channels, two bytes each. 1000 samples give 2036 here and
    // 2000 in the data size at offset 40.
    put_le32(at + 4, samples * 2 + 36);
    put_id(at + 8, "WAVE");
    put_id(at + 12, "fmt ");
    put_le32(at + 16, 16);
    put_le16(at + 20, 1);
    put_le16(at + 22, static_cast<uint16_t>(channels));
    put_le32(at + 24, rate);
    // Bytes per second, then bytes per frame below: 44100 Hz stereo gives 176400 and 4.
    put_le32(at + 28, rate * channels * 2);
    put_le16(at + 32, static_cast<uint16_t>(channels * 2));
    put_le16(at + 34, 16);
    put_id(at + 36, "data");
    put_le32(at + 40, samples * 2);
    return header;
}

// Clips to [-32767, 32767] and truncates toward zero (the samples are finite).
int16_t to_pcm16(float x) {
    // Both bounds are tested before the cast, because converting a float outside the int16_t range
    // is undefined. 0.5 becomes 16383.5 and is stored as 16383.
    if (x > 1.0f) {
        return 32767;
    }
    if (x < -1.0f) {
        return -32767;
    }
    return static_cast<int16_t>(x * 32767.0f);
}

bool write_samples(std::FILE* file, const float* samples, int32_t count) {
    std::array<uint8_t, 2 * kBlockSamples> block{};
    size_t total = static_cast<size_t>(count);
    for (size_t start = 0; start < total; start += kBlockSamples) {
        size_t in_block = std::min(kBlockSamples, total - start);
        for (size_t i = 0; i < in_block; ++i) {
            // The cast to unsigned keeps the two's complement bits, so -1 is stored as ff ff.
            put_le16(block.data() + 2 * i, static_cast<uint16_t>(to_pcm16(samples[start + i])));
        }
        // fwrite counts two-byte items here, so its result compares with samples, not bytes. 10000
        // samples go out as blocks of 4096, 4096 and 1808.
        if (std::fwrite(block.data(), 2, in_block, file) != in_block) {
            return false;
        }
    }
    return true;
}

void write_file(const char* path, const AudioData& audio) {
    int32_t channels = audio.channels > 0 ? audio.channels : 1;
    auto header = wav_header(static_cast<uint32_t>(audio.num_samples), static_cast<uint32_t>(audio.sample_rate),
                             static_cast<uint32_t>(channels));
    write_output_file(path, [&](std::FILE* file) {
        // The samples follow only a completely written header; a short write of either makes the
        // callback return false.
        return std::fwrite(header.data(), 1, header.size(), file) == header.size() &&
               write_samples(file, audio.samples, audio.num_samples);
    });
    log_line(TIMBRE_LOG_INFO, "[audio_io] Wrote %s: %d frames, %d Hz, %d ch", path, audio.num_frames, audio.sample_rate,
             channels);
}

} // namespace

// Samples are written in the tensor's row-major order, so several channels must already be
// interleaved.
void write_wav(const std::filesystem::path& path, const torch::Tensor& samples, int32_t sample_rate, int32_t channels) {
    const std::string name = path.string();
    if (samples.numel() == 0) {
        fail(TIMBRE_ERROR_INVALID_ARGUMENT, "No samples to write to %s", name.c_str());
    }
    // The limit works out at 2147483629, which is below the int32_t maximum, so the narrowing of
    // numel() further down cannot overflow.
    if (samples.numel() > kMaxSamples) {
        fail(TIMBRE_ERROR_INVALID_ARGUMENT, "%lld samples are more than a WAV file of %s can hold (at most %lld)",
             static_cast<long long>(samples.numel()), name.c_str(), static_cast<long long>(kMaxSamples));
    }
    check_layout(TIMBRE_ERROR_INVALID_ARGUMENT, "record for", name.c_str(), channels > 0 ? channels : 1, sample_rate);
    // `values` must outlive write_file, since audio.samples points into its storage. contiguous()
    // lets that pointer be read as one plain run of floats.
    const torch::Tensor values = samples.to(torch::kCPU, torch::kFloat).contiguous();
    // A NaN would pass both range tests in to_pcm16 and reach its cast, so this has to come before
    // any conversion.
    require_finite_samples(values.data_ptr<float>(), values.numel(), name.c_str());
    AudioData audio{};
    audio.samples = values.data_ptr<float>();
    audio.num_samples = static_cast<int32_t>(values.numel());
    audio.sample_rate = sample_rate;
    audio.channels = channels > 0 ? channels : 1;
    // 88200 stereo samples are 44100 frames; write_file uses this number only in its log line.
    audio.num_frames = audio.num_samples / audio.channels;
    write_file(name.c_str(), audio);
}

} // namespace timbre::audio_io
