// Reading of 16-bit PCM WAV files into interleaved float samples.
#include "audio_io/audio_io.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include <torch/torch.h>

#include "audio_io/audio_limits.h"
#include "base/stream_copy.h"
#include "base/log.h"
#include "base/status.h"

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

constexpr uint16_t kTagPcm = 1;
constexpr uint16_t kTagExtensible = 0xFFFE;
// The sub-format of extensible PCM: the PCM tag in the format GUID's first bytes.
constexpr uint8_t kPcmSubFormat[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                       0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// The leading 40 bytes of the "fmt " body (the extensible layout's length). A
// later, shorter "fmt " chunk overwrites only its own leading bytes, so the
// record is never cleared.
struct FormatRecord {
    uint8_t bytes[40] = {};
    size_t filled = 0; // the most bytes any "fmt " chunk gave

    uint16_t tag() const { return le16(bytes); }
    uint16_t channels() const { return le16(bytes + 2); }
    uint32_t sample_rate() const { return le32(bytes + 4); }
    uint16_t bits_per_sample() const { return le16(bytes + 14); }
    bool extensible_pcm() const {
        return tag() == kTagExtensible && filled >= sizeof bytes && std::memcmp(bytes + 24, kPcmSubFormat, 16) == 0;
    }
    bool is_pcm16() const { return (tag() == kTagPcm || extensible_pcm()) && bits_per_sample() == 16; }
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
    WavFile(std::FILE* file, std::string name) : file_(file), name_(std::move(name)) {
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

    const char* name() const { return name_.c_str(); }

private:
    File file_;
    std::string name_;
    uint64_t length_ = 0;
    uint64_t position_ = 0;
};

bool has_riff_wave_header(WavFile& wav) {
    uint8_t header[12];
    return wav.read(header, sizeof header) && std::memcmp(header, "RIFF", 4) == 0 &&
           std::memcmp(header + 8, "WAVE", 4) == 0;
}

// What the chunk walk found: the format and the body of the last "data" chunk.
struct WalkResult {
    FormatRecord format;
    PcmBytes pcm;
    uint32_t pcm_bytes = 0;
};

[[noreturn]] void fail_past_end(const WavFile& wav, const ChunkHeader& chunk) {
    fail(TIMBRE_ERROR_FORMAT, "Damaged WAV file %s: its \"%.4s\" chunk claims %u bytes, but only %llu follow",
         wav.name(), chunk.id, chunk.size, static_cast<unsigned long long>(wav.remaining()));
}

// The sizes writers that cannot go back to their header (writing to a pipe)
// leave in it: all ones bits, and sox's own. Such data runs to the end of the
// file.
constexpr uint32_t kUnknownSize = 0xFFFFFFFF;
constexpr uint32_t kSoxUnknownSize = 0x7FFFF000;

// Reads the body of a "data" chunk whole. One of unknown size is the rest of
// the file; any other that claims more than the file holds is a file cut
// short, refused as every container is.
PcmBytes read_data_body(WavFile& wav, const ChunkHeader& chunk, uint32_t& size) {
    if (chunk.size == 0) {
        fail(TIMBRE_ERROR_FORMAT, "Damaged WAV file %s: its data chunk is empty", wav.name());
    }
    size = chunk.size;
    if (chunk.size > wav.remaining()) {
        if (wav.remaining() == 0) {
            fail(TIMBRE_ERROR_FORMAT,
                 "Damaged WAV file %s: its data chunk claims %u bytes, but the file ends at its header", wav.name(),
                 chunk.size);
        }
        if (chunk.size != kUnknownSize && chunk.size != kSoxUnknownSize) {
            fail(TIMBRE_ERROR_FORMAT, "Damaged WAV file %s: its data chunk claims %u bytes, but the file holds %llu",
                 wav.name(), chunk.size, static_cast<unsigned long long>(wav.remaining()));
        }
        size = static_cast<uint32_t>(wav.remaining());
        log_line(TIMBRE_LOG_WARNING,
                 "[audio_io] WARNING: %s: the data chunk claims %u bytes, but the file holds %u more; reading to the "
                 "end of the file",
                 wav.name(), chunk.size, size);
    }
    PcmBytes body(static_cast<uint8_t*>(std::malloc(size)));
    if (!body) {
        fail(TIMBRE_ERROR_OUT_OF_MEMORY, "Out of memory for the %u-byte data chunk of %s", size, wav.name());
    }
    errno = 0;
    if (!wav.read(body.get(), size)) {
        fail(TIMBRE_ERROR_IO, "Cannot read the %u-byte data chunk of %s: %s", size, wav.name(),
             errno != 0 ? std::strerror(errno) : "the file ended early");
    }
    return body;
}

// What an extensible "fmt " chunk says its samples are.
const char* sub_format_text(const FormatRecord& format) {
    if (format.filled < sizeof format.bytes) {
        return "a fmt chunk too short for its sub-format";
    }
    return format.extensible_pcm() ? "the PCM sub-format" : "a sub-format other than PCM";
}

// The encoding and layout the reader takes, checked before the samples are read.
void require_pcm16(const WavFile& wav, bool format_seen, const FormatRecord& format) {
    if (!format_seen) {
        fail(TIMBRE_ERROR_FORMAT, "Damaged WAV file %s: a data chunk comes before any fmt chunk", wav.name());
    }
    if (!format.is_pcm16()) {
        char text[512];
        if (format.tag() == kTagExtensible) {
            std::snprintf(text, sizeof text,
                          "Unsupported WAV encoding in %s: extensible format (tag 65534) with %s and %u bits per "
                          "sample (need 16-bit PCM)",
                          wav.name(), sub_format_text(format), static_cast<unsigned>(format.bits_per_sample()));
        } else {
            std::snprintf(text, sizeof text,
                          "Unsupported WAV encoding in %s: format tag %u with %u bits per sample (need 16-bit PCM)",
                          wav.name(), static_cast<unsigned>(format.tag()),
                          static_cast<unsigned>(format.bits_per_sample()));
        }
        throw OtherWavEncoding(TIMBRE_ERROR_UNSUPPORTED, text);
    }
    check_layout(TIMBRE_ERROR_UNSUPPORTED, "header of", wav.name(), format.channels(), format.sample_rate());
}

// Walks the chunks after the RIFF header to the physical end of the file.
WalkResult walk_chunks(WavFile& wav) {
    WalkResult result;
    bool format_seen = false;
    ChunkHeader chunk{};
    while (wav.next_header(chunk)) {
        if (chunk.is("data")) {
            require_pcm16(wav, format_seen, result.format);
            result.pcm = read_data_body(wav, chunk, result.pcm_bytes);
            if (result.pcm_bytes != chunk.size) {
                break; // read to the end of the file
            }
        } else {
            if (chunk.size > wav.remaining()) {
                fail_past_end(wav, chunk);
            }
            if (chunk.is("fmt ")) {
                size_t used = std::min<uint32_t>(chunk.size, sizeof result.format.bytes);
                if (used == 0 || !wav.read(result.format.bytes, used)) {
                    break;
                }
                format_seen = true;
                result.format.filled = std::max(result.format.filled, used);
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

// Samples scaled by 2^-15.
torch::Tensor pcm16_to_floats(const uint8_t* pcm, int32_t count) {
    torch::Tensor samples = torch::empty({count}, torch::kFloat);
    float* values = samples.data_ptr<float>();
    constexpr float kScale = 1.0f / 32768.0f;
    for (int32_t i = 0; i < count; ++i) {
        auto value = static_cast<int16_t>(le16(pcm + 2 * static_cast<size_t>(i)));
        values[i] = static_cast<float>(value) * kScale;
    }
    return samples;
}

} // namespace

int32_t Audio::frames() const {
    const auto count = static_cast<int32_t>(samples.numel());
    return channels > 0 ? count / channels : count;
}

Audio read_wav(const std::filesystem::path& path) {
    const std::string name = path.string();
    const int readable = open_seekable(name);
    std::FILE* opened = ::fdopen(readable, "rb");
    if (opened == nullptr) {
        const int saved = errno;
        ::close(readable);
        fail(TIMBRE_ERROR_IO, "Cannot open %s: %s", name.c_str(), std::strerror(saved));
    }
    return read_wav(opened, name);
}

Audio read_wav(std::FILE* opened, const std::string& name) {
    WavFile wav(opened, name);
    // A folder opens, and reads fail with EISDIR: that is no file, not a damaged one.
    struct stat status {};
    if (::fstat(::fileno(opened), &status) == 0 && S_ISDIR(status.st_mode)) {
        fail(TIMBRE_ERROR_IO, "Cannot read %s: %s", name.c_str(), std::strerror(EISDIR));
    }
    if (!has_riff_wave_header(wav)) {
        fail(TIMBRE_ERROR_FORMAT, "Not a WAV file (no RIFF/WAVE header): %s", name.c_str());
    }
    WalkResult walk = walk_chunks(wav);
    wav.close();
    auto count = static_cast<int32_t>(walk.pcm_bytes / 2);
    if (!walk.pcm || count == 0) {
        fail(TIMBRE_ERROR_FORMAT, "No data chunk of at least one sample in %s", name.c_str());
    }
    // A "fmt " chunk after the data has the last word on the layout.
    check_layout(TIMBRE_ERROR_UNSUPPORTED, "header of", name.c_str(), walk.format.channels(),
                 walk.format.sample_rate());
    Audio audio;
    audio.samples = pcm16_to_floats(walk.pcm.get(), count);
    audio.sample_rate = static_cast<int32_t>(walk.format.sample_rate());
    audio.channels = static_cast<int32_t>(walk.format.channels());
    log_line(TIMBRE_LOG_INFO, "[audio_io] Read %s: %d frames, %d Hz, %d ch", name.c_str(), audio.frames(),
             audio.sample_rate, audio.channels);
    return audio;
}

} // namespace timbre::audio_io
