// What the reader and the writer share of libsndfile: its one failure record
// for calls without a handle, and its texts in the user's terms.
#pragma once

#include <mutex>
#include <string>

namespace timbre::audio_io {

// The lock around libsndfile's calls that report through its process-wide
// failure record (an open that fails), so one thread never reads another's.
std::mutex& sound_library_lock();

// Runs `body` (an open and the reading of its failure) under that lock.
template <typename Body>
auto with_sound_library(Body&& body) -> decltype(body()) {
    const std::lock_guard<std::mutex> hold(sound_library_lock());
    return body();
}

// libsndfile's failure text without its "Error : " prefix and final period.
std::string sound_reason(const char* text);

// "FLAC, 16-bit PCM": the container and the encoding of an SF_INFO format.
std::string format_text(int format);

} // namespace timbre::audio_io
