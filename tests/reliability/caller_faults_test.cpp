// What a hostile or careless caller of the C interface tried, row by row: the
// C status and message of each, and the files afterwards (inputs
// byte-identical, no temporary left, text written before an output kept).
// Containers cut short, non-finite samples, streams without an end,
// compressed records that inflate without bound, model paths that are no
// regular file, outputs through open descriptors, long output names and the
// temporaries of writers that are gone. Memory rows run in a child process
// against a bound of 1 GB.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli/command_line.h"
#include "reliability/refusal_table.h"
#include "reliability/reliability_support.h"
#include "support/test_support.h"
#include "timbre.h"
#include "timbre_manifest.h"
#include "zip/zip_builder.h"

namespace timbre::reliability {
namespace {

namespace fs = std::filesystem;
using cli_test::quoted;
using test::TempDir;

// The default is a success with no text, which is what last_outcome returns for a call that did
// not fail. Rows that expect TIMBRE_OK compare against this value.
struct Outcome {
    TimbreStatus status = TIMBRE_OK;
    std::string message;
};

// Pass the call itself as the argument, as in last_outcome(f() != 0): the argument is evaluated
// first, so the status read here belongs to that call. Any library call in between may overwrite
// it. A success is not read back from the library at all.
Outcome last_outcome(bool failed) {
    if (!failed) {
        return {};
    }
    return {timbre_last_status(), timbre_last_error() != nullptr ? timbre_last_error() : ""};
}

// One case for run_rows. act runs only when run_rows reaches the row, after the whole table is
// built, so whatever it captures by reference must still be alive then.
struct Row {
    std::string name;
    std::function<Outcome()> act;
    TimbreStatus status;
    std::string message; // a fragment of the failure's text ("" for a success)
};

// Runs each row against the folder `root`: its status and message, and no
// file in the folder changed, appeared or left as a temporary.
void run_rows(const std::string& root, const std::vector<Row>& rows) {
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The snapshot is taken anew for each row, so a row is compared with the folder as it
        // stood just before it. Input files must therefore be written before run_rows is called,
        // not inside act.
        const auto before = folder_state(root);
        Outcome outcome;
        {
            // The capture has its own block so that it ends before the checks below run.
            test::StderrCapture quiet;
            outcome = row.act();
        }
        EXPECT_EQ(outcome.status, row.status) << outcome.message;
        // An empty fragment is found at position 0 of any text, so success rows pass here whatever
        // the message holds.
        EXPECT_NE(outcome.message.find(row.message), std::string::npos)
            << "no '" << row.message << "' in '" << outcome.message << "'";
        // The comparison is made inside EXPECT_TRUE so that a failure prints one line and not both
        // snapshots.
        EXPECT_TRUE(folder_state(root) == before) << "the folder changed";
    }
}

// Reads one file and releases it again. The frame count is copied out on failure too, where the
// zeroed structure gives 0 unless the reader set something before it failed.
Outcome read_audio(const std::string& path, int32_t* frames = nullptr) {
    AudioData audio{};
    const int32_t result = audio_read_file(path.c_str(), &audio);
    if (frames != nullptr) {
        *frames = audio.num_frames;
    }
    const Outcome outcome = last_outcome(result != 0); // audio_free records a success
    audio_free(&audio);
    return outcome;
}

bool have_sox() { return test::run_command("command -v sox >/dev/null 2>&1") == 0; }

// A second of a tone in the format sox picks by the extension.
std::string sox_file(const TempDir& dir, const std::string& name, const std::string& options = "-b 16") {
    // The options stand between the null input and the output path, so sox applies them to the
    // output file. -D turns dither off and -R fixes the random seed, which keeps the bytes the
    // same from run to run. The checks are EXPECT because ASSERT cannot be used in a function that
    // returns a value.
    const std::string path = dir.path(name);
    std::string output;
    EXPECT_EQ(test::run_command("sox -D -R -r 16000 -c 1 -n " + options + " " + quoted(path) + " synth 1 sine 440",
                                &output),
              0)
        << output;
    return path;
}

// An RF64 file (sox writes none) of a second of 16-bit mono at 16 kHz: its
// sizes in the ds64 chunk, the RIFF and data sizes all ones bits.
std::string rf64_file(const TempDir& dir) {
    std::vector<uint8_t> bytes;
    const uint32_t frames = 16000;
    auto tag = [&](const char* id) { test::put_tag(bytes, id); };
    // Writes the low half first, since RIFF fields are little-endian.
    auto u64 = [&](uint64_t value) {
        test::put_u32(bytes, static_cast<uint32_t>(value));
        test::put_u32(bytes, static_cast<uint32_t>(value >> 32));
    };
    tag("RF64");
    test::put_u32(bytes, 0xFFFFFFFF);
    tag("WAVE");
    tag("ds64");
    // The ds64 body is 28 bytes: three 64-bit values (RIFF size, data size, sample count) and a
    // 32-bit table length, here 0.
    test::put_u32(bytes, 28);
    // The RIFF size counts everything after its own field: 4 for WAVE, 36 for ds64 with its
    // header, 24 for fmt with its header, 8 for the data header and 32000 of samples, 32072 in
    // all. The file itself is 8 bytes longer, 32080. Adding a chunk means changing this sum.
    u64(4 + 36 + 24 + 8 + 2 * frames);
    u64(2 * frames);
    u64(frames);
    test::put_u32(bytes, 0);
    tag("fmt ");
    test::put_u32(bytes, 16);
    test::put_u16(bytes, 1);
    test::put_u16(bytes, 1);
    test::put_u32(bytes, 16000);
    // Bytes per second: 16000 frames of one 2-byte sample.
    test::put_u32(bytes, 32000);
    test::put_u16(bytes, 2);
    test::put_u16(bytes, 16);
    tag("data");
    test::put_u32(bytes, 0xFFFFFFFF);
    // Samples must lie within -1 to 1 to fit 16 bits after scaling. The step through int16_t keeps
    // the sign, and the cast to uint16_t then passes on the same bit pattern.
    for (const float sample : test_samples(static_cast<int32_t>(frames))) {
        test::put_u16(bytes, static_cast<uint16_t>(static_cast<int16_t>(sample * 32767.0f)));
    }
    const std::string path = dir.path("tone.rf64");
    test::write_bytes(path, bytes);
    return path;
}

TEST(CallerFaults, ContainersCutShortAreDamagedByOneRule) {
    if (!have_sox()) {
        GTEST_SKIP() << "sox is not installed: no W64, RF64, AU, NIST or VOC file to cut";
    }
    TempDir dir;
    std::vector<Row> rows;
    // Empty options mark the one format that rf64_file builds instead of sox. Its name must stay
    // tone.rf64, the name that function writes.
    const std::vector<std::pair<std::string, std::string>> formats = {
        {"tone.w64", "-b 16"},          {"tone.rf64", ""},              {"tone.au", "-b 16"},
        {"tone.nist", "-b 16 -t sph"},  {"tone.voc", "-b 16"},          {"tone.aiff", "-b 16"},
        {"tone24.wav", "-b 24"},        {"tone16.wav", "-b 16"},        {"tone.flac", "-b 16"},
    };
    for (const auto& [name, options] : formats) {
        const std::string whole = options.empty() ? rf64_file(dir) : sox_file(dir, name, options);
        const std::string cut = dir.path("cut_" + name);
        // Two thirds leaves the headers whole and ends inside the samples. For the RF64 file that
        // is 32080 * 2 / 3 = 21386 bytes, of which 80 are headers, so 21306 of the 32000 sample
        // bytes remain.
        write_prefix(whole, cut, test::read_bytes(whole).size() * 2 / 3);
        // The paths are captured by copy because the rows run after this loop, when whole and cut
        // no longer exist.
        rows.push_back({name + " whole", [whole] { return read_audio(whole); }, TIMBRE_OK, ""});
        // "Damaged audio file PATH: ..." or, from the 16-bit WAV reader, "Damaged WAV file PATH: ...".
        rows.push_back({name + " cut to two thirds", [cut] { return read_audio(cut); }, TIMBRE_ERROR_FORMAT,
                        " file " + cut + ": "});
    }
    // What a writer to a pipe leaves: a data size that says "unknown".
    const std::string piped = dir.path("piped.wav");
    // The pipe to cat is what matters: with a plain redirection sox could seek back in the file
    // and fill in the real size.
    ASSERT_EQ(test::run_command("sox -D -R -r 16000 -c 1 -n -b 16 -t wav - synth 1 sine 440 | cat > " + quoted(piped)),
              0);
    rows.push_back({"WAV written to a pipe", [piped] { return read_audio(piped); }, TIMBRE_OK, ""});
    run_rows(dir.root(), rows);
}

// A stream is read whole before the decoders, which seek, see it; one that
// never ends is refused at the stated limit, in bounded memory.
TEST(CallerFaults, AudioFromPipesIsReadOrRefusedNamingTheInput) {
    if (!have_sox()) {
        GTEST_SKIP() << "sox is not installed: no FLAC file to pipe";
    }
    TempDir dir;
    const std::string flac = sox_file(dir, "tone.flac");
    int32_t file_frames = 0;
    // The count from the regular file is the yardstick for the FIFO read below, so a stream that
    // loses its tail is noticed even when the read reports success.
    ASSERT_EQ(read_audio(flac, &file_frames).status, TIMBRE_OK);
    const std::string fifo = dir.path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for reading waits for a writer and the reverse, so cat needs a thread of its
    // own while this one reads. The join comes after the read, since cat cannot finish before its
    // data is taken. The frame check sits in here because a Row has no field for it.
    auto through_fifo = [&] {
        std::thread writer([&] { test::run_command("cat " + quoted(flac) + " > " + quoted(fifo)); });
        int32_t frames = 0;
        const Outcome outcome = read_audio(fifo, &frames);
        writer.join();
        EXPECT_EQ(frames, file_frames);
        return outcome;
    };
    run_rows(dir.root(), {
                             {"FLAC through a FIFO", through_fifo, TIMBRE_OK, ""},
                             {"/dev/zero as audio", [] { return read_audio("/dev/zero"); }, TIMBRE_ERROR_IO,
                              "Cannot read /dev/zero: it is a stream (a character device) of more than 512 MiB"},
                         });
    const int64_t peak = peak_resident_bytes(quoted(TIMBRE_C_HOST_PATH) + " read /dev/zero");
    // A peak of 0 would mean that nothing was measured, and it would slip under the upper bound
    // unnoticed.
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, kMemoryBound) << "reading /dev/zero took " << megabytes(peak);
}

