/*
 * Turns libsndfile's format codes and failure texts into phrases for messages, and holds the lock
 * for its process-wide failure record. sound_reason and format_text put a fixed phrase where
 * libsndfile gives no text.
 */
#include "audio_io/sound_library.h"

#include <sndfile.h>

namespace timbre::audio_io {
namespace {

// libsndfile's name of a major format or an encoding, or "" when it has none.
std::string format_name(int command, int format) {
    SF_FORMAT_INFO info{};
    info.format = format;
    if (sf_command(nullptr, command, &info, sizeof info) != 0 || info.name == nullptr) {
        return "";
    }
    return info.name;
}

} // namespace

std::mutex& sound_library_lock() {
    // Built on the first call, which C++ makes thread-safe; all callers share it.
    static std::mutex lock;
    return lock;
}

std::string sound_reason(const char* text) {
    std::string reason = text != nullptr ? text : "";
    const std::string prefix = "Error : ";
    if (reason.compare(0, prefix.size(), prefix) == 0) {
        reason.erase(0, prefix.size());
    }
    // "Error : Bad header.\n" has lost its prefix here and ends as "Bad header".
    while (!reason.empty() && (reason.back() == '.' || reason.back() == '\n' || reason.back() == ' ')) {
        reason.pop_back();
    }
    return reason.empty() ? "no reason given" : reason;
}

std::string format_text(int format) {
    // The masks separate container and encoding bits; byte-order bits fall outside both.
    const std::string container = format_name(SFC_GET_FORMAT_INFO, format & SF_FORMAT_TYPEMASK);
    const std::string encoding = format_name(SFC_GET_FORMAT_INFO, format & SF_FORMAT_SUBMASK);
    return (container.empty() ? "unnamed format" : container) + ", " +
           (encoding.empty() ? "unnamed encoding" : encoding);
}

} // namespace timbre::audio_io
