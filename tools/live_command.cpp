// timbre live: a sound input converted to a sound output as the speaker
// talks, through PortAudio's blocking interface on this one thread. It prints
// the measured latency and every underrun of the output.
#include <portaudio.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "command.h"
#include "stream_setup.h"
#include "timbre.h"

namespace timbre::cli {
namespace {

// Declared ahead because kLive holds its address while its body reads kLive.
int run_live(const std::vector<std::string>& args);

const Command kLive{
    "live",
    "(--target TARGET.wav | --target-embedding VOICE.npy) --model FREEVC_MANIFEST --wavlm WAVLM_CHECKPOINT "
    "[--input-device D] [--output-device D] [options]\n"
    "--list-devices",
    "convert a sound input to a sound output as it is spoken (PortAudio), printing the measured latency and "
    "every underrun",
    with_options({{"--list-devices", nullptr, "list the sound devices and end"},
                  {"--input-device", "D", "the input device, by number or name (default: the system's)"},
                  {"--output-device", "D", "the output device, by number or name (default: the system's)"},
                  {"--input-rate", "HZ", "the input's sample rate (default: the device's)"},
                  {"--seconds", "S", "end after S seconds of input (default: at Ctrl-C)"}},
                 stream_options()),
    run_live};
// Must stay below kLive: objects of one file are initialized in the order they are defined, and
// this one is built from it.
const CommandRegistration kRegistration(kLive);

// The handler only sets this flag, of a type a signal handler may write. The loop in run_live
// looks at it once per piece, so Ctrl-C takes effect when the read in progress returns.
volatile std::sig_atomic_t interrupted = 0;
void on_interrupt(int) { interrupted = 1; }

// The length of one blocking read, and so the pace of the loop: 960 frames at 48000 Hz.
constexpr double kPieceSeconds = 0.02;

// PortAudio set up for the command's lifetime.
struct Portaudio {
    // Pa_Terminate may only answer an initialization that succeeded, so the status is kept for the
    // destructor as well as for the caller's check.
    PaError status = Pa_Initialize();
    ~Portaudio() {
        if (status == paNoError) {
            Pa_Terminate();
        }
    }
};

// The number printed first is the index that find_device accepts for --input-device and
// --output-device.
int list_devices() {
    const PaDeviceIndex count = Pa_GetDeviceCount();
    for (PaDeviceIndex i = 0; i < count; ++i) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
        std::printf("%3d  %-40s in %d, out %d, %.0f Hz%s%s\n", i, info->name, info->maxInputChannels,
                    info->maxOutputChannels, info->defaultSampleRate,
                    i == Pa_GetDefaultInputDevice() ? ", default input" : "",
                    i == Pa_GetDefaultOutputDevice() ? ", default output" : "");
    }
    return kExitDone;
}

// The device `text` names (a number, or a name), or paNoDevice.
PaDeviceIndex find_device(const std::string& text, bool input) {
    // Text that is wholly a number is taken as an index and is not tried as a name. An index is
    // checked against the device count but not for channels in the wanted direction; opening the
    // stream reports that. A name must match exactly and have a channel in that direction, since
    // one name can be listed separately for input and output.
    const PaDeviceIndex count = Pa_GetDeviceCount();
    char* end = nullptr;
    const long number = std::strtol(text.c_str(), &end, 10);
    // Without the empty test, empty text would pass as the number 0, because strtol then leaves
    // end on the terminator.
    if (!text.empty() && *end == '\0') {
        return number >= 0 && number < count ? static_cast<PaDeviceIndex>(number) : paNoDevice;
    }
    for (PaDeviceIndex i = 0; i < count; ++i) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
        if (text == info->name && (input ? info->maxInputChannels : info->maxOutputChannels) > 0) {
            return i;
        }
    }
    return paNoDevice;
}

int pa_failure(const char* what, PaError error) {
    return fail(std::string(what) + ": " + Pa_GetErrorText(error));
}

