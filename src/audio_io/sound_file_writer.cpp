// Writing of float samples as 16-bit WAV or FLAC files through libsndfile,
// encoded in memory and handed to the one output-file writer.
#include "audio_io/sound_file.h"

#include <sndfile.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <torch/torch.h>

#include "audio_io/audio_limits.h"
#include "audio_io/sound_library.h"
#include "base/log.h"
#include "base/output_file.h"
#include "base/status.h"

namespace timbre::audio_io {
namespace {

// Pairs the libsndfile format word with the sample count it may carry, so write_file can refuse an
// oversized recording before it converts anything.
struct OutputFormat {
    int format;
    int64_t max_samples; // what the container's sizes can count
};

// A WAV file's sizes are 32-bit byte counts: its 36 header bytes and the data.
constexpr int64_t kMaxWavSamples = (int64_t{0xFFFFFFFF} - 36) / 2;

// Only the extension decides the format. It is compared in lower case, so "take.WAV" matches
// ".wav", while the failure message quotes it as the caller spelled it. A path without an
// extension gives an empty string and is refused too.
OutputFormat format_for(const std::filesystem::path& path) {
    std::string extension = path.extension().string();
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char of a non-ASCII name can hold.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (extension == ".wav") {
        // The cap is (4294967295 - 36) / 2 = 2147483629 samples of two bytes, 18 below the int32_t
        // maximum that limits FLAC.
        return {SF_FORMAT_WAV | SF_FORMAT_PCM_16, kMaxWavSamples};
    }
    if (extension == ".flac") {
        return {SF_FORMAT_FLAC | SF_FORMAT_PCM_16, std::numeric_limits<int32_t>::max()};
    }
    fail(TIMBRE_ERROR_UNSUPPORTED, "Cannot write %s: unknown audio file extension '%s' (expected .wav or .flac)",
         path.string().c_str(), path.extension().string().c_str());
}

// Scaled by 32768, rounded halves away from zero, clipped (the samples are finite).
int16_t to_pcm16(float x) {
    // Clamping must come before the cast, since converting an out-of-range double to int16_t is
    // undefined. 1.0 scales to 32768 and is clipped to 32767; -1.0 gives exactly -32768. NaN would
    // pass through the clamp, so callers must rule it out first.
    const double scaled = std::round(static_cast<double>(x) * 32768.0);
    return static_cast<int16_t>(std::clamp(scaled, -32768.0, 32767.0));
}

// A growing byte buffer behind libsndfile's virtual file calls.
struct MemoryFile {
    std::vector<uint8_t> bytes;
    // Never negative, but a seek may leave it beyond the end of bytes.
    sf_count_t position = 0;
};

MemoryFile& memory(void* user_data) { return *static_cast<MemoryFile*>(user_data); }

// The callbacks capture nothing, as they must convert to C function pointers; their state arrives
// through the user pointer, which has to be the MemoryFile given to sf_open_virtual.
SF_VIRTUAL_IO memory_io() {
    SF_VIRTUAL_IO io{};
    io.get_filelen = [](void* user) -> sf_count_t { return static_cast<sf_count_t>(memory(user).bytes.size()); };
    io.seek = [](sf_count_t offset, int whence, void* user) -> sf_count_t {
        MemoryFile& file = memory(user);
        // Any whence other than SEEK_SET and SEEK_CUR counts from the end of the buffer.
        const sf_count_t base = whence == SEEK_SET   ? 0
                                : whence == SEEK_CUR ? file.position
                                                     : static_cast<sf_count_t>(file.bytes.size());
        // A target before the start is refused and leaves the position as it was.
        if (base + offset < 0) {
            return -1;
        }
        file.position = base + offset;
        return file.position;
    };
    io.read = [](void* into, sf_count_t count, void* user) -> sf_count_t {
        MemoryFile& file = memory(user);
        const auto size = static_cast<sf_count_t>(file.bytes.size());
        // With 100 bytes, position 90 and count 20, this yields 10. A position past the end makes
        // the difference negative, which clamps to 0; the inner max keeps the upper bound from
        // falling below the lower one.
        const sf_count_t available = std::clamp<sf_count_t>(size - file.position, 0, std::max<sf_count_t>(count, 0));
        if (available > 0) {
            std::memcpy(into, file.bytes.data() + file.position, static_cast<size_t>(available));
        }
        file.position += available;
        return available;
    };
    io.write = [](const void* from, sf_count_t count, void* user) -> sf_count_t {
        MemoryFile& file = memory(user);
        if (count <= 0) {
            return 0;
        }
        const auto end = static_cast<size_t>(file.position + count);
        // The buffer grows only when the write passes its end, so rewriting a header after seeking
        // back keeps the data behind it. If the position lies past the end, resize fills the gap
        // with zeros.
        if (end > file.bytes.size()) {
            file.bytes.resize(end);
        }
        std::memcpy(file.bytes.data() + file.position, from, static_cast<size_t>(count));
        file.position += count;
        return count;
    };
    io.tell = [](void* user) -> sf_count_t { return memory(user).position; };
    return io;
}

struct CloseSound {
    void operator()(SNDFILE* sound) const noexcept { sf_close(sound); }
};

// Returns the complete encoded file. `info` is taken by value because sf_open_virtual receives a
// pointer to it and may change it. `pcm` must hold whole frames, which write_file checks.
std::vector<uint8_t> encode(const std::string& name, const std::vector<int16_t>& pcm, SF_INFO info) {
    // Declared before the sound handle so that it is destroyed after it: closing the handle still
    // writes into this buffer, also when a failure unwinds.
    MemoryFile file;
    SF_VIRTUAL_IO io = memory_io();
    std::string reason;
    // The failure text is copied under the lock, because without a handle it comes from the
    // process-wide record. Later errors are read from the handle and need no lock.
    SNDFILE* opened = with_sound_library([&] {
        SNDFILE* sound = sf_open_virtual(&io, SFM_WRITE, &info, &file);
        if (sound == nullptr) {
            reason = sound_reason(sf_strerror(nullptr));
        }
        return sound;
    });
    if (opened == nullptr) {
        fail(TIMBRE_ERROR_UNSUPPORTED, "Cannot write %s as %s, %d Hz, %d ch: %s", name.c_str(),
             format_text(info.format).c_str(), info.samplerate, info.channels, reason.c_str());
    }
    std::unique_ptr<SNDFILE, CloseSound> sound(opened);
    // sf_writef_short counts frames, not samples: 6 samples in 2 channels are 3 frames.
    const sf_count_t frames = static_cast<sf_count_t>(pcm.size()) / info.channels;
    if (sf_writef_short(sound.get(), pcm.data(), frames) != frames) {
        fail(TIMBRE_ERROR_IO, "Cannot encode %s: %s", name.c_str(), sound_reason(sf_strerror(sound.get())).c_str());
    }
    // Closing writes what the encoder still holds and the final header.
    const int closed = sf_close(sound.release());
    // The handle is gone by now, so the text is looked up from the returned code. Releasing it
    // from the unique_ptr first prevents a second close and makes this result available.
    if (closed != SF_ERR_NO_ERROR) {
        fail(TIMBRE_ERROR_IO, "Cannot encode %s: %s", name.c_str(), sound_reason(sf_error_number(closed)).c_str());
    }
    // A member of a local is not moved implicitly; without std::move the whole encoded file would
    // be copied.
    return std::move(file.bytes);
}

} // namespace

// Every check and the whole encoding come before write_output_file, so a refused or failed
// encoding never reaches the output path.
void write_file(const std::filesystem::path& path, const torch::Tensor& samples, int32_t sample_rate,
                int32_t channels) {
    const std::string name = path.string();
    const OutputFormat output = format_for(path);
    const int64_t count = samples.numel();
    if (count == 0) {
        fail(TIMBRE_ERROR_INVALID_ARGUMENT, "No samples to write to %s", name.c_str());
    }
    // Must precede the remainder below, which would divide by zero for a channel count of 0.
    check_layout(TIMBRE_ERROR_INVALID_ARGUMENT, "record for", name.c_str(), channels, sample_rate);
    if (count % channels != 0) {
        fail(TIMBRE_ERROR_INVALID_ARGUMENT, "Cannot write %s: %lld samples are no whole number of %d-channel frames",
             name.c_str(), static_cast<long long>(count), static_cast<int>(channels));
    }
    if (count > output.max_samples) {
        fail(TIMBRE_ERROR_INVALID_ARGUMENT, "%lld samples are more than the file %s can hold",
             static_cast<long long>(count), name.c_str());
    }
    // The conversion loop walks a plain float pointer, so the values must be on the CPU, float32
    // and contiguous. `values` also keeps that storage alive while `from` points into it.
    const torch::Tensor values = samples.to(torch::kCPU, torch::kFloat).contiguous();
    // to_pcm16 relies on this check, as it has no defined result for NaN.
    require_finite_samples(values.data_ptr<float>(), values.numel(), name.c_str());
    const float* from = values.data_ptr<float>();
    std::vector<int16_t> pcm(static_cast<size_t>(count));
    std::transform(from, from + count, pcm.begin(), to_pcm16);
    SF_INFO info{};
    info.samplerate = sample_rate;
    info.channels = channels;
    info.format = output.format;
    const std::vector<uint8_t> bytes = encode(name, pcm, info);
    // A short fwrite makes the callback return false.
    write_output_file(
        name, [&](std::FILE* file) { return std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size(); });
    log_line(TIMBRE_LOG_INFO, "[audio_io] Wrote %s: %lld frames, %d Hz, %d ch (%s)", name.c_str(),
             static_cast<long long>(count / channels), static_cast<int>(sample_rate), static_cast<int>(channels),
             format_text(output.format).c_str());
}

} // namespace timbre::audio_io