TEST(CallerFaults, NonFiniteSamplesAreRefusedByEveryWriter) {
    TempDir dir;
    // The file written over exists beforehand and the other two targets do not, so the folder
    // comparison in run_rows shows both that old bytes survive a refusal and that no new file
    // appears.
    const std::string kept = dir.path("kept.wav");
    write_wav(kept, 1600);
    // The bad values sit at an inner index, at the first and at the last (1600 - 1 = 1599), so a
    // scan that skips either end would miss one.
    std::vector<float> nan_at_3(1600, 0.25f);
    nan_at_3[3] = std::nanf("");
    std::vector<float> inf_at_0(1600, 0.25f);
    inf_at_0[0] = std::numeric_limits<float>::infinity();
    std::vector<float> minus_inf_last(1600, 0.25f);
    minus_inf_last.back() = -std::numeric_limits<float>::infinity();
    // Builds the act of a row from a writer function, a path and samples. The writer and path are
    // copied, but the samples are held by reference to the caller's vector, which must outlive
    // run_rows.
    auto write = [](int32_t (*writer)(const char*, const AudioData*), const std::string& path,
                    std::vector<float>& samples) {
        return [=, &samples] {
            const AudioData audio = audio_from_floats(samples.data(), static_cast<int32_t>(samples.size()), 16000, 1);
            return last_outcome(writer(path.c_str(), &audio) != 0);
        };
    };
    // A lambda without captures converts to the plain function pointer that write takes.
    auto wav = [](const char* path, const AudioData* audio) -> int32_t { return audio_write_wav(path, audio); };
    const std::string fresh = dir.path("fresh.wav");
    run_rows(dir.root(), {
                             {"audio_write_wav, NaN at 3, over a file", write(wav, kept, nan_at_3),
                              TIMBRE_ERROR_INVALID_ARGUMENT, "hold NaN at index 3"},
                             {"audio_write_wav, +infinity at 0, new file", write(wav, fresh, inf_at_0),
                              TIMBRE_ERROR_INVALID_ARGUMENT, "hold +infinity at index 0"},
                             {"audio_write_file .wav, -infinity last", write(audio_write_file, kept, minus_inf_last),
                              TIMBRE_ERROR_INVALID_ARGUMENT, "hold -infinity at index 1599"},
                             {"audio_write_file .flac, NaN at 3", write(audio_write_file, dir.path("x.flac"), nan_at_3),
                              TIMBRE_ERROR_INVALID_ARGUMENT, "hold NaN at index 3"},
                         });
}

