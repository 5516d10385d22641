// Input from a pipe, a FIFO, a device or an open descriptor: readers that
// seek (libsndfile's FLAC decoder, the WAV chunk walk) or that size their
// buffer by the file (.npy arrays) get the stream's bytes as a file in memory.
#pragma once

#include <cstdint>
#include <string>

namespace timbre {

// The most bytes read from a stream; past it the stream is refused (a device
// such as /dev/zero never ends).
constexpr int64_t kMaxStreamBytes = int64_t{512} << 20;

// A new descriptor (the caller closes it) whose content begins at offset 0:
// `path` itself when it names a regular file or a folder (the readers refuse
// a folder); else, read from where it stands to its end, a pipe, FIFO,
// device, socket or descriptor name (/dev/stdin: "-" as cat reads it), held
// in an anonymous file. Throws IO naming `path` when it cannot be opened or
// read, or holds more than kMaxStreamBytes.
int open_seekable(const std::string& path);

} // namespace timbre