// Closes whatever was opened on every way out of run_live. A stream that was not opened stays null
// and is skipped.
struct Streams {
    PaStream* input = nullptr;
    PaStream* output = nullptr;
    ~Streams() {
        if (input != nullptr) {
            Pa_CloseStream(input);
        }
        if (output != nullptr) {
            Pa_CloseStream(output);
        }
    }
};

// Runs in three stages: settle the options and devices, open the converter and both streams, then
// loop over read, convert and write on this thread. The loop's last pass flushes the converter and
// writes everything still pending, before the devices are stopped and the totals printed.
int run_live(const std::vector<std::string>& args) {
    ParsedArgs parsed;
    std::string error;
    if (!parse_args(args, kLive.options, parsed, error)) {
        return usage_error(kLive, error);
    }
    // Listing devices needs no voice or model, so the required options are checked only for a
    // conversion.
    if (!parsed.has("--list-devices")) {
        if (const int status = check_required_stream_options(kLive, parsed); status != 0) {
            return status;
        }
    }
    Portaudio portaudio;
    if (portaudio.status != paNoError) {
        return pa_failure("cannot start PortAudio", portaudio.status);
    }
    if (parsed.has("--list-devices")) {
        return list_devices();
    }
    const PaDeviceIndex in_device = parsed.has("--input-device") ? find_device(parsed.value("--input-device"), true)
                                                                  : Pa_GetDefaultInputDevice();
    const PaDeviceIndex out_device = parsed.has("--output-device")
                                         ? find_device(parsed.value("--output-device"), false)
                                         : Pa_GetDefaultOutputDevice();
    if (in_device == paNoDevice || out_device == paNoDevice) {
        return fail(std::string("no such ") + (in_device == paNoDevice ? "input" : "output") +
                    " device (see timbre live --list-devices)");
    }
    const PaDeviceInfo* in_info = Pa_GetDeviceInfo(in_device);
    const PaDeviceInfo* out_info = Pa_GetDeviceInfo(out_device);
    const double in_rate =
        parsed.has("--input-rate") ? std::atof(parsed.value("--input-rate").c_str()) : in_info->defaultSampleRate;
    const double seconds = parsed.has("--seconds") ? std::atof(parsed.value("--seconds").c_str()) : 0.0;
    // Text that atof cannot read gives 0, so a malformed rate is refused here. The bounds also
    // keep the rate within int32_t for the converter and leave a piece of at least 20 frames.
    if (in_rate < 1000.0 || in_rate > 768000.0 || seconds < 0.0) {
        return usage_error(kLive, "--input-rate needs 1000..768000 Hz and --seconds a duration");
    }

    OpenStream stream;
    // The converter is opened before either device, so a failure here returns with no stream open.
    if (const int status = stream.open(kLive, parsed, static_cast<int32_t>(in_rate), 1); status != 0) {
        return status;
    }
    const int32_t latency_ms = timbre_stream_latency_ms(stream.stream());
    // Only block_ms is used from these defaults: it stands in when --block-ms is not given. The
    // division turns milliseconds into the seconds used below.
    TimbreStreamOptions defaults;
    timbre_stream_options_init(&defaults);
    const double block = (parsed.has("--block-ms") ? std::atof(parsed.value("--block-ms").c_str())
                                                   : defaults.block_ms) / 1000.0;

    // The output device holds a block and a margin: a block's output comes at
    // once, and while the next one is converted the device plays from it.
    const PaStreamParameters in_params{in_device, 1, paFloat32, in_info->defaultLowInputLatency, nullptr};
    // A block of 0.1 s asks for at least 0.2 s of output latency, or more when the device's own
    // high-latency figure is larger.
    const PaStreamParameters out_params{out_device, 1, paFloat32, std::max(out_info->defaultHighOutputLatency, 2 * block),
                                        nullptr};
    const auto piece = static_cast<unsigned long>(in_rate * kPieceSeconds);
    // Declared after portaudio, so it is destroyed first: the streams must be closed before
    // Pa_Terminate runs.
    Streams streams;
    // No callback is given, which selects PortAudio's blocking reads and writes. The output stream
    // below is opened the same way.
    PaError result = Pa_OpenStream(&streams.input, &in_params, nullptr, in_rate, piece, paNoFlag, nullptr, nullptr);
    if (result != paNoError) {
        return pa_failure(("cannot open input device " + std::string(in_info->name)).c_str(), result);
    }
    result = Pa_OpenStream(&streams.output, nullptr, &out_params, kStreamOutputRate, paFramesPerBufferUnspecified,
                           paNoFlag, nullptr, nullptr);
    if (result != paNoError) {
        return pa_failure(("cannot open output device " + std::string(out_info->name)).c_str(), result);
    }
    // The latencies asked for were only suggestions; the measurement uses what the opened streams
    // report.
    const double input_latency = Pa_GetStreamInfo(streams.input)->inputLatency;
    const double output_latency = Pa_GetStreamInfo(streams.output)->outputLatency;
    std::fprintf(stderr, "live: %s -> %s, %d ms of algorithmic latency; Ctrl-C ends\n", in_info->name,
                 out_info->name, static_cast<int>(latency_ms));

    // Silence ahead of the first block, so that a block's conversion never
    // finds the device empty.
    std::deque<float> pending(static_cast<size_t>(block * kStreamOutputRate), 0.0f);
    // Takes SIGINT over from the handler in place, so that Ctrl-C ends the loop and the
    // converter's tail is still played.
    std::signal(SIGINT, on_interrupt);
    // The || stops at the first failure, so result holds the error of the device that did not
    // start.
    if ((result = Pa_StartStream(streams.output)) != paNoError || (result = Pa_StartStream(streams.input)) != paNoError) {
        return pa_failure("cannot start the devices", result);
    }
    const auto start = std::chrono::steady_clock::now();
    const auto now = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    std::vector<float> input(piece);
    std::vector<float> converted;
    std::vector<float> chunk;
    int64_t read_frames = 0;
    int64_t given_frames = 0; // output frames the stream has made
    int underruns = 0;
    int overflows = 0;
    double latency_sum = 0.0;
    double latency_max = 0.0;
    int latency_count = 0;

    // Writes what the device has room for, or everything when `all`.
    const auto write_pending = [&](bool all) {
        while (!pending.empty()) {
            // Limited to the device's free room, the write does not block and the loop gets back
            // to reading input in time. With `all` the whole queue goes in one write, which waits
            // until the device has taken it.
            const long room = all ? static_cast<long>(pending.size()) : Pa_GetStreamWriteAvailable(streams.output);
            const auto n = static_cast<size_t>(std::min<long>(room, static_cast<long>(pending.size())));
            if (n == 0) {
                return true;
            }
            // Pa_WriteStream needs contiguous samples, which a deque does not promise, so they are
            // copied to chunk. The buffer is reused between writes.
            chunk.assign(pending.begin(), pending.begin() + static_cast<long>(n));
            pending.erase(pending.begin(), pending.begin() + static_cast<long>(n));
            const PaError written = Pa_WriteStream(streams.output, chunk.data(), n);
            // An underflow tells of a gap before this write; the samples are still accepted, so it
            // is counted and the run goes on.
            if (written == paOutputUnderflowed) {
                ++underruns;
                std::fprintf(stderr, "live: underrun at %.2f s\n", now());
            } else if (written != paNoError) {
                pa_failure("cannot write the output device", written);
                return false;
            }
        }
        return true;
    };

    // With --seconds the stream takes exactly that much input, so that it
    // converts what a file of that length gives, the last piece cut short.
    const int64_t wanted_frames = seconds > 0.0 ? std::llround(seconds * in_rate) : -1;
    bool ended = false;
    while (!ended) {
        // Decided at the top, so that one more pass follows the last input: it flushes the
        // converter and then writes with `all` set.
        ended = interrupted != 0 || (wanted_frames >= 0 && read_frames >= wanted_frames);
        converted.clear();
        if (ended) {
            // No samples marks the end of the input and brings out what the converter still holds.
            if (!stream.convert(nullptr, 0, converted, error)) {
                return fail(error);
            }
        } else {
            // Waits until a whole piece has been captured, which keeps the loop in step with the
            // input device.
            const PaError got = Pa_ReadStream(streams.input, input.data(), piece);
            // Input was lost before this read, but the samples returned are usable, so the piece
            // is converted all the same.
            if (got == paInputOverflowed) {
                ++overflows;
                std::fprintf(stderr, "live: input overflow at %.2f s\n", now());
            } else if (got != paNoError) {
                return pa_failure("cannot read the input device", got);
            }
            // At 16000 Hz a piece is 320 frames; with --seconds 0.05 the limit is 800, so the
            // passes take 320, 320 and 160. The rest of the last piece is read but not converted.
            const auto taken = static_cast<int32_t>(
                wanted_frames >= 0 ? std::min<int64_t>(static_cast<int64_t>(piece), wanted_frames - read_frames)
                                   : static_cast<int64_t>(piece));
            read_frames += taken;
            if (!stream.convert(input.data(), taken, converted, error)) {
                return fail(error);
            }
        }
        if (!converted.empty()) {
            // The newest output sample was captured as long ago as the input
            // read since, and the input device's latency; it plays after what
            // waits here and in the output device.
            given_frames += static_cast<int64_t>(converted.size());
            // Input seconds read less output seconds made: 2.00 s read and 1.70 s made leave 0.30
            // s. Each side is divided by its own rate, as the two may differ.
            const double since =
                static_cast<double>(read_frames) / in_rate - static_cast<double>(given_frames) / kStreamOutputRate;
            // What the output device has yet to play is its latency less its free room: 0.20 s
            // with room for 0.05 s leaves 0.15 s. The result is held at zero when the room exceeds
            // the latency.
            const long in_device_queue = std::max<long>(
                0, static_cast<long>(output_latency * kStreamOutputRate) - Pa_GetStreamWriteAvailable(streams.output));
            // Must come before converted joins pending, or the new samples would count twice. With
            // 0.30 s since capture, 0.01 s of input latency, 0.10 s waiting here and 0.15 s in the
            // device, the sum is 0.56 s.
            const double measured =
                std::max(0.0, since) + input_latency +
                static_cast<double>(pending.size() + converted.size() + static_cast<size_t>(in_device_queue)) /
                    kStreamOutputRate;
            latency_sum += measured;
            latency_max = std::max(latency_max, measured);
            ++latency_count;
            pending.insert(pending.end(), converted.begin(), converted.end());
        }
        // write_pending has already reported the error, so only the status is returned.
        if (!write_pending(ended)) {
            return kExitFailed;
        }
    }
    // Stopping the output waits for its queued sound, whereas closing an active stream discards
    // it. The early returns above leave the closing to Streams and so cut the sound off.
    Pa_StopStream(streams.input);
    Pa_StopStream(streams.output); // plays what is queued
    // The totals go to stdout, while the notes made during the run go to stderr. A run with no
    // output has no latency to average and prints 0.
    std::printf("live: %.2f s converted, latency %.0f ms on average, %.0f ms at most (%d ms algorithmic), "
                "%d underruns, %d input overflows\n",
                static_cast<double>(given_frames) / kStreamOutputRate,
                latency_count > 0 ? 1000.0 * latency_sum / latency_count : 0.0, 1000.0 * latency_max,
                static_cast<int>(latency_ms), underruns, overflows);
    return kExitDone;
}

} // namespace
} // namespace timbre::cli