// Raw deflate data of `text`.
test::Bytes deflated(const std::string& text) {
    z_stream stream{};
    // Negative window bits give raw deflate data with no zlib header or trailer, which is the form
    // a zip entry holds.
    deflateInit2(&stream, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
    // With room for deflateBound bytes, a single deflate call with Z_FINISH completes the stream,
    // so no loop is needed. The buffer is trimmed to total_out afterwards.
    test::Bytes out(deflateBound(&stream, text.size()));
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// An archive whose manifest record is deflated `text`, stating `stated` bytes
// inflated (its true size when 0).
void write_deflated_manifest(const std::string& path, const std::string& text, uint64_t stated = 0) {
    test::ZipPlan plan;
    plan.zip64_end = false;
    plan.entries.push_back({"archive/version", {'3', '\n'}});
    // 8 is the zip method number for deflate.
    test::ZipPlan::Entry manifest{"archive/manifest.json", deflated(text), 8};
    manifest.stated_size = stated != 0 ? stated : text.size();
    // A zip checksum covers the inflated bytes, so the plain text is handed over beside its
    // deflated form. An archive with a false stated size is then wrong in that size and not in its
    // checksum.
    manifest.checksummed = test::Bytes(text.begin(), text.end());
    plan.entries.push_back(manifest);
    // Four floats make the 16 bytes of storage "s", which the manifest text of the test describes
    // with shape [4].
    const std::vector<float> zeros(4, 0.0f);
    const auto* bytes = reinterpret_cast<const uint8_t*>(zeros.data());
    plan.entries.push_back({"archive/data/s", test::Bytes(bytes, bytes + 16)});
    test::write_bytes(path, test::build_zip(plan));
}

// The outcome is taken before manifest_close, so that the close cannot replace the status of the
// open. After a refusal the close receives null.
Outcome open_manifest(const std::string& path) {
    ManifestData* manifest = manifest_open(path.c_str());
    const Outcome outcome = last_outcome(manifest == nullptr);
    manifest_close(manifest);
    return outcome;
}

TEST(CallerFaults, CompressedManifestRecordsInflateWithinTheirLimits) {
    TempDir dir;
    // This text is 65 bytes long; the false sizes below are chosen around that number.
    const std::string text = R"({"w": {"storage": "s", "offset": 0, "shape": [4], "stride": [1]}})";
    const std::string good = dir.path("good.pt");
    write_deflated_manifest(good, text);
    // 100 MiB of spaces with a letter every 512 bytes deflate to about 1 MB: a
    // ratio deflate allows, a size past the manifest record's limit.
    std::string padding(100 << 20, ' ');
    // One letter per 512 bytes makes 204800 letters in the 104857600 bytes of padding. They break
    // up the run of spaces and so lower the ratio.
    for (size_t i = 0; i < padding.size(); i += 512) {
        padding[i] = static_cast<char>('a' + (i / 512) % 26);
    }
    // 104857600 + 65 = 104857665 bytes, against a limit of 67108864. The archive states this size
    // truthfully, so the row tests the limit and not a mismatch.
    const std::string bomb_text = text + padding;
    const std::string bomb = dir.path("bomb.pt");
    write_deflated_manifest(bomb, bomb_text);
    // A directory that states 3 GiB for a few bytes of data: past deflate's ratio.
    const std::string lying = dir.path("lying.pt");
    // The shift is done in 64 bits because 3 << 30 does not fit an int. The result, 3221225472,
    // still fits the 32-bit size field of a zip entry.
    write_deflated_manifest(lying, text, uint64_t{3} << 30);
    // The directory says 64 bytes; the data holds the whole text.
    const std::string understated = dir.path("understated.pt");
    // The stated 64 is one byte less than the text alone, and a further 1 MiB of spaces follows
    // it.
    write_deflated_manifest(understated, text + std::string(1 << 20, ' '), 64);
    const std::string overstated = dir.path("overstated.pt");
    // One byte too many: the record states 66 and yields 65, the smallest shortfall there can be.
    write_deflated_manifest(overstated, text, text.size() + 1);
    run_rows(dir.root(), {
                             {"deflated manifest record", [&] { return open_manifest(good); }, TIMBRE_OK, ""},
                             {"inflates to 100 MiB", [&] { return open_manifest(bomb); }, TIMBRE_ERROR_FORMAT,
                              "states that it inflates to " + std::to_string(bomb_text.size()) +
                                  " bytes, more than the 67108864"},
                             {"states 3 GiB", [&] { return open_manifest(lying); }, TIMBRE_ERROR_FORMAT,
                              "malformed zip archive"},
                             {"inflates past its stated size", [&] { return open_manifest(understated); },
                              TIMBRE_ERROR_FORMAT, "inflates to more than the 64 bytes it states"},
                             {"inflates short of its stated size", [&] { return open_manifest(overstated); },
                              TIMBRE_ERROR_FORMAT,
                              "inflates to " + std::to_string(text.size()) + " bytes, not the " +
                                  std::to_string(text.size() + 1)},
                         });
    // The row above checks the status of this open; here it is repeated in a child for its memory
    // alone, and its outcome is dropped.
    const int64_t peak = peak_in_child([&] { open_manifest(bomb); });
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, kMemoryBound) << "opening the bomb took " << megabytes(peak);
}

// A FIFO, a device or a socket given as a model is refused before a byte is
// read; each load runs in a child that an alarm ends, so a load that waits
// for a writer fails the row instead of the suite.
TEST(CallerFaults, ModelPathsThatAreNoRegularFileAreRefusedUnread) {
    TempDir dir;
    const std::string fifo = dir.path("model.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string socket_path = dir.path("model.socket");
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address is zeroed and at most its size less one is copied, so the path stays terminated.
    // The temporary folder's path must be short enough for sun_path, since bind creates the socket
    // file under whatever name was copied.
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // load reports only whether the call was refused. A model that did load is not released, which
    // is harmless as the child process exits right after.
    struct Loader {
        const char* name;
        std::function<bool(const char*)> load; // true when it failed
    };
    const std::vector<Loader> loaders = {
        {"manifest_open", [](const char* p) { return manifest_open(p) == nullptr; }},
        {"freevc_load", [](const char* p) { return freevc_load(p, p, 0) == nullptr; }},
        {"wavlm_load", [](const char* p) { return wavlm_load(p, 0) == nullptr; }},
        {"torch_load_model", [](const char* p) { return torch_load_model(p, 0) == nullptr; }},
    };
    std::vector<Row> rows;
    for (const Loader& loader : loaders) {
        // kind serves twice: it names the row and it is the fragment the message must contain, so
        // the refusal has to say what sort of file it met.
        for (const auto& [kind, path] : std::vector<std::pair<std::string, std::string>>{
                 {"a FIFO", fifo}, {"a character device", "/dev/zero"}, {"a socket", socket_path}}) {
            rows.push_back({std::string(loader.name) + " of " + kind, [=] {
                                // The child sends its status as one int and then the message up to
                                // the end of the pipe. The error state lives in the child's
                                // memory, so the parent could not read it with last_outcome.
                                int channel[2];
                                EXPECT_EQ(::pipe(channel), 0);
                                const pid_t child = ::fork();
                                if (child == 0) {
                                    ::alarm(20);
                                    const bool failed = loader.load(path.c_str());
                                    const std::string text = timbre_last_error() != nullptr ? timbre_last_error() : "";
                                    // A load that succeeded is sent as 0, without asking the
                                    // library for a status.
                                    const int status = failed ? static_cast<int>(timbre_last_status()) : 0;
                                    const ssize_t put = ::write(channel[1], &status, sizeof status) +
                                                        ::write(channel[1], text.data(), text.size());
                                    ::_exit(put > 0 ? 0 : 1);
                                }
                                ::close(channel[1]);
                                // The parent has closed its own write end above; while that stayed
                                // open, the read loop below would never see the end of the data.
                                // If the child dies before writing, the text stays empty and the
                                // row fails on its missing fragment.
                                int status = -1;
                                std::string text;
                                if (::read(channel[0], &status, sizeof status) == sizeof status) {
                                    char block[512];
                                    for (ssize_t got; (got = ::read(channel[0], block, sizeof block)) > 0;) {
                                        text.append(block, static_cast<size_t>(got));
                                    }
                                }
                                ::close(channel[0]);
                                // The child is reaped only after the pipe is drained, so it cannot
                                // be stuck on a full pipe while the parent waits for it.
                                int ended = 0;
                                ::waitpid(child, &ended, 0);
                                // This holds for any signal, so a crash in the loader fails here
                                // as well as the alarm.
                                EXPECT_FALSE(WIFSIGNALED(ended)) << "the load waited until the alarm";
                                return Outcome{static_cast<TimbreStatus>(status), text};
                            },
                            TIMBRE_ERROR_IO, kind});
        }
    }
    run_rows(dir.root(), rows);
    ::close(listener);
}

// `-` as output reaches the library as /dev/stdout: whatever stands behind
// it is written where it stands, as cat writes it.
TEST(CallerFaults, OutputsThroughOpenDescriptorsKeepWhatPrecedesThem) {
    TempDir dir;
    const std::string host = quoted(TIMBRE_C_HOST_PATH);
    const std::string log = dir.path("log.txt");
    const std::string wav = dir.path("out.wav");
    const std::string reference = dir.path("reference.wav");
    // The same command writing to an ordinary path gives the bytes to expect. Its report goes to
    // /dev/null, so the reference holds the audio alone.
    ASSERT_EQ(test::run_command(host + " write " + quoted(reference) + " 16000 1 >/dev/null"), 0);
    const std::vector<uint8_t> expected = test::read_bytes(reference);
    // Builds a check of log.txt in four parts: the text before, the exact bytes of the reference
    // WAV, the tool's own report, and the text after as the very end. The report follows the audio
    // because both go to the same standard output.
    auto holds = [&](const std::string& before, const std::string& after) {
        return [=](const std::map<std::string, Entry>& state) {
            const std::vector<uint8_t>& bytes = state.at("log.txt").bytes;
            // This has to be an ASSERT: it returns from the check before the iterators below could
            // run past the end of a short log.
            ASSERT_GE(bytes.size(), before.size() + expected.size());
            EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + before.size()), before);
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), bytes.begin() + before.size()));
            const std::string rest(bytes.begin() + before.size() + expected.size(), bytes.end());
            EXPECT_NE(rest.find("call write 0 0"), std::string::npos) << rest;
            // With an empty `after` the substring starts at the end and is empty, so the check
            // passes.
            EXPECT_EQ(rest.substr(rest.size() - after.size()), after);
        };
    };
    const std::string write = host + " write /dev/stdout 16000 1";
    // The tool's standard output a socket, whose bytes land in the log.
    const std::string socket_writer =
        "python3 -c " + quoted("import socket, subprocess, sys\n"
                               "a, b = socket.socketpair()\n"
                               "p = subprocess.Popen(sys.argv[2:], stdout=a)\n"
                               "a.close()\n"
                               "data = b''.join(iter(lambda: b.recv(65536), b''))\n"
                               "open(sys.argv[1], 'wb').write(data)\n"
                               "sys.exit(p.wait())\n") +
        " " + quoted(log) + " " + write;
    // In the group the shell holds one open file for all three commands. Truncating it or writing
    // from offset 0 would lose "first", and replacing it by a rename would send "last" to the old
    // file. The row with a fresh file copies the result to log.txt, where the check looks.
    run_refusal_table(dir.root(), {
        {"appended with >>", "printf 'before\\n' > " + quoted(log) + " && " + write + " >> " + quoted(log), 0, "",
         {"log.txt"}, holds("before\n", "")},
        {"in a group", "{ printf 'first\\n'; " + write + "; printf 'last\\n'; } > " + quoted(log), 0, "",
         {"log.txt"}, holds("first\n", "last\n")},
        {"a fresh file by >", write + " > " + quoted(wav) + " && cp " + quoted(wav) + " " + quoted(log), 0, "",
         {"log.txt", "out.wav"}, holds("", "")},
        {"a socket", socket_writer, 0, "", {"log.txt"}, holds("", "")},
        // And read: standard input from a pipe, or from a file where it stands.
        {"a WAV piped to /dev/stdin", "cat " + quoted(reference) + " | " + host + " read /dev/stdin", 0,
         "frames 8000 rate 16000", {}},
        {"a WAV redirected to /dev/stdin", host + " read /dev/stdin < " + quoted(reference), 0,
         "frames 8000 rate 16000", {}},
    });
}

