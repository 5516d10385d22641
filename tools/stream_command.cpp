// timbre stream: voice conversion as the input arrives, from a recording or
// from raw 16-bit PCM on standard input (arecord ... | timbre stream ... |
// aplay ...), in blocks as small as the stream's settings.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "audio_input.h"
#include "command.h"
#include "library_failure.h"
#include "standard_streams.h"
#include "stream_setup.h"
#include "timbre.h"

namespace timbre::cli {
namespace {

// Declared ahead because kStream stores its address and the body reads kStream.options.
int run_stream(const std::vector<std::string>& args);

const Command kStream{
    "stream",
    "(--target TARGET.wav | --target-embedding VOICE.npy) [IN|-] [OUT|-] --model FREEVC_MANIFEST --wavlm "
    "WAVLM_CHECKPOINT [options]",
    "convert as the input arrives, block by block: a recording to a 24 kHz WAV, or with --raw 16-bit PCM from "
    "standard input to 24 kHz mono 16-bit PCM on standard output as each block is ready",
    with_options({{"--raw", "RATE", "raw signed 16-bit little-endian PCM in at RATE Hz and out at 24000 Hz"},
                  {"--channels", "N", "channels of the raw input, interleaved (default 1)"}},
                 stream_options()),
    run_stream};
// Must follow kStream, which has to be constructed before the registration copies it.
const CommandRegistration kRegistration(kStream);

// 20 ms of input at a time, as a sound card gives it.
constexpr double kPieceSeconds = 0.02;

// Scales by 32768, rounds and clamps: 0.5 gives 16384, -1.0 gives -32768, and 1.0 would give
// 32768, one past the type's range, so it becomes 32767. NaN is replaced first because clamp lets
// it through and its conversion to an integer is undefined.
int16_t pcm(float sample) {
    const float scaled = std::nearbyint(sample * 32768.0f);
    return static_cast<int16_t>(std::clamp(std::isnan(scaled) ? 0.0f : scaled, -32768.0f, 32767.0f));
}

// A pipe may accept only part of the data, so the loop goes on from where the last write stopped:
// if 400 of 960 bytes are taken, the next call offers 560. A call interrupted by a signal is
// repeated without moving. Size 0 succeeds without a write, which covers input pieces that yield
// no output yet.
bool write_all(int fd, const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (size > 0) {
        const ssize_t wrote = ::write(fd, bytes, size);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            return false;
        }
        bytes += wrote;
        size -= static_cast<size_t>(wrote);
    }
    return true;
}

bool write_pcm(int fd, const std::vector<float>& samples) {
    std::vector<int16_t> out(samples.size());
    std::transform(samples.begin(), samples.end(), out.begin(), pcm);
    return write_all(fd, out.data(), out.size() * sizeof(int16_t));
}

// Raw PCM from `in` to `out` (file descriptors), each piece pushed as it is read.
int stream_raw(OpenStream& stream, int in, int out, int32_t rate, int32_t channels) {
    // Counted in samples over all channels: 16000 Hz stereo gives 320 frames, so 640 samples or
    // 1280 bytes.
    const size_t piece = static_cast<size_t>(std::lround(rate * kPieceSeconds)) * static_cast<size_t>(channels);
    std::vector<int16_t> raw(piece);
    std::vector<float> samples;
    std::vector<float> converted;
    std::string error;
    size_t held = 0; // bytes of `raw` filled
    for (;;) {
        // A pipe can deliver less than asked, even half a sample. The bytes gather in raw behind
        // those already held, and the request shrinks so that it never runs past the buffer.
        const ssize_t got = ::read(in, reinterpret_cast<uint8_t*>(raw.data()) + held, piece * 2 - held);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return fail(std::string("cannot read standard input: ") + std::strerror(errno));
        }
        held += static_cast<size_t>(got);
        const bool ended = got == 0;
        // Whole frames only; an odd byte or a partial frame at the end is dropped.
        const size_t frames = held / 2 / static_cast<size_t>(channels);
        // Waits for a full piece, except at the end of the input, where the remaining whole frames
        // are sent. For stereo, 10 bytes left over are 2 frames (4 samples), and the last 2 bytes
        // are not converted. An end with nothing held skips the call.
        if (frames > 0 && (held == piece * 2 || ended)) {
            const size_t count = frames * static_cast<size_t>(channels);
            samples.resize(count);
            for (size_t i = 0; i < count; ++i) {
                // The inverse of the scale in pcm: 16384 becomes 0.5 and -32768 becomes -1.0.
                samples[i] = static_cast<float>(raw[i]) / 32768.0f;
            }
            // convert appends, so without this the output of earlier pieces would be written
            // again.
            converted.clear();
            if (!stream.convert(samples.data(), static_cast<int32_t>(count), converted, error)) {
                return fail(error);
            }
            if (!write_pcm(out, converted)) {
                return fail(std::string("cannot write standard output: ") + std::strerror(errno));
            }
            held = 0;
        }
        if (ended) {
            break;
        }
    }
    // The null pointer asks convert for a flush, which brings out what the stream still holds. The
    // vector is cleared first because it still has the last piece, already written.
    converted.clear();
    if (!stream.convert(nullptr, 0, converted, error)) {
        return fail(error);
    }
    if (!write_pcm(out, converted)) {
        return fail(std::string("cannot write standard output: ") + std::strerror(errno));
    }
    return kExitDone;
}

