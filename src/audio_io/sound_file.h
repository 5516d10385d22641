// Audio files of every format libsndfile reads, and WAV or FLAC files
// written, in the unit's terms: paths in, tensors out. Every failure is
// thrown as a timbre::Error that names the file.
#pragma once

#include <cstdint>
#include <filesystem>

#include <torch/types.h>

#include "audio_io/audio_io.h"

namespace timbre::audio_io {

// Reads any file libsndfile reads (WAV of every PCM width and float,
// WAVE_FORMAT_EXTENSIBLE, AIFF, FLAC, Ogg Vorbis and Opus, MP3, ...):
// samples as float32 on the CPU, channels interleaved, integer encodings
// scaled by 2^-(bits-1) (16-bit PCM gives exactly read_wav's values), float
// encodings as stored; `channels` is at least 1. Throws IO (cannot open or
// read), FORMAT (not audio, damaged, holding less than its header declares:
// frames or bytes of data, declared_length.h; no samples, a sample that is not finite), UNSUPPORTED
// (an encoding libsndfile does not decode, a channel count or rate outside
// check_layout's bounds, more than 2^31 - 1 samples) or OUT_OF_MEMORY,
// sizes checked before anything is allocated for them. Logs one "Read" line.
Audio read_file(const std::filesystem::path& path);

// Writes `samples` ([count] float32 on the CPU, channels interleaved, whole
// frames) as 16-bit PCM in the format of the path's extension, .wav or .flac
// (any letter case): each sample scaled by 32768, rounded to the nearest
// integer (halves away from zero), clipped to [-32768, 32767], so
// 16-bit samples read by read_file come back unchanged. The file is encoded
// in memory, then handed to write_output_file (atomic for a regular file).
// Throws UNSUPPORTED for another extension, INVALID_ARGUMENT for no samples, a
// NaN or infinite sample (its index named),
// a partial frame, a layout outside check_layout's bounds or more samples than
// the format holds, IO when the file cannot be written. Logs one "Wrote" line.
void write_file(const std::filesystem::path& path, const torch::Tensor& samples, int32_t sample_rate, int32_t channels);

} // namespace timbre::audio_io