TEST(CallerFaults, ThreadCountsPastWhatTheMachineRunsAreRefused) {
    TempDir dir;
    // Kept to show at the end that a refused count leaves the setting as it was.
    const int32_t before = timbre_get_num_threads();
    run_rows(dir.root(), {
                             {"100000 threads", [] { return last_outcome(timbre_set_num_threads(100000) != 0); },
                              TIMBRE_ERROR_INVALID_ARGUMENT, "Thread count 100000 is more than the"},
                             {"INT32_MAX threads", [] { return last_outcome(timbre_set_num_threads(INT32_MAX) != 0); },
                              TIMBRE_ERROR_INVALID_ARGUMENT, "this machine runs"},
                         });
    EXPECT_EQ(timbre_get_num_threads(), before);
}

TEST(CallerFaults, LongOutputNamesAndStaleTemporaries) {
    TempDir dir;
    std::vector<float> samples = test_samples(1600);
    const AudioData audio = audio_from_floats(samples.data(), 1600, 16000, 1);
    // Returns the write as a callable, so the same code serves direct calls and a Row. The path is
    // copied, while audio is referenced and must outlive the callable.
    auto write_to = [&](const std::string& path) {
        return [&audio, path] { return last_outcome(audio_write_wav(path.c_str(), &audio) != 0); };
    };
    // A writer that is gone: a child that has exited and been reaped.
    const pid_t gone = ::fork();
    if (gone == 0) {
        ::_exit(0);
    }
    ::waitpid(gone, nullptr, 0);
    const std::string out = dir.path("out.wav");
    // The number in a temporary's name is the process that wrote it. Since the child has been
    // reaped, no process with this number is left to own the file.
    const std::string stale = out + ".partial-" + std::to_string(gone) + "-0";
    // The parent process is alive and is not this one, so the file stands for another writer still
    // at work.
    const std::string live = out + ".partial-" + std::to_string(::getppid()) + "-0";
    // Its writer is gone too, but it belongs to other.wav, so a write to out.wav must leave it
    // alone.
    const std::string other = dir.path("other.wav.partial-" + std::to_string(gone) + "-0");
    for (const std::string& path : {stale, live, other}) {
        test::write_text(path, "half a file");
    }
    {
        test::StderrCapture quiet;
        EXPECT_EQ(write_to(out)().status, TIMBRE_OK);
    }
    EXPECT_FALSE(fs::exists(stale)) << "the temporary of a writer that is gone stays";
    EXPECT_TRUE(fs::exists(live)) << "the temporary of a live writer went";
    EXPECT_TRUE(fs::exists(other)) << "another output's temporary went";
    // The two files that rightly survived must go now, because the scan further down treats any
    // name with ".partial-" as a leftover.
    fs::remove(live);
    fs::remove(other);
    fs::remove(out);

    // A file name may have 255 bytes. Adding ".partial-", a process number and "-0" to any of
    // these names would pass that, so the temporary cannot simply be the output name with the
    // suffix added.
    const std::string name_251 = std::string(247, 'n') + ".wav";
    const std::string name_255 = std::string(251, 'n') + ".wav";
    // Also 255 bytes, and different from the name above only in the last letter before the
    // extension, so the two agree in their first 250 bytes.
    const std::string name_255_other = std::string(250, 'n') + "m.wav";
    // 240 + 5 * 2 + 4 = 254 bytes. The two-byte characters sit near the end, where shortening by
    // bytes could split one.
    const std::string multibyte = std::string(240, 'n') + "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9.wav";
    for (const std::string& name : {name_251, name_255, name_255_other, multibyte}) {
        SCOPED_TRACE(name.size());
        test::StderrCapture quiet;
        EXPECT_EQ(write_to(dir.path(name))().status, TIMBRE_OK) << timbre_last_error();
        // A 44-byte header and 1600 samples of 2 bytes.
        EXPECT_EQ(test::read_bytes(dir.path(name)).size(), 44u + 3200u);
    }
    for (const auto& entry : fs::directory_iterator(dir.root())) {
        EXPECT_EQ(entry.path().filename().string().find(".partial-"), std::string::npos) << entry.path();
    }
    // 252 + 4 = 256 bytes, one past the limit. Here the output name itself is impossible, so the
    // write must fail with the system's own text for that error.
    run_rows(dir.root(), {{"a name of 256 bytes", write_to(dir.path(std::string(252, 'n') + ".wav")),
                           TIMBRE_ERROR_IO, std::strerror(ENAMETOOLONG)}});
}

} // namespace
} // namespace timbre::reliability
