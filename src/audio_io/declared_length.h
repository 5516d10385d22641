// Whether a container holds the audio its header declares. libsndfile reads
// a cut file as far as it goes and says so, if at all, only in its log; these
// checks make a cut file of every container a damaged one.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <string>

namespace timbre::audio_io {

// What the header of the open file `fd` (read by `sound`) declares that the
// file does not hold, as "its data chunk claims 32000 bytes, but 15988
// follow", or "" when it holds what it declares. `frames` is the count that
// was decoded. A data size a writer to a pipe leaves (all ones bits, or sox's
// 0x7FFFF000) declares no length. Reads with pread only.
std::string missing_audio(int fd, SNDFILE* sound, int64_t frames);

} // namespace timbre::audio_io
