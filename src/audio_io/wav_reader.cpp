// Reading of 16-bit PCM WAV files into interleaved float samples.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "audio_io/report.h"
#include "timbre.h"
#include "base/error_text.h"

namespace timbre::audio_io {
namespace {

struct CloseFile {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, CloseFile>;

struct FreeBlock {
    void operator()(void* block) const noexcept { std::free(block); }
};
using PcmBytes = std::unique_ptr<uint8_t[], FreeBlock>;

uint16_t le16(const uint8_t* bytes) { return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8)); }

uint32_t le32(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
           (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

// The leading 16 bytes of the "fmt " body. A later, shorter "fmt " chunk
// overwrites only its own leading bytes, so the record is never cleared.
struct FormatRecord {
    uint8_t bytes[16] = {};

    uint16_t tag() const { return le16(bytes); }
    uint16_t channels() const { return le16(bytes + 2); }
    uint32_t sample_rate() const { return le32(bytes + 4); }
    uint16_t bits_per_sample() const { return le16(bytes + 14); }
    bool is_pcm16() const { return tag() == 1 && bits_per_sample() == 16; }
};

struct ChunkHeader {
    char id[4];
    uint32_t size;

    bool is(const char* name) const { return std::memcmp(id, name, 4) == 0; }
};

// An open WAV file with a count of the bytes it still holds, so that no size
// read from the file is trusted beyond what is really there.
class WavFile {
public:
    explicit WavFile(std::FILE* file) : file_(file) {
        struct stat status {};
        // Only a regular file has a known length; anything else holds no chunk body.
        if (::fstat(::fileno(file), &status) == 0 && S_ISREG(status.st_mode)) {
            length_ = static_cast<uint64_t>(status.st_size);
        }
    }

    uint64_t remaining() const { return position_ < length_ ? length_ - position_ : 0; }

    bool read(void* into, size_t count) {
        size_t got = std::fread(into, 1, count, file_.get());
        position_ += got;
        return got == count;
    }

    bool skip(uint64_t count) {
        if (count == 0) {
            return true;
        }
        if (std::fseek(file_.get(), static_cast<long>(count), SEEK_CUR) != 0) {
            return false;
        }
        position_ += count;
        return true;
    }

    bool next_header(ChunkHeader& header) {
        uint8_t bytes[8];
        if (!read(bytes, sizeof bytes)) {
            return false;
        }
        std::memcpy(header.id, bytes, 4);
        header.size = le32(bytes + 4);
        return true;
    }

    void close() { file_.reset(); }

private:
    File file_;
    uint64_t length_ = 0;
    uint64_t position_ = 0;
};

bool has_riff_wave_header(WavFile& wav) {
    uint8_t header[12];
    return wav.read(header, sizeof header) && std::memcmp(header, "RIFF", 4) == 0 &&
           std::memcmp(header + 8, "WAVE", 4) == 0;
}

enum class Walk { finished, unsupported_format, failed };

// What the chunk walk found: the format and the body of the last "data" chunk.
struct WalkResult {
    Walk outcome = Walk::finished;
    FormatRecord format;
    PcmBytes pcm;
    uint32_t pcm_bytes = 0;
};

// Reads the body of a "data" chunk whole; null when it is empty, longer than
// the file or cannot be allocated or read.
PcmBytes read_data_body(WavFile& wav, uint32_t size) {
    if (size == 0 || size > wav.remaining()) {
        return nullptr;
    }
    PcmBytes body(static_cast<uint8_t*>(std::malloc(size)));
    if (!body || !wav.read(body.get(), size)) {
        return nullptr;
    }
    return body;
}

// Walks the chunks after the RIFF header to the physical end of the file.
WalkResult walk_chunks(WavFile& wav) {
    WalkResult result;
    bool format_seen = false;
    ChunkHeader chunk{};
    while (wav.next_header(chunk)) {
        if (chunk.is("data")) {
            if (!format_seen || !result.format.is_pcm16()) {
                result.outcome = Walk::unsupported_format;
                return result;
            }
            PcmBytes body = read_data_body(wav, chunk.size);
            if (!body) {
                result.outcome = Walk::failed;
                return result;
            }
            result.pcm = std::move(body);
            result.pcm_bytes = chunk.size;
        } else {
            if (chunk.size > wav.remaining()) {
                result.outcome = Walk::failed;
                return result;
            }
            if (chunk.is("fmt ")) {
                size_t used = std::min<uint32_t>(chunk.size, sizeof result.format.bytes);
                if (used == 0 || !wav.read(result.format.bytes, used)) {
                    break;
                }
                format_seen = true;
                if (!wav.skip(chunk.size - used)) {
                    break;
                }
            } else if (!wav.skip(chunk.size)) {
                break;
            }
        }
        // RIFF bodies are word-aligned: an odd size is followed by a pad byte.
        if (chunk.size % 2 == 1 && !wav.skip(1)) {
            break;
        }
    }
    return result;
}

// Samples scaled by 2^-15 into a new C heap array; null when out of memory.
float* pcm16_to_floats(const uint8_t* pcm, int32_t count) {
    auto* samples = static_cast<float*>(std::malloc(static_cast<size_t>(count) * sizeof(float)));
    if (samples == nullptr) {
        return nullptr;
    }
    constexpr float kScale = 1.0f / 32768.0f;
    for (int32_t i = 0; i < count; ++i) {
        auto value = static_cast<int16_t>(le16(pcm + 2 * static_cast<size_t>(i)));
        samples[i] = static_cast<float>(value) * kScale;
    }
    return samples;
}

int read_wav(const char* path, AudioData* out) {
    std::FILE* opened = std::fopen(path, "rb");
    if (opened == nullptr) {
        std::fprintf(stderr, "[audio_io] Cannot open: %s\n", path);
        return -1;
    }
    WavFile wav(opened);
    if (!has_riff_wave_header(wav)) {
        std::fprintf(stderr, "[audio_io] Not a WAV file: %s\n", path);
        return -1;
    }
    WalkResult walk = walk_chunks(wav);
    wav.close();
    if (walk.outcome == Walk::unsupported_format) {
        std::fprintf(stderr, "[audio_io] Unsupported format (need 16-bit PCM): %s\n", path);
        return -1;
    }
    if (walk.outcome == Walk::failed) {
        return -1;
    }
    auto count = static_cast<int32_t>(walk.pcm_bytes / 2);
    if (!walk.pcm || count == 0) {
        std::fprintf(stderr, "[audio_io] No data chunk found: %s\n", path);
        return -1;
    }
    float* samples = pcm16_to_floats(walk.pcm.get(), count);
    if (samples == nullptr) {
        return -1;
    }
    auto channels = static_cast<int32_t>(walk.format.channels());
    out->samples = samples;
    out->num_samples = count;
    out->sample_rate = static_cast<int32_t>(walk.format.sample_rate());
    out->channels = channels;
    out->num_frames = channels > 0 ? count / channels : count;
    std::fprintf(stderr, "[audio_io] Read %s: %d frames, %d Hz, %d ch\n", path, out->num_frames,
                 out->sample_rate, out->channels);
    return 0;
}

} // namespace
} // namespace timbre::audio_io

extern "C" int audio_read_wav(const char* path, AudioData* out) noexcept {
    return timbre::guarded(-1, timbre::audio_io::report_unexpected, [&] {
        if (path == nullptr || out == nullptr) {
            return -1;
        }
        *out = AudioData{};
        return timbre::audio_io::read_wav(path, out);
    });
}