// A recording pushed in 20 ms pieces, its output written as one WAV file.
int stream_file(OpenStream& stream, const AudioData& audio, const std::string& output) {
    // In samples over all channels, like num_samples: 44100 Hz stereo gives 882 frames, so 1764
    // samples.
    const size_t piece = static_cast<size_t>(std::lround(audio.sample_rate * kPieceSeconds)) *
                         static_cast<size_t>(audio.channels);
    const auto total = static_cast<size_t>(audio.num_samples);
    std::vector<float> converted;
    std::string error;
    // The last piece may be shorter: 4000 samples in pieces of 1764 go in as 1764, 1764 and 472.
    for (size_t at = 0; at < total; at += piece) {
        const auto count = static_cast<int32_t>(std::min(piece, total - at));
        // Unlike stream_raw, this never clears converted: the whole result gathers there for the
        // single WAV written at the end.
        if (!stream.convert(audio.samples + at, count, converted, error)) {
            return fail(error);
        }
    }
    // The flush has to come before converted.data() is taken below, both to complete the recording
    // and because appending can move the vector's storage.
    if (!stream.convert(nullptr, 0, converted, error)) {
        return fail(error);
    }
    const AudioData result =
        audio_from_floats(converted.data(), static_cast<int32_t>(converted.size()), kStreamOutputRate, 1);
    if (audio_write_wav(output_path(output).c_str(), &result) != 0) {
        return fail(library_failure("cannot write " + output_name(output)));
    }
    // The length comes from the output, not the input: 48000 samples at 24000 Hz are reported as
    // 2.00 s.
    std::fprintf(report_stream(output), "wrote %s: %.2f s at %d ms of latency\n", output_name(output).c_str(),
                 static_cast<double>(converted.size()) / kStreamOutputRate,
                 static_cast<int>(timbre_stream_latency_ms(stream.stream())));
    return kExitDone;
}

// Cheap checks of the arguments come first, then the recording is read, because open needs its
// rate and channel count, and only then are the networks loaded. With --raw there is no header to
// read, so both numbers come from the options.
int run_stream(const std::vector<std::string>& args) {
    ParsedArgs parsed;
    std::string error;
    if (!parse_args(args, kStream.options, parsed, error)) {
        return usage_error(kStream, error);
    }
    if (parsed.positional.size() > 2) {
        return usage_error(kStream, "expected at most IN and OUT");
    }
    if (const int status = check_required_stream_options(kStream, parsed); status != 0) {
        return status;
    }
    // With no names both ends are standard streams; a single name is the input, and the output
    // goes to standard output.
    const std::string input = parsed.positional.empty() ? "-" : parsed.positional[0];
    const std::string output = parsed.positional.size() < 2 ? "-" : parsed.positional[1];
    const bool raw = parsed.has("--raw");
    int32_t rate = 0;
    int32_t channels = 1;
    if (raw) {
        rate = std::atoi(parsed.value("--raw").c_str());
        channels = parsed.has("--channels") ? std::atoi(parsed.value("--channels").c_str()) : 1;
        if (!is_standard_stream(input) || !is_standard_stream(output)) {
            return usage_error(kStream, "--raw reads standard input and writes standard output ('-')");
        }
        // atoi gives 0 for text without a number, so that is refused here too.
        if (channels < 1) {
            return usage_error(kStream, "--channels needs a positive count");
        }
    } else if (parsed.has("--channels")) {
        return usage_error(kStream, "--channels goes with --raw (a recording says its own)");
    }
    // Raw input has been held to '-' above, so this covers --raw as well as a WAV on standard
    // input.
    if (is_standard_stream(input) && is_standard_stream(parsed.value("--target-embedding"))) {
        return usage_error(kStream, "standard input ('-') can be read once only");
    }
    AudioData audio{};
    if (!raw) {
        if (!read_audio(input, audio, error)) {
            return fail(error);
        }
        rate = audio.sample_rate;
        channels = audio.channels;
    }
    OpenStream stream;
    int status = stream.open(kStream, parsed, rate, channels);
    if (status == 0) {
        status = raw ? stream_raw(stream, STDIN_FILENO, STDOUT_FILENO, rate, channels)
                     : stream_file(stream, audio, output);
    }
    // Reached whether or not open succeeded. It must come after stream_file, which reads the
    // samples in place.
    audio_free(&audio);
    return status;
}

} // namespace
} // namespace timbre::cli
