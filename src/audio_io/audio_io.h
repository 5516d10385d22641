// The WAV unit's internal interface: paths in, tensors out. Every failure is
// thrown as a timbre::Error that names the file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <filesystem>

#include <torch/types.h>

#include "base/status.h"

namespace timbre::audio_io {

// The content of one WAV file.
struct Audio {
    torch::Tensor samples; // [count] float32 on the CPU, channels interleaved, scaled by 2^-15
    int32_t sample_rate = 0;
    int32_t channels = 0; // as the file says (1 to 64); 0 counts every sample as a frame
    int32_t frames() const;
};

// What read_wav throws (status UNSUPPORTED) for a WAV file whose encoding is
// not 16-bit PCM: read_file hands such files to libsndfile.
class OtherWavEncoding : public Error {
public:
    using Error::Error;
};

// Reads a 16-bit PCM WAV file (plain or extensible with the PCM sub-format),
// walking its chunks to the file's physical end (the last "data" chunk wins;
// one of size 0xFFFFFFFF or 0x7FFFF000, as writers to a pipe leave it, is read to the end of the file, with a warning
// line; one that claims more bytes than the file holds is refused). Throws IO (cannot open or read), FORMAT (not a
// WAV file, damaged, no samples), UNSUPPORTED (another encoding, or a channel
// count or sample rate outside audio_limits.h) or OUT_OF_MEMORY. Logs one
// "Read" line.
Audio read_wav(const std::filesystem::path& path);

// The same from `file` (closed when read; its reads start at the beginning),
// whose messages name `name`.
Audio read_wav(std::FILE* file, const std::string& name);

// Writes `samples` ([count] float32 on the CPU, contiguous, channels
// interleaved; channels <= 0 counts as 1) as a 16-bit PCM WAV file with a
// 44-byte header, through write_output_file. Throws INVALID_ARGUMENT for no
// samples, a NaN or infinite sample, more than the header's 32-bit sizes can count, or a channel count
// or sample rate outside audio_limits.h; IO when the file cannot be written
// (the previous file stays whole). Logs one "Wrote" line.
void write_wav(const std::filesystem::path& path, const torch::Tensor& samples, int32_t sample_rate, int32_t channels);

} // namespace timbre::audio_io
