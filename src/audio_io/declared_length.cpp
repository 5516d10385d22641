#include "audio_io/declared_length.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

namespace timbre::audio_io {
namespace {

// The header's sizes below describe the first few kilobytes only.
constexpr size_t kHeaderBytes = 16384;
// The data sizes writers to a pipe leave (all ones bits, sox's own): no length.
constexpr unsigned long long kUnknownSize = 0xFFFFFFFF;
constexpr unsigned long long kSoxUnknownSize = 0x7FFFF000;

std::string bytes_missing(uint64_t declared, uint64_t held) {
    return "its data claims " + std::to_string(declared) + " bytes, but the file holds " + std::to_string(held);
}

std::string frames_missing(long long declared, int64_t frames) {
    return "its header declares " + std::to_string(declared) + " frames, but the file holds " +
           std::to_string(frames);
}

std::vector<uint8_t> head_of(int fd) {
    std::vector<uint8_t> head(kHeaderBytes);
    const ssize_t got = ::pread(fd, head.data(), head.size(), 0);
    head.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return head;
}

uint64_t file_length(int fd) {
    struct stat status {};
    return ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) ? static_cast<uint64_t>(status.st_size) : 0;
}

uint64_t le64(const uint8_t* at) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) {
        value = (value << 8) | at[i];
    }
    return value;
}

// libsndfile's own findings in its header log: a data chunk it measured
// against the file ("data : 32000 (should be 15988)", AIFF's SSND, AU's Data
// Size, 8SVX's BODY), a VOC block cut off, or a frame count stated in the
// header (AIFF's COMM, RF64's ds64, AVR) beyond what was decoded.
std::string logged_problem(SNDFILE* sound, int64_t frames) {
    std::string log(16384, '\0');
    sf_command(sound, SFC_GET_LOG_INFO, log.data(), static_cast<int>(log.size()));
    std::istringstream lines(log.c_str());
    std::string line;
    while (std::getline(lines, line)) {
        const size_t start = line.find_first_not_of(' ');
        if (start == std::string::npos) {
            continue;
        }
        const std::string text = line.substr(start);
        if (text.rfind("Seems to be a truncated file", 0) == 0) {
            return "its last block is cut short";
        }
        const size_t should = text.find("(should be ");
        for (const char* field : {"data :", "SSND :", "Data Size", "BODY :"}) {
            if (should != std::string::npos && text.rfind(field, 0) == 0) {
                const size_t colon = text.find(':');
                const unsigned long long declared = std::strtoull(text.c_str() + colon + 1, nullptr, 10);
                const unsigned long long held = std::strtoull(text.c_str() + should + 11, nullptr, 10);
                if (declared > held && declared != kUnknownSize && declared != kSoxUnknownSize) {
                    return bytes_missing(declared, held);
                }
            }
        }
        if (text.rfind("Frames", 0) == 0 && text.find(':') != std::string::npos) {
            const long long declared = std::strtoll(text.c_str() + text.find(':') + 1, nullptr, 10);
            if (declared > frames) {
                return frames_missing(declared, frames);
            }
        }
    }
    return {};
}

// Sony Wave64: the data chunk's 64-bit size (its 24-byte header included),
// which libsndfile trims to the file without a word.
std::string w64_problem(const std::vector<uint8_t>& head, uint64_t length) {
    static const uint8_t riff[4] = {'r', 'i', 'f', 'f'};
    static const uint8_t data[16] = {'d', 'a', 't', 'a', 0xF3, 0xAC, 0xD3, 0x11,
                                     0x8C, 0xD1, 0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A};
    if (head.size() < 40 || std::memcmp(head.data(), riff, 4) != 0) {
        return {};
    }
    for (uint64_t at = 40; at + 24 <= head.size();) {
        const uint64_t size = le64(head.data() + at + 16);
        if (std::memcmp(head.data() + at, data, 16) == 0) {
            const uint64_t held = length > at + 24 ? length - at - 24 : 0;
            if (size != ~uint64_t{0} && size >= 24 && size - 24 > held) {
                return bytes_missing(size - 24, held);
            }
            return {};
        }
        if (size < 24 || size > length) {
            return {};
        }
        at += (size + 7) & ~uint64_t{7};
    }
    return {};
}

// NIST SPHERE: a text header of fields "name -type value", its own length on
// the second line; libsndfile takes the data's length from the file.
std::string nist_problem(const std::vector<uint8_t>& head, uint64_t length) {
    const std::string text(head.begin(), head.end());
    if (text.rfind("NIST_1A\n", 0) != 0) {
        return {};
    }
    auto field = [&](const char* name) -> long long {
        const std::string key = std::string("\n") + name + " -i ";
        const size_t at = text.find(key);
        return at == std::string::npos ? -1 : std::strtoll(text.c_str() + at + key.size(), nullptr, 10);
    };
    const long long header = std::strtoll(text.c_str() + 8, nullptr, 10);
    const long long count = field("sample_count");
    const long long channels = field("channel_count");
    const long long width = field("sample_n_bytes");
    if (header <= 0 || count <= 0 || channels <= 0 || width <= 0 || count > (int64_t{1} << 40)) {
        return {};
    }
    const uint64_t declared = static_cast<uint64_t>(count) * static_cast<uint64_t>(channels) *
                              static_cast<uint64_t>(width);
    const uint64_t held = length > static_cast<uint64_t>(header) ? length - static_cast<uint64_t>(header) : 0;
    return declared > held ? bytes_missing(declared, held) : std::string();
}

} // namespace

std::string missing_audio(int fd, SNDFILE* sound, int64_t frames) {
    std::string problem = logged_problem(sound, frames);
    if (!problem.empty()) {
        return problem;
    }
    const uint64_t length = file_length(fd);
    if (length == 0) {
        return {};
    }
    const std::vector<uint8_t> head = head_of(fd);
    problem = w64_problem(head, length);
    return problem.empty() ? nist_problem(head, length) : problem;
}

} // namespace timbre::audio_io
