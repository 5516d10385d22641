// Reading of every audio format libsndfile decodes into interleaved float samples.
#include "audio_io/sound_file.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <torch/torch.h>

#include "audio_io/audio_limits.h"
#include "audio_io/declared_length.h"
#include "audio_io/sound_library.h"
#include "base/stream_copy.h"
#include "base/log.h"
#include "base/status.h"

namespace timbre::audio_io {
namespace {

// What the interface's records count samples in.
constexpr int64_t kMaxSamples = std::numeric_limits<int32_t>::max();
// Frames decoded per call, and the most set aside before any is decoded, so
// that a header's claim alone never reserves more than this.
constexpr sf_count_t kBlockFrames = 65536;
constexpr int64_t kMaxReservedSamples = int64_t{1} << 24;

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { ::close(fd_); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

struct CloseSound {
    void operator()(SNDFILE* sound) const noexcept { sf_close(sound); }
};
using Sound = std::unique_ptr<SNDFILE, CloseSound>;

Sound open_sound(const Descriptor& file, const std::string& name, SF_INFO& info) {
    std::string reason;
    int code = 0;
    SNDFILE* sound = with_sound_library([&] {
        SNDFILE* opened = sf_open_fd(file.get(), SFM_READ, &info, SF_FALSE);
        if (opened == nullptr) {
            code = sf_error(nullptr);
            reason = sound_reason(sf_strerror(nullptr));
        }
        return opened;
    });
    if (sound == nullptr) {
        switch (code) {
        case SF_ERR_UNRECOGNISED_FORMAT:
            fail(TIMBRE_ERROR_FORMAT, "Not an audio file of a format this build reads: %s", name.c_str());
        case SF_ERR_UNSUPPORTED_ENCODING:
            fail(TIMBRE_ERROR_UNSUPPORTED, "Unsupported audio encoding in %s: %s", name.c_str(), reason.c_str());
        case SF_ERR_SYSTEM:
            fail(TIMBRE_ERROR_IO, "Cannot read %s: %s", name.c_str(), reason.c_str());
        default:
            fail(TIMBRE_ERROR_FORMAT, "Damaged audio file %s: %s", name.c_str(), reason.c_str());
        }
    }
    return Sound(sound);
}

// Every frame the decoder gives, in blocks, so that memory follows what is
// really in the file rather than what its header claims.
std::vector<float> decode(SNDFILE* sound, const SF_INFO& info, const std::string& name) {
    const int64_t channels = info.channels;
    const bool length_known = info.frames >= 0 && info.frames < SF_COUNT_MAX;
    std::vector<float> samples;
    if (length_known) {
        if (info.frames > kMaxSamples / channels) {
            fail(TIMBRE_ERROR_UNSUPPORTED,
                 "Audio file %s is too long: %lld frames of %lld channels (at most %lld samples)", name.c_str(),
                 static_cast<long long>(info.frames), static_cast<long long>(channels),
                 static_cast<long long>(kMaxSamples));
        }
        samples.reserve(static_cast<size_t>(std::min(info.frames * channels, kMaxReservedSamples)));
    }
    int64_t frames = 0;
    for (;;) {
        const int64_t room = (kMaxSamples - frames * channels) / channels;
        // One frame past the limit shows a file that holds more.
        const sf_count_t block = std::min<int64_t>(kBlockFrames, room + 1);
        samples.resize(static_cast<size_t>((frames + block) * channels));
        const sf_count_t got = sf_readf_float(sound, samples.data() + frames * channels, block);
        frames += std::max<sf_count_t>(got, 0);
        samples.resize(static_cast<size_t>(frames * channels));
        if (frames * channels > kMaxSamples) {
            fail(TIMBRE_ERROR_UNSUPPORTED, "Audio file %s is too long: more than %lld samples", name.c_str(),
                 static_cast<long long>(kMaxSamples));
        }
        if (got < block) {
            break;
        }
    }
    if (sf_error(sound) != SF_ERR_NO_ERROR) {
        fail(TIMBRE_ERROR_FORMAT, "Damaged audio file %s: %s", name.c_str(), sound_reason(sf_strerror(sound)).c_str());
    }
    if (length_known && frames < info.frames) {
        fail(TIMBRE_ERROR_FORMAT, "Damaged audio file %s: it ends after %lld of the %lld frames its header declares",
             name.c_str(), static_cast<long long>(frames), static_cast<long long>(info.frames));
    }
    if (frames == 0) {
        fail(TIMBRE_ERROR_FORMAT, "No samples in the audio file %s", name.c_str());
    }
    const auto bad = std::find_if(samples.begin(), samples.end(), [](float x) { return !std::isfinite(x); });
    if (bad != samples.end()) {
        fail(TIMBRE_ERROR_FORMAT, "Damaged audio file %s: sample %lld is not a finite number", name.c_str(),
             static_cast<long long>(bad - samples.begin()));
    }
    return samples;
}

// The decoded samples as a tensor that owns them, without a copy.
torch::Tensor as_tensor(std::vector<float> samples) {
    auto* owned = new std::vector<float>(std::move(samples));
    return torch::from_blob(
        owned->data(), {static_cast<int64_t>(owned->size())}, [owned](void*) { delete owned; }, torch::kFloat);
}

// Whether the file begins "RIFF....WAVE"; pread leaves the descriptor where it was.
bool has_wave_signature(int fd) {
    unsigned char header[12];
    const bool signed_as_wave = ::pread(fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) &&
                                std::memcmp(header, "RIFF", 4) == 0 && std::memcmp(header + 8, "WAVE", 4) == 0;
    return signed_as_wave;
}

} // namespace

Audio read_file(const std::filesystem::path& path) {
    const std::string name = path.string();
    // A pipe, device or descriptor name is read whole first: the decoders seek.
    const int readable = open_seekable(name);
    const Descriptor file(readable);
    // A folder opens, and reads fail with EISDIR: that is no file, not a damaged one.
    struct stat status {};
    if (::fstat(readable, &status) == 0 && S_ISDIR(status.st_mode)) {
        fail(TIMBRE_ERROR_IO, "Cannot read %s: %s", name.c_str(), std::strerror(EISDIR));
    }
    // 16-bit PCM WAV, what the tool and most recorders write, goes through the
    // unit's own reader: its refusals name the header field at fault, and it
    // reads the WAVs written to a pipe (a data size of 0xFFFFFFFF).
    if (has_wave_signature(readable)) {
        try {
            const int own = ::fcntl(readable, F_DUPFD_CLOEXEC, 0);
            std::FILE* wav = own >= 0 ? ::fdopen(own, "rb") : nullptr;
            if (wav == nullptr) {
                fail(TIMBRE_ERROR_IO, "Cannot read %s: %s", name.c_str(), std::strerror(errno));
            }
            // The duplicate shares the offset, which the WAV reader moves.
            ::lseek(readable, 0, SEEK_SET);
            return read_wav(wav, name);
        } catch (const OtherWavEncoding&) {
            ::lseek(readable, 0, SEEK_SET);
            // Another width or float: libsndfile decodes it.
        }
    }
    SF_INFO info{};
    const Sound sound = open_sound(file, name, info);
    check_layout(TIMBRE_ERROR_UNSUPPORTED, "header of", name.c_str(), info.channels, info.samplerate);
    std::vector<float> samples = decode(sound.get(), info, name);
    const std::string missing = missing_audio(readable, sound.get(), static_cast<int64_t>(samples.size()) / info.channels);
    if (!missing.empty()) {
        fail(TIMBRE_ERROR_FORMAT, "Damaged audio file %s: %s", name.c_str(), missing.c_str());
    }
    Audio audio;
    audio.samples = as_tensor(std::move(samples));
    audio.sample_rate = info.samplerate;
    audio.channels = info.channels;
    log_line(TIMBRE_LOG_INFO, "[audio_io] Read %s: %d frames, %d Hz, %d ch (%s)", name.c_str(), audio.frames(),
             audio.sample_rate, audio.channels, format_text(info.format).c_str());
    return audio;
}

} // namespace timbre::audio_io
