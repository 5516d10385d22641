// Every exported function against bad input: NULLs, bad counts, bad load
// options, files that are missing, truncated, oversized or of the wrong kind,
// outputs that cannot be written. Each call ends with its result, the unit's
// report, and the status and text it leaves for timbre_last_status and
// timbre_last_error.
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <torch/torch.h>

#include "audio_io/wav_bytes.h"
#include "base/log.h"
#include "base/status.h"
#include "freevc_network/freevc_model.h"
#include "manifest/archive_builder.h"
#include "manifest/manifest_writer.h"
#include "reliability/reliability_support.h"
#include "support/header_functions.h"
#include "support/test_support.h"
#include "timbre.h"
#include "timbre_manifest.h"
#include "wavlm/wavlm_context.h"

namespace timbre::reliability {
namespace {

using test::StderrCapture;
using test::TempDir;

// What each unit's `before` records: a call that leaves the outcome alone
// ends with this status and text.
constexpr const char* kEarlier = "(earlier)";
// None of the tables expects this status as the result of a call of its own. Where it is still
// there afterwards, the call recorded nothing.
constexpr TimbreStatus kEarlierStatus = TIMBRE_ERROR_INTERNAL;

// One call of one exported function, whose name begins the case's name:
// `call` returns its result as text; the table's `report` adds what the unit
// said about it. A '*' in an expectation stands for any text. `status` is what
// timbre_last_status() tells after the call (a call's own cleanup uses free,
// which records nothing, so the status is the call's).
struct Case {
    // The part before the first space must be an exported function; run_table checks it against
    // the headers. What follows is a free label for the failure message.
    std::string name;
    std::function<std::string()> call;
    // Has the form "<result> | <report>", for example "NULL | model is NULL": the first half comes
    // from `call`, the second from the unit's `report`. The audio unit adds a third part about the
    // runner.
    std::string expected;
    TimbreStatus status;
};

// What run_table needs to know about one part of the library: how to set up a known earlier
// outcome, where to find what the part said, and how its failure lines begin.
struct Unit {
    std::function<void()> before;                    // records kEarlierStatus and kEarlier
    std::function<std::string(const std::string&)> report; // from the captured log
    const char* tag;                                 // failure lines start "<tag> ERROR: "
    // An empty function here makes run_table skip the checks that tie the unit's own text to
    // timbre_last_error and to the log.
    std::function<const char*()> error_text;         // NULL when the unit keeps none
};

// `expected` with '*' standing for any text (possibly empty).
bool matches(const std::string& got, const std::string& expected) {
    // Works on the first '*' and leaves the later ones to the recursive call, so an expectation
    // may hold several.
    const size_t star = expected.find('*');
    if (star == std::string::npos) {
        return got == expected;
    }
    // The text before the star has to match exactly. A `got` shorter than that part compares
    // unequal and returns here, so the loop below always starts inside the string or at its end.
    if (got.compare(0, star, expected, 0, star) != 0) {
        return false;
    }
    const std::string rest = expected.substr(star + 1);
    // Tries every place where the star could end, from taking nothing to taking the whole rest.
    // The bound includes got.size(), so a star at the end of an expectation also matches empty
    // text. With "NULL | /x: *" the remainder is empty, and only the last round, with nothing left
    // over, succeeds.
    for (size_t at = star; at <= got.size(); ++at) {
        if (matches(got.substr(at), rest)) {
            return true;
        }
    }
    return false;
}

// Gives a NULL text a visible form, so that "no text" can be written in an expectation and
// compared like any other.
std::string text_or_none(const char* text) { return text != nullptr ? text : "(none)"; }

// Statuses are compared by name so that a failure reads as two names instead of two numbers.
std::string status_name(TimbreStatus status) {
    switch (status) {
    case TIMBRE_OK:
        return "TIMBRE_OK";
    case TIMBRE_ERROR_INVALID_ARGUMENT:
        return "TIMBRE_ERROR_INVALID_ARGUMENT";
    case TIMBRE_ERROR_IO:
        return "TIMBRE_ERROR_IO";
    case TIMBRE_ERROR_FORMAT:
        return "TIMBRE_ERROR_FORMAT";
    case TIMBRE_ERROR_MODEL:
        return "TIMBRE_ERROR_MODEL";
    case TIMBRE_ERROR_UNSUPPORTED:
        return "TIMBRE_ERROR_UNSUPPORTED";
    case TIMBRE_ERROR_OUT_OF_MEMORY:
        return "TIMBRE_ERROR_OUT_OF_MEMORY";
    case TIMBRE_ERROR_INTERNAL:
        return "TIMBRE_ERROR_INTERNAL";
    }
    // Reached for a value outside the enumeration, which is then printed as its number instead of
    // being mistaken for a known status.
    return "status " + std::to_string(static_cast<int>(status));
}

// The first line of `log` that starts with `tag`, or "(no line)".
std::string first_line(const std::string& log, const std::string& tag) {
    // Walks the log line by line. A log that ends in a newline stops at the loop condition; a last
    // line without one is still looked at and then left through the break.
    for (size_t at = 0; at < log.size();) {
        const size_t end = log.find('\n', at);
        const std::string line = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // Searching backwards from position 0 can only find the tag at the start of the line, so a
        // tag quoted in the middle of a message does not count.
        if (line.rfind(tag, 0) == 0) {
            return line;
        }
        if (end == std::string::npos) {
            break;
        }
        at = end + 1;
    }
    return "(no line)";
}

// Reduces a result to whether it is NULL. An address would change from run to run and could not
// stand in an expectation.
std::string pointer(const void* result) { return result != nullptr ? "non-NULL" : "NULL"; }

// Every function the public headers export.
const std::set<std::string>& exported_functions() {
    // The headers are parsed once, on first use, and the union of both is kept for the rest of the
    // run. run_table uses it to check row names, and the last table test uses it to find exports
    // without a row.
    static const std::set<std::string> names = [] {
        std::set<std::string> all = test::declared_functions("timbre.h");
        const std::set<std::string> cxx = test::declared_functions("timbre_manifest.h");
        all.insert(cxx.begin(), cxx.end());
        return all;
    }();
    return names;
}

// Runs each row in the same order: put the earlier outcome in place, make the call under a stderr
// capture, read the status and text, then compare. All checks are EXPECTs, so one bad row does not
// hide those after it. Rows run in table order, and some rely on what an earlier row has set or
// written.
void run_table(const Unit& unit, const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        // "torch_free NULL" gives "torch_free". A name without a space is taken whole, because
        // substr with npos runs to the end.
        const std::string function = c.name.substr(0, c.name.find(' '));
        EXPECT_EQ(exported_functions().count(function), 1u) << c.name << ": a case's name begins with its function";
        // Repeated for every row. Otherwise a row that records nothing would show the outcome of
        // the row before it, and its result would depend on the order of the table.
        unit.before();
        std::string got;
        std::string log;
        TimbreStatus status = TIMBRE_OK;
        std::string last_error;
        {
            StderrCapture capture;
            got = c.call();
            // The status and the text are read directly after the call, before the log is fetched
            // and before the unit's report runs, so they describe the call and nothing the harness
            // does later.
            status = timbre_last_status();
            last_error = text_or_none(timbre_last_error());
            // The text has to be copied out while the capture is alive; at the closing brace
            // stderr is back and the test framework can print again.
            log = capture.text();
        }
        // The report of the runner, wavlm and freevc units does not look at the log but asks the
        // unit for its stored text, which therefore has to outlive the call.
        got += " | " + unit.report(log);
        EXPECT_TRUE(matches(got, c.expected)) << c.name << "\n  got:      " << got << "\n  expected: " << c.expected
                                              << "\n  log: " << log;
        EXPECT_EQ(status_name(status), status_name(c.status)) << c.name << "\n  text: " << last_error;
        if (c.status == TIMBRE_OK) {
            // Success clears the library-wide text even where the unit's own text stays: unloading
            // NULL reports TIMBRE_OK with no last error while the unit still says "(earlier)".
            EXPECT_EQ(last_error, "(none)") << c.name;
        } else {
            // A status other than TIMBRE_OK must come with a text. This also holds for rows that
            // leave the earlier outcome alone, whose text is then "(earlier)".
            EXPECT_NE(last_error, "(none)") << c.name;
            if (unit.error_text) {
                // A unit that keeps its own text must have stored the same words that
                // timbre_last_error returns.
                EXPECT_EQ(last_error, text_or_none(unit.error_text())) << c.name;
            }
            // The earlier text was logged under a different capture, so it cannot be in this row's
            // log and is left out of the check.
            if (last_error != kEarlier) {
                // The newline at the end of the searched text makes sure that the line holds the
                // whole message and nothing after it.
                EXPECT_NE(log.find(std::string(unit.tag) + " ERROR: " + last_error + "\n"), std::string::npos)
                    << c.name << "\n  log: " << log;
            }
        }
        // A stored failure text is also the unit's failure line.
        if (unit.error_text) {
            // Does not depend on the row's status: a text that is new in the unit must have been
            // logged, whatever the call returned.
            const std::string text = text_or_none(unit.error_text());
            if (text != kEarlier && text != "(none)") {
                EXPECT_NE(log.find(std::string(unit.tag) + " ERROR: " + text + "\n"), std::string::npos)
                    << c.name << "\n  log: " << log;
            }
        }
    }
}

// Records the earlier outcome for `unit`, its failure line kept out of the table's log.
std::function<void()> earlier_outcome(timbre::Unit unit) {
    // Returns a function so that it can be run again before each row. The capture ends with that
    // function, and the line record_failure logs is discarded before the row's own capture begins.
    return [unit] {
        StderrCapture quiet;
        timbre::record_failure(unit, kEarlierStatus, kEarlier);
    };
}

// The functions of the whole library (log, options, outcome) keep no text of their own.
const Unit& library_unit() {
    // With no text getter to ask, the report is the first log line tagged "[timbre]". Rows that
    // log nothing expect "(no line)".
    static const Unit unit{earlier_outcome(timbre::Unit::library),
                           [](const std::string& log) { return first_line(log, "[timbre]"); }, "[timbre]", nullptr};
    return unit;
}

const Unit& runner_unit() {
    // The report ignores the log and returns the runner's stored text: "(none)" after a call that
    // clears it, "(earlier)" after one that leaves it alone.
    static const Unit unit{earlier_outcome(timbre::Unit::runner),
                           [](const std::string&) { return text_or_none(torch_get_last_error()); }, "[torch_wrapper]",
                           [] { return torch_get_last_error(); }};
    return unit;
}

const Unit& wavlm_unit() {
    // Built like the runner's unit, on the WavLM text and tag. Its rows tell a cleared text from
    // an untouched one in the same way.
    static const Unit unit{earlier_outcome(timbre::Unit::wavlm),
                           [](const std::string&) { return text_or_none(wavlm_get_last_error()); }, "[wavlm]",
                           [] { return wavlm_get_last_error(); }};
    return unit;
}

const Unit& freevc_unit() {
    // Also used for the stream functions, whose failures are read through freevc_get_last_error as
    // well.
    static const Unit unit{earlier_outcome(timbre::Unit::freevc),
                           [](const std::string&) { return text_or_none(freevc_get_last_error()); }, "[freevc]",
                           [] { return freevc_get_last_error(); }};
    return unit;
}

// The WAV unit keeps no text and must leave the runner's alone.
const Unit& audio_unit() {
    // The earlier outcome is recorded for the runner, not for audio. Its text therefore starts
    // each row as "(earlier)", and the "runner (earlier)" at the end of the expectations proves
    // that the audio call did not touch it.
    static const Unit unit{runner_unit().before,
                           [](const std::string& log) {
                               // Joins two observations: the first audio line in the log and the
                               // runner's text after the call. An audio function that wrote into
                               // the runner's text would change the second half.
                               return first_line(log, "[audio_io]") + " | runner " +
                                      text_or_none(torch_get_last_error());
                           },
                           "[audio_io]", nullptr};
    return unit;
}

const Unit& manifest_unit() {
    // Manifest failures are seen through the log line alone, as this unit has no text getter of
    // its own.
    static const Unit unit{earlier_outcome(timbre::Unit::manifest),
                           [](const std::string& log) { return first_line(log, "[manifest]"); }, "[manifest]",
                           nullptr};
    return unit;
}

// The defaults with one change, for the loaders' option checks.
TimbreLoadOptions load_options(const std::function<void(TimbreLoadOptions&)>& change) {
    // Starts from the library's initialiser and not from a zeroed record, so struct_size and the
    // other defaults are valid and the one change is the only thing a loader can object to.
    TimbreLoadOptions options;
    timbre_load_options_init(&options);
    change(options);
    return options;
}

// Options each loader refuses before it opens its file, and the refusal.
struct BadOptions {
    // `what` is appended to the name of a row, and `text` is the refusal the WavLM and the FreeVC
    // loader both have to give. The two tables share this list, so the loaders cannot drift apart
    // in their wording.
    std::string what;
    TimbreLoadOptions options;
    std::string text;
};

std::vector<BadOptions> bad_load_options() {
    const int size = static_cast<int>(sizeof(TimbreLoadOptions));
    // The size in the messages is computed from the record, so the rows stay right when the record
    // grows. A wrong size is reported with both numbers, the one found and the one expected.
    const std::string expected_size =
        ", expected " + std::to_string(size) + " (fill the record with timbre_load_options_init)";
    // Each entry changes one field, and the expected text names that field. The values sit just
    // outside what is allowed, such as -1 and 2 for a device that may be 0 or 1. Of the reserved
    // fields the first and the last are tried, so a check that stops short of the end is noticed.
    return {
        {"struct_size 0", load_options([](TimbreLoadOptions& o) { o.struct_size = 0; }),
         "Load options: struct_size is 0" + expected_size},
        {"struct_size of a smaller record", load_options([&](TimbreLoadOptions& o) { o.struct_size = size - 2; }),
         "Load options: struct_size is " + std::to_string(size - 2) + expected_size},
        {"struct_size of a larger record", load_options([&](TimbreLoadOptions& o) { o.struct_size = size + 4; }),
         "Load options: struct_size is " + std::to_string(size + 4) + expected_size},
        {"device -1", load_options([](TimbreLoadOptions& o) { o.device = -1; }),
         "Load options: device is -1, expected 0 (CPU) or 1 (CUDA)"},
        {"device 2", load_options([](TimbreLoadOptions& o) { o.device = 2; }),
         "Load options: device is 2, expected 0 (CPU) or 1 (CUDA)"},
        {"precision 2", load_options([](TimbreLoadOptions& o) { o.precision = 2; }),
         "Load options: precision is 2, expected 0 (float32) or 1 (bfloat16)"},
        {"strict 2", load_options([](TimbreLoadOptions& o) { o.strict = 2; }), "Load options: strict is 2, expected 0 or 1"},
        {"strict -1", load_options([](TimbreLoadOptions& o) { o.strict = -1; }), "Load options: strict is -1, expected 0 or 1"},
        {"first reserved field 1", load_options([](TimbreLoadOptions& o) { o.reserved[0] = 1; }),
         "Load options: reserved fields must be 0, found 1"},
        {"last reserved field -1", load_options([](TimbreLoadOptions& o) { o.reserved[6] = -1; }),
         "Load options: reserved fields must be 0, found -1"},
        {"htk_speaker_mel 2", load_options([](TimbreLoadOptions& o) { o.htk_speaker_mel = 2; }),
         "Load options: htk_speaker_mel is 2, expected 0 or 1"},
    };
}
struct Layout {
    // The field widths are those of a WAV header, 16 bits for the channels and 32 for the rate, so
    // 65535 and 0xFFFFFFFF are the largest values a file can claim.
    std::string file;
    uint16_t channels;
    uint32_t rate;
};

// Each file breaks one limit and keeps the other value ordinary, so the message shows which check
// refused it. The accepted ranges are 1 to 64 channels and 1000 to 768000 Hz.
std::vector<Layout> hostile_layouts() {
    return {{"rate_0.wav", 1, 0},
            {"rate_1.wav", 1, 1},
            {"rate_4g.wav", 1, 0xFFFFFFFF},
            {"rate_1m.wav", 1, 1000000},
            {"channels_0.wav", 0, 16000},
            {"channels_65535.wav", 65535, 16000}};
}

// Files shared by the tables.
class BadInput : public ::testing::Test {
protected:
    // Runs once for the suite, and the tests share the files, so a test should write only under
    // names of its own. The derived fixture calls this function itself, since a static set-up in a
    // derived class hides the one in its base.
    static void SetUpTestSuite() {
        using namespace test::wav;
        // Writing the fixtures may log, and none of that belongs to a test's output.
        StderrCapture quiet;
        dir_ = new TempDir();
        // The runner's table sends this model 4 floats, which it accepts, and 65, which it must
        // refuse.
        model_ = save_scaling_model(*dir_, "scaling.pt", 64);
        write_prefix(model_, path("truncated.pt"), test::read_bytes(model_).size() / 2);
        test::write_bytes(path("empty"), {});
        test::write_text(path("text.txt"), "plain text, not any of the formats\n");
        write_wav(path("good.wav"), 8000);
        // The header survives in the first 1000 bytes, but most of the 8000 frames are gone, so
        // the data chunk claims more than the file holds.
        write_prefix(path("good.wav"), path("truncated.wav"), 1000);
        test::write_bytes(path("short_header.wav"), {'R', 'I', 'F', 'F', 0, 0, 0, 0});
        test::write_bytes(path("riff_not_wave.wav"), [] {
            // Byte 8 is the first letter of "WAVE", after the 4 bytes "RIFF" and the 4-byte size.
            // The file keeps a valid RIFF start and fails only on the form type.
            std::vector<uint8_t> bytes = riff({pcm16_fmt(1, 16000), data_chunk({1, 2})});
            bytes[8] = 'A';
            return bytes;
        }());
        // The third value of a chunk is the size its header claims, while the body is two 16-bit
        // samples, 4 bytes. The claim of 0xFFFFFFFF is read with a warning, and the 0x80000000 of
        // the next file is refused as damage.
        test::write_bytes(path("data_4gb.wav"), riff({pcm16_fmt(1, 16000), Chunk{"data", pcm_body({1, 2}), 0xFFFFFFFFLL}}));
        test::write_bytes(path("data_2gb.wav"), riff({pcm16_fmt(1, 16000), Chunk{"data", pcm_body({1, 2}), 0x80000000LL}}));
        test::write_bytes(path("fmt_4gb.wav"), riff({Chunk{"fmt ", fmt_body(1, 1, 16000, 16), 0xFFFFFFFFLL}}));
        // The oversized claim sits on a chunk the reader has no use for. Skipping it would lead
        // far past the end of the file, and the row expects a refusal instead of a read without
        // samples.
        test::write_bytes(path("list_4gb.wav"), riff({pcm16_fmt(1, 16000), Chunk{"LIST", {1}, 0xFFFFFFFELL}}));
        test::write_bytes(path("data_first.wav"), riff({data_chunk({1, 2}), pcm16_fmt(1, 16000)}));
        test::write_bytes(path("data_empty.wav"), riff({pcm16_fmt(1, 16000), Chunk{"data", {}}}));
        // One byte is less than one 16-bit sample, so the chunk is neither empty nor usable. It
        // gets a message different from the one for the empty chunk.
        test::write_bytes(path("data_one_byte.wav"), riff({pcm16_fmt(1, 16000), Chunk{"data", {7}}}));
        // The same 4 data bytes mean 4 frames at 8 bits per sample. audio_read_wav refuses the
        // encoding, while audio_read_file accepts it and reports those 4 frames.
        test::write_bytes(path("eight_bit.wav"), riff({fmt_chunk(1, 1, 16000, 8), data_chunk({1, 2})}));
        // The header claims 64 bytes and the file ends right after it, which the reader tells
        // apart from a chunk that is honestly empty.
        test::write_bytes(path("data_at_end.wav"), riff({pcm16_fmt(1, 16000), Chunk{"data", {}, 64}}));
        // Header values no recording has, each refused before its samples are read.
        for (const auto& [name, channels, rate] : hostile_layouts()) {
            test::write_bytes(path(name), riff({pcm16_fmt(channels, rate), data_chunk({1, 2, 3, 4})}));
        }

        // A sound archive whose only name, "w", is no parameter of the converter. The FreeVC table
        // uses it for the case where nothing matches.
        manifest::write_manifest(path("good.manifest"), {{"w", torch::ones({4})}});
        // A zip archive keeps its directory at the end, so half of the file is no longer a
        // readable archive.
        write_prefix(path("good.manifest"), path("truncated.manifest"), test::read_bytes(path("good.manifest")).size() / 2);
        test::write_archive(path("no_manifest.zip"), {{"data/s", test::counting_floats(4)}});
        // The archive itself is in order, but the number after "numel" is missing. The error has
        // to name the entry and the field.
        test::write_manifest_archive(path("bad_number.manifest"),
                                     R"({"w": {"storage_key": "s", "offset": 0, "shape": [4], "numel": }})");
        // Entries whose numbers point outside their 16-float record, and one that fits.
        test::write_manifest_archive(path("ranges.manifest"), R"({
  "far": {"storage_key": "s", "offset": 2147483647, "shape": [4], "numel": 4},
  "wrapped": {"storage_key": "s", "offset": 4294967296, "shape": [4], "numel": 4},
  "negative": {"storage_key": "s", "offset": -4, "shape": [4], "numel": 4},
  "huge": {"storage_key": "s", "offset": 0, "shape": [1099511627776], "numel": 4},
  "huge_product": {"storage_key": "s", "offset": 0, "shape": [4294967296, 4294967296, 16], "numel": 4},
  "negative_size": {"storage_key": "s", "offset": 0, "shape": [-4], "numel": 4},
  "negative_numel": {"storage_key": "s", "offset": 12, "shape": [8], "numel": -4},
  "shape_beyond_numel": {"storage_key": "s", "offset": 0, "shape": [32], "numel": 4},
  "other_record": {"storage_key": "absent", "offset": 0, "shape": [4], "numel": 4},
  "fits": {"storage_key": "s", "offset": 12, "shape": [2, 2], "numel": 4}
})",
                                     test::counting_floats(16));
    }
    // The directory is held by pointer so that it goes away with the suite and not at the end of
    // the process. Resetting the pointer leaves the statics ready for the derived suite, which
    // sets them up again.
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    // Works only between set-up and tear-down, since it goes through dir_.
    static std::string path(const std::string& name) { return dir_->path(name); }
    static TempDir* dir_;
    static std::string model_;
};
TempDir* BadInput::dir_ = nullptr;
std::string BadInput::model_;

// Covers the functions that load and run TorchScript models, together with the version and
// thread-count calls. One model is loaded beforehand and shared by the rows that need a valid
// handle.
TEST_F(BadInput, FrameAndTorchScriptRunner) {
    TorchModel* model = nullptr;
    {
        StderrCapture quiet;
        model = torch_load_model(model_.c_str(), 0);
    }
    ASSERT_NE(model, nullptr);
    const float input[4] = {1, 2, 3, 4};
    // One float more than the 64 the model was saved for, so the call gets past the argument
    // checks and fails inside the model.
    const std::vector<float> too_long(65, 1.0f);
    // The inner function keeps its own copy of the path. Rows built from temporaries such as
    // path("empty") still have it when the table runs.
    auto load = [](const std::string& path) { return [path] { return pointer(torch_load_model(path.c_str(), 0)); }; };
    auto check = [](const std::string& path) {
        return [path] { return std::to_string(torch_is_torchscript(path.c_str())); };
    };
    auto infer = [&](TorchModel* m, const float* in, int32_t length, bool with_out) {
        return [=] {
            // 7 is a value no row produces as a result. "out 7" means that the function returned
            // before touching the output, "out 0" that it cleared the length and failed later, and
            // "out 4" is the real length for 4 input floats.
            int32_t out_length = 7;
            float* result = torch_inference(m, in, length, with_out ? &out_length : nullptr);
            std::free(result);
            return pointer(result) + " out " + std::to_string(out_length);
        };
    };
    const std::string missing = path("missing.pt");
    // Three endings occur. Queries leave everything, so the status stays kEarlierStatus. Calls
    // such as torch_free succeed and clear the status but keep the runner's text. Others clear
    // both and expect "(none)". The device rows expect "cpu" and 0, so the table suits a machine
    // on which no CUDA device is visible.
    const std::vector<Case> cases = {
        {"timbre_version text", [] { return std::string(timbre_version() != nullptr ? "text" : "NULL"); },
         "text | (earlier)", kEarlierStatus},
        {"torch_free NULL", [] { torch_free(nullptr); return std::string("done"); }, "done | (earlier)", TIMBRE_OK},
        {"torch_unload_model NULL", [] { torch_unload_model(nullptr); return std::string("done"); },
         "done | (earlier)", TIMBRE_OK},
        {"torch_get_device without CUDA", [] { return std::string(torch_get_device()); }, "cpu | (earlier)", TIMBRE_OK},
        {"torch_cuda_available without CUDA", [] { return std::to_string(torch_cuda_available()); },
         "0 | (earlier)", TIMBRE_OK},
        {"torch_is_torchscript NULL", [] { return std::to_string(torch_is_torchscript(nullptr)); },
         "0 | (none)", TIMBRE_OK},
        {"torch_is_torchscript missing", check(missing), "0 | (none)", TIMBRE_OK},
        {"torch_is_torchscript truncated", check(path("truncated.pt")), "0 | (none)", TIMBRE_OK},
        {"torch_is_torchscript empty", check(path("empty")), "0 | (none)", TIMBRE_OK},
        {"torch_is_torchscript text", check(path("text.txt")), "0 | (none)", TIMBRE_OK},
        {"torch_is_torchscript directory", check(dir_->root()), "0 | (none)", TIMBRE_OK},
        {"torch_is_torchscript /dev/null", check("/dev/null"), "0 | (none)", TIMBRE_OK},
        {"torch_is_torchscript of a model", check(model_), "1 | (none)", TIMBRE_OK},
        {"torch_load_model NULL", [] { return pointer(torch_load_model(nullptr, 0)); },
         "NULL | model_path is NULL", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"torch_load_model NULL with CUDA", [] { return pointer(torch_load_model(nullptr, 1)); },
         "NULL | model_path is NULL", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"torch_load_model missing", load(missing),
         "NULL | " + missing + ": cannot open: No such file or directory", TIMBRE_ERROR_IO},
        {"torch_load_model truncated", load(path("truncated.pt")),
         "NULL | " + path("truncated.pt") + ": *", TIMBRE_ERROR_FORMAT},
        {"torch_load_model empty", load(path("empty")), "NULL | " + path("empty") + ": *", TIMBRE_ERROR_FORMAT},
        {"torch_load_model text", load(path("text.txt")), "NULL | " + path("text.txt") + ": *", TIMBRE_ERROR_FORMAT},
        {"torch_load_model WAV", load(path("good.wav")), "NULL | " + path("good.wav") + ": *", TIMBRE_ERROR_FORMAT},
        {"torch_load_model directory", load(dir_->root()), "NULL | *", TIMBRE_ERROR_IO},
        {"torch_load_model /dev/null", load("/dev/null"), "NULL | /dev/null: *", TIMBRE_ERROR_IO},
        {"torch_inference NULL model", infer(nullptr, input, 4, true),
         "NULL out 7 | model is NULL", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"torch_inference NULL input", infer(model, nullptr, 4, true),
         "NULL out 7 | input is NULL", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"torch_inference length 0", infer(model, input, 0, true),
         "NULL out 7 | input length 0 is not positive", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"torch_inference length -1", infer(model, input, -1, true),
         "NULL out 7 | input length -1 is not positive", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"torch_inference length INT32_MIN", infer(model, input, INT32_MIN, true),
         "NULL out 7 | input length -2147483648 is not positive", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"torch_inference NULL out_length", infer(model, input, 4, false),
         "NULL out 7 | out_length is NULL", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"torch_inference input the model refuses", infer(model, too_long.data(), 65, true),
         "NULL out 0 | Inference failed: *", TIMBRE_ERROR_MODEL},
        {"torch_inference succeeds", infer(model, input, 4, true), "non-NULL out 4 | (none)", TIMBRE_OK},
        {"torch_inference_audio always", [] { return std::to_string(torch_inference_audio()); },
         "-1 | torch_inference_audio not yet implemented", TIMBRE_ERROR_UNSUPPORTED},
        {"torch_model_info NULL", [] { return pointer(torch_model_info(nullptr)); },
         "NULL | model is NULL", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"torch_model_info of a model",
         [&] {
             // The text returned belongs to the caller, who releases it with free.
             char* info = torch_model_info(model);
             std::free(info);
             return pointer(info);
         },
         "non-NULL | (none)", TIMBRE_OK},
        {"torch_get_last_error leaves the outcome", [] { return text_or_none(torch_get_last_error()); },
         "(earlier) | (earlier)", kEarlierStatus},
        {"timbre_set_num_threads -1", [] { return std::to_string(timbre_set_num_threads(-1)); },
         "-1 | Thread count -1 is negative (0 selects the default)", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"timbre_set_num_threads INT32_MIN", [] { return std::to_string(timbre_set_num_threads(INT32_MIN)); },
         "-1 | Thread count -2147483648 is negative (0 selects the default)", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"timbre_get_num_threads after refusals", [] { return std::to_string(timbre_get_num_threads() > 0); },
         "1 | (earlier)", kEarlierStatus},
        {"timbre_set_num_threads 0", [] { return std::to_string(timbre_set_num_threads(0)); }, "0 | (none)", TIMBRE_OK},
    };
    run_table(runner_unit(), cases);
    StderrCapture quiet;
    // The model is unloaded only after the table has run, because the rows hold its pointer.
    torch_unload_model(model);
}

// The outcome queries, the log sink and level, and the load options record.
TEST_F(BadInput, OutcomeLogAndOptions) {
    // Shared by the write and read rows, which hold a pointer into this string; it has to live
    // until the table is done.
    const std::string array_path = path("array.npy");
    auto npy_write = [](const char* file, std::vector<int64_t> shape) {
        return [file, shape] {
            // A single float backs every shape. That is enough because only {1} is meant to be
            // written; the negative size and the 65 dimensions have to be refused before any value
            // is read.
            const float value = 0.5f;
            return std::to_string(timbre_write_npy(file, &value, shape.data(), static_cast<int32_t>(shape.size())));
        };
    };
    auto npy_read = [](const std::string& file) {
        return [file] {
            float stale = 0.0f;
            // The record starts with a pointer, a count and a dimension that are not zero, so "
            // zeroed" can only come from the call itself. A record that started empty would pass
            // even if the function never touched it.
            TimbreArray array{&stale, 1, nullptr, 1};
            const int32_t status = timbre_read_npy(file.c_str(), &array);
            const bool zeroed = array.values == nullptr && array.count == 0 && array.ndim == 0;
            if (status == 0) {
                // Only a successful read hands over memory. After a failure that left the record
                // alone, the pointer would still be the local `stale`, which must not be freed.
                // The state was noted earlier because freeing may change it.
                timbre_free_array(&array);
            }
            return std::to_string(status) + (zeroed ? " zeroed" : " filled");
        };
    };
    // Whatever a case leaves set, the other tests get the default sink and level back.
    struct DefaultLog {
        // The log sink and level belong to the whole process. A destructor restores them on every
        // way out of the test, so a failed check cannot silence or redirect the log for the tests
        // that follow.
        ~DefaultLog() {
            timbre::set_log_sink(nullptr, nullptr);
            timbre::set_log_level(TIMBRE_LOG_DEBUG);
        }
    } default_log;
    std::vector<std::string> lines;
    // The callback is a plain function pointer, so the lambda can capture nothing. The vector
    // travels through user_data instead.
    const TimbreLogCallback keep = [](int32_t, const char* line, void* user_data) {
        static_cast<std::vector<std::string>*>(user_data)->push_back(line);
    };
    // Sets the sink, then logs one line: the result counts the lines the host got.
    auto sink = [&](TimbreLogCallback callback) {
        return [&, callback] {
            // The list is cleared for every row, so the number returned counts only the lines of
            // this row. With the callback set it is 1 and stderr stays empty; with NULL it is 0
            // and the probe appears in the captured log.
            lines.clear();
            timbre_set_log_callback(callback, &lines);
            timbre::log_line(TIMBRE_LOG_ERROR, "[timbre] probe");
            return std::to_string(lines.size()) + " host lines";
        };
    };
    // Sets the level, then logs one line of `line_level`.
    auto level = [](int32_t threshold, int32_t line_level) {
        return [=] {
            // The level stays set after the row. The order of the table matters for that reason:
            // the last level row goes back to DEBUG, and the later rows that expect an ERROR line
            // depend on it.
            timbre_set_log_level(threshold);
            timbre::log_line(line_level, "[timbre] probe");
            return std::string("done");
        };
    };
    // Turns a record into text so that one comparison covers several fields. All reserved values
    // are folded into one word, since it matters only whether each is zero.
    auto describe = [](const TimbreLoadOptions& o) {
        bool reserved_zero = true;
        for (int32_t value : o.reserved) {
            reserved_zero = reserved_zero && value == 0;
        }
        return "size " + std::to_string(o.struct_size) + " device " + std::to_string(o.device) + " precision " +
               std::to_string(o.precision) + " strict " + std::to_string(o.strict) +
               (reserved_zero ? " reserved zero" : " reserved not zero");
    };
    // Built from the constants and from sizeof rather than from typed numbers, so the expectation
    // follows the header. The literal part says that strict loading is the default.
    const std::string defaults = "size " + std::to_string(sizeof(TimbreLoadOptions)) + " device " +
                                 std::to_string(TIMBRE_DEVICE_CPU) + " precision " +
                                 std::to_string(TIMBRE_PRECISION_FLOAT32) + " strict 1 reserved zero";
    // The first callback row sends lines to the host and the next one returns them to stderr,
    // where the remaining rows look for them. For the array functions, "zeroed" in a result says
    // that the failed read emptied the caller's record.
    const std::vector<Case> cases = {
        {"timbre_last_status leaves the outcome", [] { return status_name(timbre_last_status()); },
         status_name(kEarlierStatus) + " | (no line)", kEarlierStatus},
        {"timbre_last_error leaves the outcome", [] { return text_or_none(timbre_last_error()); },
         std::string(kEarlier) + " | (no line)", kEarlierStatus},
        {"timbre_set_log_callback to the host", sink(keep), "1 host lines | (no line)", TIMBRE_OK},
        {"timbre_set_log_callback NULL restores stderr", sink(nullptr), "0 host lines | [timbre] probe", TIMBRE_OK},
        {"timbre_set_log_level -1 drops every line", level(-1, TIMBRE_LOG_ERROR), "done | (no line)", TIMBRE_OK},
        {"timbre_set_log_level INT32_MIN drops every line", level(INT32_MIN, TIMBRE_LOG_ERROR), "done | (no line)",
         TIMBRE_OK},
        {"timbre_set_log_level ERROR drops a warning", level(TIMBRE_LOG_ERROR, TIMBRE_LOG_WARNING), "done | (no line)",
         TIMBRE_OK},
        {"timbre_set_log_level INT32_MAX passes every line", level(INT32_MAX, TIMBRE_LOG_DEBUG),
         "done | [timbre] probe", TIMBRE_OK},
        {"timbre_set_log_level DEBUG passes every line", level(TIMBRE_LOG_DEBUG, TIMBRE_LOG_DEBUG),
         "done | [timbre] probe", TIMBRE_OK},
        {"timbre_load_options_init NULL", [] { timbre_load_options_init(nullptr); return std::string("done"); },
         "done | (no line)", TIMBRE_OK},
        {"timbre_load_options_init over a used record",
         [&] {
             TimbreLoadOptions options;
             // Fills each byte with a nonzero pattern first, so a described field the initialiser
             // forgets keeps a value that is not its default.
             std::memset(&options, 0x5a, sizeof options);
             timbre_load_options_init(&options);
             return describe(options);
         },
         defaults + " | (no line)", TIMBRE_OK},
        {"timbre_write_npy NULL path", npy_write(nullptr, {1}), "-1 | [timbre] ERROR: path is NULL",
         TIMBRE_ERROR_INVALID_ARGUMENT},
        {"timbre_write_npy negative size", npy_write(array_path.c_str(), {2, -1}),
         "-1 | [timbre] ERROR: Size 1 of the array for " + array_path + " is -1 (must not be negative)",
         TIMBRE_ERROR_INVALID_ARGUMENT},
        {"timbre_write_npy 65 dimensions", npy_write(array_path.c_str(), std::vector<int64_t>(65, 1)),
         "-1 | [timbre] ERROR: ndim is 65 (must be 0..64)", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"timbre_write_npy one value", npy_write(array_path.c_str(), {1}), "0 | (no line)", TIMBRE_OK},
        {"timbre_read_npy NULL out", [&] { return std::to_string(timbre_read_npy(array_path.c_str(), nullptr)); },
         "-1 | [timbre] ERROR: out is NULL", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"timbre_read_npy a text file", npy_read(path("text.txt")),
         "-1 zeroed | [timbre] ERROR: " + path("text.txt") + " is not a NumPy .npy file", TIMBRE_ERROR_FORMAT},
        {"timbre_read_npy a missing file", npy_read(path("absent.npy")),
         "-1 zeroed | [timbre] ERROR: cannot read " + path("absent.npy") + ": *", TIMBRE_ERROR_IO},
        {"timbre_free_array NULL", [] { timbre_free_array(nullptr); return std::string("done"); }, "done | (no line)",
         TIMBRE_OK},
    };
    run_table(library_unit(), cases);
}

// Every exported function has rows in the tables above: a new export without
// one fails here. A row begins `{"<function> ` (or `{"<function>"`).
TEST(BadInputTables, NameEveryExportedFunction) {
    // Reads this source file at run time from the source tree and looks for the rows as text. The
    // tables are local to their tests, so there is no list in memory to ask.
    std::ifstream in(test::source_dir() + "/tests/reliability/bad_input_test.cpp");
    std::stringstream source;
    source << in.rdbuf();
    const std::string text = source.str();
    ASSERT_FALSE(text.empty());
    // One known function from each header. If the header parser found nothing, the loop below
    // would have nothing to check and the test would pass without meaning.
    ASSERT_GT(exported_functions().count("timbre_last_status"), 0u);
    ASSERT_GT(exported_functions().count("manifest_load_into_module"), 0u);
    for (const std::string& function : exported_functions()) {
        // The character after the name matters: without the space or the quote, a row for
        // manifest_load_into_module would also count as one for manifest_load.
        EXPECT_TRUE(text.find("{\"" + function + " ") != std::string::npos ||
                    text.find("{\"" + function + "\"") != std::string::npos)
            << function << " has no row";
    }
}

TEST_F(BadInput, WavReaderAndWriter) {
    auto read = [](const std::string& path) {
        return [path] {
            // Starts from a record whose fields are filled, so a failure that leaves old values
            // behind is told apart from one that clears them.
            AudioData audio = test::wav::filled_record();
            const int status = audio_read_wav(path.c_str(), &audio);
            // Looked at before the samples are freed, so the answer describes the record as the
            // call left it.
            const bool zeroed = test::wav::is_zeroed(audio);
            std::free(audio.samples);
            return std::to_string(status) + (zeroed ? " zeroed" : " not zeroed");
        };
    };
    std::vector<float> samples = test_samples(4000);
    auto write = [&](const char* path, AudioData audio) {
        // The record is copied into the row, but its samples pointer still leads to the vector
        // above, which has to outlive the table.
        return [=] { return std::to_string(audio_write_wav(path, &audio)); };
    };
    const AudioData good = audio_from_floats(samples.data(), 4000, 16000, 1);
    AudioData without_samples = good;
    // Everything else in the record stays valid, so the NULL samples are the only possible reason
    // for the refusal.
    without_samples.samples = nullptr;
    const std::string missing = path("missing.wav");
    const std::string in_missing_folder = path("no/such/folder.wav");
    const std::string out_path = path("out.wav");
    const std::string dir = dir_->root();
    // The status follows the cause: IO when the file cannot be opened or read, FORMAT when its
    // bytes are no WAV or a damaged one, UNSUPPORTED when the header is well formed but its values
    // are outside what is handled. The writer applies the same limits to the caller's record and
    // calls a violation INVALID_ARGUMENT. /dev/null opens and reads as empty, so it counts as
    // FORMAT.
    const std::vector<Case> cases = {
        {"audio_read_wav NULL path",
         [] {
             AudioData audio = test::wav::filled_record();
             // With no path the function returns before it touches the record, unlike a failed
             // read, which leaves the record zeroed.
             const int status = audio_read_wav(nullptr, &audio);
             return std::to_string(status) + (audio.samples != nullptr ? " untouched" : " changed");
         },
         "-1 untouched | [audio_io] ERROR: path is NULL | runner (earlier)", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"audio_read_wav NULL record", [&] { return std::to_string(audio_read_wav(path("good.wav").c_str(), nullptr)); },
         "-1 | [audio_io] ERROR: out is NULL | runner (earlier)", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"audio_read_wav missing", read(missing),
         "-1 zeroed | [audio_io] ERROR: Cannot open " + missing + ": No such file or directory | runner (earlier)",
         TIMBRE_ERROR_IO},
        {"audio_read_wav directory", read(dir), "-1 zeroed | [audio_io] ERROR: Cannot read " + dir + ": Is a directory | runner (earlier)", TIMBRE_ERROR_IO},
        {"audio_read_wav /dev/null", read("/dev/null"),
         "-1 zeroed | [audio_io] ERROR: Not a WAV file (no RIFF/WAVE header): /dev/null | runner (earlier)",
         TIMBRE_ERROR_FORMAT},
        {"audio_read_wav empty", read(path("empty")),
         "-1 zeroed | [audio_io] ERROR: Not a WAV file (no RIFF/WAVE header): " + path("empty") + " | runner (earlier)",
         TIMBRE_ERROR_FORMAT},
        {"audio_read_wav text", read(path("text.txt")),
         "-1 zeroed | [audio_io] ERROR: Not a WAV file (no RIFF/WAVE header): " + path("text.txt") + " | runner (earlier)",
         TIMBRE_ERROR_FORMAT},
        {"audio_read_wav TorchScript archive", read(model_),
         "-1 zeroed | [audio_io] ERROR: Not a WAV file (no RIFF/WAVE header): " + model_ + " | runner (earlier)",
         TIMBRE_ERROR_FORMAT},
        {"audio_read_wav 8-byte header", read(path("short_header.wav")),
         "-1 zeroed | [audio_io] ERROR: Not a WAV file (no RIFF/WAVE header): " + path("short_header.wav") + " | runner (earlier)",
         TIMBRE_ERROR_FORMAT},
        {"audio_read_wav RIFF without WAVE", read(path("riff_not_wave.wav")),
         "-1 zeroed | [audio_io] ERROR: Not a WAV file (no RIFF/WAVE header): " + path("riff_not_wave.wav") + " | runner (earlier)",
         TIMBRE_ERROR_FORMAT},
        // A data chunk of the size a writer to a pipe leaves is read to the end of
        // the file; any other claiming more than the file holds is a file cut short.
        {"audio_read_wav truncated data", read(path("truncated.wav")),
         "-1 zeroed | [audio_io] ERROR: Damaged WAV file " + path("truncated.wav") +
             ": its data chunk claims * bytes, but the file holds * | runner (earlier)",
         TIMBRE_ERROR_FORMAT},
        {"audio_read_wav data chunk of 4 GB", read(path("data_4gb.wav")),
         "0 not zeroed | [audio_io] WARNING: " + path("data_4gb.wav") + ": * | runner (earlier)", TIMBRE_OK},
        {"audio_read_wav data chunk of 2 GB", read(path("data_2gb.wav")),
         "-1 zeroed | [audio_io] ERROR: Damaged WAV file " + path("data_2gb.wav") +
             ": its data chunk claims 2147483648 bytes, but the file holds 4 | runner (earlier)",
         TIMBRE_ERROR_FORMAT},
        {"audio_read_wav data chunk header at the end", read(path("data_at_end.wav")),
         "-1 zeroed | [audio_io] ERROR: Damaged WAV file " + path("data_at_end.wav") +
             ": its data chunk claims 64 bytes, but the file ends at its header | runner (earlier)",
         TIMBRE_ERROR_FORMAT},
        {"audio_read_wav rate 0", read(path("rate_0.wav")),
         "-1 zeroed | [audio_io] ERROR: Unsupported sample rate in the header of " + path("rate_0.wav") +
             ": 0 Hz (expected 1000 to 768000 Hz) | runner (earlier)",
         TIMBRE_ERROR_UNSUPPORTED},
        {"audio_read_wav rate 1", read(path("rate_1.wav")),
         "-1 zeroed | [audio_io] ERROR: Unsupported sample rate in the header of " + path("rate_1.wav") +
             ": 1 Hz (expected 1000 to 768000 Hz) | runner (earlier)",
         TIMBRE_ERROR_UNSUPPORTED},
        {"audio_read_wav rate 0xFFFFFFFF", read(path("rate_4g.wav")),
         "-1 zeroed | [audio_io] ERROR: Unsupported sample rate in the header of " + path("rate_4g.wav") +
             ": 4294967295 Hz (expected 1000 to 768000 Hz) | runner (earlier)",
         TIMBRE_ERROR_UNSUPPORTED},
        {"audio_read_wav rate 1000000", read(path("rate_1m.wav")),
         "-1 zeroed | [audio_io] ERROR: Unsupported sample rate in the header of " + path("rate_1m.wav") +
             ": 1000000 Hz (expected 1000 to 768000 Hz) | runner (earlier)",
         TIMBRE_ERROR_UNSUPPORTED},
        {"audio_read_wav 0 channels", read(path("channels_0.wav")),
         "-1 zeroed | [audio_io] ERROR: Unsupported channel count in the header of " + path("channels_0.wav") +
             ": 0 (expected 1 to 64) | runner (earlier)",
         TIMBRE_ERROR_UNSUPPORTED},
        {"audio_read_wav 65535 channels", read(path("channels_65535.wav")),
         "-1 zeroed | [audio_io] ERROR: Unsupported channel count in the header of " + path("channels_65535.wav") +
             ": 65535 (expected 1 to 64) | runner (earlier)",
         TIMBRE_ERROR_UNSUPPORTED},
        {"audio_read_wav extensible 16-bit PCM", read(test::fixture_path("audio_io/sox_three_channel.wav")),
         "0 not zeroed | [audio_io] Read * | runner (earlier)", TIMBRE_OK},
        {"audio_read_wav fmt chunk of 4 GB", read(path("fmt_4gb.wav")),
         "-1 zeroed | * | runner (earlier)", TIMBRE_ERROR_FORMAT},
        {"audio_read_wav LIST chunk of 4 GB", read(path("list_4gb.wav")),
         "-1 zeroed | * | runner (earlier)", TIMBRE_ERROR_FORMAT},
        {"audio_read_wav data before fmt", read(path("data_first.wav")),
         "-1 zeroed | [audio_io] ERROR: Damaged WAV file " + path("data_first.wav") +
             ": a data chunk comes before any fmt chunk | runner (earlier)", TIMBRE_ERROR_FORMAT},
        {"audio_read_wav 8-bit", read(path("eight_bit.wav")),
         "-1 zeroed | [audio_io] ERROR: Unsupported WAV encoding in " + path("eight_bit.wav") +
             ": format tag 1 with 8 bits per sample (need 16-bit PCM) | runner (earlier)", TIMBRE_ERROR_UNSUPPORTED},
        {"audio_read_wav data of 0 bytes", read(path("data_empty.wav")),
         "-1 zeroed | [audio_io] ERROR: Damaged WAV file " + path("data_empty.wav") + ": its data chunk is empty | runner (earlier)",
         TIMBRE_ERROR_FORMAT},
        {"audio_read_wav data of 1 byte", read(path("data_one_byte.wav")),
         "-1 zeroed | [audio_io] ERROR: No data chunk of at least one sample in " + path("data_one_byte.wav") +
             " | runner (earlier)", TIMBRE_ERROR_FORMAT},
        {"audio_write_wav NULL path", write(nullptr, good),
         "-1 | [audio_io] ERROR: path is NULL | runner (earlier)", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"audio_write_wav NULL record", [&] { return std::to_string(audio_write_wav(path("out.wav").c_str(), nullptr)); },
         "-1 | [audio_io] ERROR: audio is NULL | runner (earlier)", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"audio_write_wav NULL samples", write(path("out.wav").c_str(), without_samples),
         "-1 | [audio_io] ERROR: audio->samples is NULL | runner (earlier)", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"audio_write_wav 0 samples", write(path("out.wav").c_str(), audio_from_floats(samples.data(), 0, 16000, 1)),
         "-1 | [audio_io] ERROR: audio->num_samples is 0 (must be positive) | runner (earlier)",
         TIMBRE_ERROR_INVALID_ARGUMENT},
        {"audio_write_wav -1 samples", write(path("out.wav").c_str(), audio_from_floats(samples.data(), -1, 16000, 1)),
         "-1 | [audio_io] ERROR: audio->num_samples is -1 (must be positive) | runner (earlier)",
         TIMBRE_ERROR_INVALID_ARGUMENT},
        {"audio_write_wav 65 channels", write(out_path.c_str(), audio_from_floats(samples.data(), 4000, 16000, 65)),
         "-1 | [audio_io] ERROR: Unsupported channel count in the record for " + out_path +
             ": 65 (expected 1 to 64) | runner (earlier)",
         TIMBRE_ERROR_INVALID_ARGUMENT},
        {"audio_write_wav 70000 channels",
         write(out_path.c_str(), audio_from_floats(samples.data(), 4000, 16000, 70000)),
         "-1 | [audio_io] ERROR: Unsupported channel count in the record for " + out_path +
             ": 70000 (expected 1 to 64) | runner (earlier)",
         TIMBRE_ERROR_INVALID_ARGUMENT},
        {"audio_write_wav rate -16000", write(out_path.c_str(), audio_from_floats(samples.data(), 4000, -16000, 1)),
         "-1 | [audio_io] ERROR: Unsupported sample rate in the record for " + out_path +
             ": -16000 Hz (expected 1000 to 768000 Hz) | runner (earlier)",
         TIMBRE_ERROR_INVALID_ARGUMENT},
        {"audio_write_wav rate 0", write(out_path.c_str(), audio_from_floats(samples.data(), 4000, 0, 1)),
         "-1 | [audio_io] ERROR: Unsupported sample rate in the record for " + out_path +
             ": 0 Hz (expected 1000 to 768000 Hz) | runner (earlier)",
         TIMBRE_ERROR_INVALID_ARGUMENT},
        {"audio_write_wav rate 1000000", write(out_path.c_str(), audio_from_floats(samples.data(), 4000, 1000000, 1)),
         "-1 | [audio_io] ERROR: Unsupported sample rate in the record for " + out_path +
             ": 1000000 Hz (expected 1000 to 768000 Hz) | runner (earlier)",
         TIMBRE_ERROR_INVALID_ARGUMENT},
        {"audio_write_wav to a directory", write(dir.c_str(), good),
         "-1 | [audio_io] ERROR: Cannot write " + dir + ": it is a directory, not a regular file, a character device or a pipe | runner (earlier)",
         TIMBRE_ERROR_IO},
        {"audio_write_wav into a missing folder", write(in_missing_folder.c_str(), good),
         "-1 | [audio_io] ERROR: Cannot write " + in_missing_folder + ": * | runner (earlier)", TIMBRE_ERROR_IO},
        {"audio_write_wav to /dev/full", write("/dev/full", good),
         "-1 | [audio_io] * | runner (earlier)", TIMBRE_ERROR_IO},
        {"audio_free NULL", [] { audio_free(nullptr); return std::string("done"); },
         "done | (no line) | runner (earlier)", TIMBRE_OK},
        {"audio_free twice",
         [&] {
             // The first audio_free has to empty the record, so that the second finds nothing to
             // release. The star in the expectation covers the rest of the report, the runner's
             // part included.
             AudioData audio{};
             audio_read_wav(path("good.wav").c_str(), &audio);
             audio_free(&audio);
             audio_free(&audio);
             return std::string(audio.samples == nullptr && audio.num_samples == 0 ? "empty" : "not empty");
         },
         "empty | [audio_io] Read *", TIMBRE_OK},
        {"audio_from_floats NULL, 0 channels",
         [] {
             // A channel count below 1 is taken as 1, so 6 samples become 6 frames rather than a
             // division by zero. The NULL samples pointer is only stored, not read.
             const AudioData audio = audio_from_floats(nullptr, 6, 8000, 0);
             return std::to_string(audio.channels) + " ch " + std::to_string(audio.num_frames) + " frames";
         },
         "1 ch 6 frames | (no line) | runner (earlier)", TIMBRE_OK},
        {"audio_from_floats negative channels",
         [] {
             const AudioData audio = audio_from_floats(nullptr, 6, 8000, -3);
             return std::to_string(audio.channels) + " ch " + std::to_string(audio.num_frames) + " frames";
         },
         "1 ch 6 frames | (no line) | runner (earlier)", TIMBRE_OK},
    };
    run_table(audio_unit(), cases);
}

// A write that fails part-way through a regular file leaves no file behind.
TEST_F(BadInput, WavWriteCutShortByTheDiskLeavesNoFile) {
    // 40000 samples of 16 bits are 80000 bytes, four times the limit set below, so the write fails
    // well after the file has been created and partly filled.
    std::vector<float> samples = test_samples(40000);
    const AudioData audio = audio_from_floats(samples.data(), 40000, 16000, 1);
    const std::string out = path("cut_short.wav");
    int status = 0;
    StderrCapture capture;
    {
        // The limit applies only inside these braces, so it is lifted before the checks and before
        // later tests write their files.
        FileSizeLimit limit(20000);
        status = audio_write_wav(out.c_str(), &audio);
    }
    EXPECT_EQ(status, -1) << capture.text();
    // A shortened file would look like a finished recording to the next reader, so the writer has
    // to remove it.
    EXPECT_FALSE(std::filesystem::exists(out));
}

// The reader of every format, the writer by extension and the resampler.
TEST_F(BadInput, SoundFilesAndResampling) {
    auto read = [](const std::string& path) {
        return [path] {
            AudioData audio = test::wav::filled_record();
            const int32_t status = audio_read_file(path.c_str(), &audio);
            const bool zeroed = test::wav::is_zeroed(audio);
            // Only a successful read owns samples. The state was read first because audio_free
            // empties the record.
            if (status == 0) {
                audio_free(&audio);
            }
            return std::to_string(status) + (zeroed ? " zeroed" : " filled");
        };
    };
    std::vector<float> samples = test_samples(4000);
    auto write = [](const char* path, AudioData audio) {
        return [=] { return std::to_string(audio_write_file(path, &audio)); };
    };
    // How `convert` left an output record: zeroed, untouched or filled.
    auto into_record = [](std::function<int32_t(AudioData*)> convert, bool with_out) {
        // Wraps both converters, so that the rows for resampling and for network input judge their
        // output record by the same three states.
        return [=] {
            AudioData out = test::wav::filled_record();
            // When the row asks for a NULL output, the local record is never passed on, and the
            // result can only read " untouched".
            const int32_t status = convert(with_out ? &out : nullptr);
            // " untouched" is decided by the samples pointer alone, compared with that of a
            // freshly filled record. Zeroed is tested first, and what is neither counts as filled.
            const std::string state = test::wav::is_zeroed(out)                      ? " zeroed"
                                      : out.samples == test::wav::filled_record().samples ? " untouched"
                                                                                          : " filled";
            if (status == 0) {
                audio_free(&out);
            }
            return std::to_string(status) + state;
        };
    };
    auto resample = [&](const AudioData* in, int32_t rate, bool with_out) {
        // The input is captured as a pointer, so the records `good`, `without_samples` and
        // `no_channels` have to stay alive until the table has run.
        return into_record([=](AudioData* out) { return audio_resample(in, rate, out); }, with_out);
    };
    auto network_input = [&](const AudioData* in, bool with_out) {
        return into_record([=](AudioData* out) { return audio_to_network_input(in, out); }, with_out);
    };
    const AudioData good = audio_from_floats(samples.data(), 4000, 16000, 1);
    AudioData without_samples = good;
    without_samples.samples = nullptr;
    AudioData no_channels = good;
    // Set directly in the record because audio_from_floats would turn a count of 0 into 1, and the
    // check for 0 channels would never be reached.
    no_channels.channels = 0;
    const std::string missing = path("missing.flac");
    const std::string in_missing_folder = path("no/such/folder.flac");
    // A directory with a .wav name gets past the check of the extension, so the row reaches the
    // refusal of directories. The suite's own directory has no such ending.
    const std::string folder = path("folder.wav");
    std::filesystem::create_directories(folder);
    const std::string dir = dir_->root();
    const std::string out = path("out.flac");
    // The extension chooses the format of the output. This one is neither .wav nor .flac and is
    // refused as UNSUPPORTED.
    const std::string ogg = path("out.ogg");
    const std::string not_audio = "Not an audio file of a format this build reads: ";
    // Two kinds of refusal differ in what they leave behind. A NULL argument, or one record used
    // as input and output, returns before the output is touched. A bad value inside the input, or
    // a bad target rate, is found after the output has been zeroed.
    const std::vector<Case> cases = {
        {"audio_read_file NULL path",
         [] {
             AudioData audio = test::wav::filled_record();
             const int32_t status = audio_read_file(nullptr, &audio);
             return std::to_string(status) + (audio.samples != nullptr ? " untouched" : " changed");
         },
         "-1 untouched | [audio_io] ERROR: path is NULL | runner (earlier)", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"audio_read_file NULL record", [&] { return std::to_string(audio_read_file(path("good.wav").c_str(), nullptr)); },
         "-1 | [audio_io] ERROR: out is NULL | runner (earlier)", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"audio_read_file missing", read(missing),
         "-1 zeroed | [audio_io] ERROR: Cannot open " + missing + ": No such file or directory | runner (earlier)",
         TIMBRE_ERROR_IO},
        {"audio_read_file directory", read(dir),
         "-1 zeroed | [audio_io] ERROR: Cannot read " + dir + ": Is a directory | runner (earlier)", TIMBRE_ERROR_IO},
        {"audio_read_file /dev/null", read("/dev/null"),
         "-1 zeroed | [audio_io] ERROR: " + not_audio + "/dev/null | runner (earlier)", TIMBRE_ERROR_FORMAT},
        {"audio_read_file empty", read(path("empty")),
         "-1 zeroed | [audio_io] ERROR: " + not_audio + path("empty") + " | runner (earlier)", TIMBRE_ERROR_FORMAT},
        {"audio_read_file text", read(path("text.txt")),
         "-1 zeroed | [audio_io] ERROR: " + not_audio + path("text.txt") + " | runner (earlier)", TIMBRE_ERROR_FORMAT},
        {"audio_read_file TorchScript archive", read(model_),
         "-1 zeroed | [audio_io] ERROR: " + not_audio + model_ + " | runner (earlier)", TIMBRE_ERROR_FORMAT},
        {"audio_read_file 8-byte header", read(path("short_header.wav")),
         "-1 zeroed | [audio_io] ERROR: * | runner (earlier)", TIMBRE_ERROR_FORMAT},
        {"audio_read_file RIFF without WAVE", read(path("riff_not_wave.wav")),
         "-1 zeroed | [audio_io] ERROR: * | runner (earlier)", TIMBRE_ERROR_FORMAT},
        {"audio_read_file data before fmt", read(path("data_first.wav")),
         "-1 zeroed | [audio_io] ERROR: * | runner (earlier)", TIMBRE_ERROR_FORMAT},
        // 16-bit PCM WAVs are read as audio_read_wav reads them.
        {"audio_read_file data of 0 bytes", read(path("data_empty.wav")),
         "-1 zeroed | [audio_io] ERROR: Damaged WAV file " + path("data_empty.wav") +
             ": its data chunk is empty | runner (earlier)",
         TIMBRE_ERROR_FORMAT},
        {"audio_read_file truncated data", read(path("truncated.wav")),
         "-1 zeroed | [audio_io] ERROR: Damaged WAV file " + path("truncated.wav") +
             ": its data chunk claims * bytes, but the file holds * | runner (earlier)",
         TIMBRE_ERROR_FORMAT},
        {"audio_read_file data chunk of 4 GB", read(path("data_4gb.wav")),
         "0 filled | [audio_io] WARNING: " + path("data_4gb.wav") + ": * | runner (earlier)", TIMBRE_OK},
        {"audio_read_file 8-bit", read(path("eight_bit.wav")),
         "0 filled | [audio_io] Read " + path("eight_bit.wav") + ": 4 frames* | runner (earlier)", TIMBRE_OK},
        {"audio_read_file of a WAV file", read(path("good.wav")),
         "0 filled | [audio_io] Read " + path("good.wav") + ": 8000 frames, 16000 Hz, 1 ch* | runner (earlier)",
         TIMBRE_OK},
        {"audio_write_file NULL path", write(nullptr, good),
         "-1 | [audio_io] ERROR: path is NULL | runner (earlier)", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"audio_write_file NULL record", [&] { return std::to_string(audio_write_file(out.c_str(), nullptr)); },
         "-1 | [audio_io] ERROR: audio is NULL | runner (earlier)", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"audio_write_file NULL samples", write(out.c_str(), without_samples),
         "-1 | [audio_io] ERROR: audio->samples is NULL | runner (earlier)", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"audio_write_file 0 samples", write(out.c_str(), audio_from_floats(samples.data(), 0, 16000, 1)),
         "-1 | [audio_io] ERROR: audio->num_samples is 0 (must be positive) | runner (earlier)",
         TIMBRE_ERROR_INVALID_ARGUMENT},
        {"audio_write_file 0 channels", write(out.c_str(), no_channels),
         "-1 | [audio_io] ERROR: Unsupported channel count in the record for " + out +
             ": 0 (expected 1 to 64) | runner (earlier)",
         TIMBRE_ERROR_INVALID_ARGUMENT},
        {"audio_write_file unknown extension", write(ogg.c_str(), good),
         "-1 | [audio_io] ERROR: Cannot write " + ogg +
             ": unknown audio file extension '.ogg' (expected .wav or .flac) | runner (earlier)",
         TIMBRE_ERROR_UNSUPPORTED},
        {"audio_write_file to a directory", write(folder.c_str(), good),
         "-1 | [audio_io] ERROR: Cannot write " + folder +
             ": it is a directory, not a regular file, a character device or a pipe | runner (earlier)",
         TIMBRE_ERROR_IO},
        {"audio_write_file into a missing folder", write(in_missing_folder.c_str(), good),
         "-1 | [audio_io] ERROR: Cannot write " + in_missing_folder + ": * | runner (earlier)", TIMBRE_ERROR_IO},
        {"audio_write_file FLAC", write(out.c_str(), good),
         "0 | [audio_io] Wrote " + out + ": 4000 frames, 16000 Hz, 1 ch* | runner (earlier)", TIMBRE_OK},
        {"audio_resample NULL in", resample(nullptr, 8000, true),
         "-1 untouched | [audio_io] ERROR: in is NULL | runner (earlier)", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"audio_resample NULL out", resample(&good, 8000, false),
         "-1 untouched | [audio_io] ERROR: out is NULL | runner (earlier)", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"audio_resample in as out",
         [&] {
             // Had the output been zeroed before this check, the caller's samples pointer would be
             // lost with it. "kept" shows that the refusal comes first.
             AudioData same = good;
             return std::to_string(audio_resample(&same, 8000, &same)) + (same.samples == good.samples ? " kept" : " lost");
         },
         "-1 kept | [audio_io] ERROR: in and out are the same record | runner (earlier)", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"audio_resample NULL samples", resample(&without_samples, 8000, true),
         "-1 zeroed | [audio_io] ERROR: in->samples is NULL | runner (earlier)", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"audio_resample 0 channels", resample(&no_channels, 8000, true),
         "-1 zeroed | [audio_io] ERROR: Unsupported channel count in the input of the resampler: 0 (expected 1 to 64) "
         "| runner (earlier)",
         TIMBRE_ERROR_INVALID_ARGUMENT},
        {"audio_resample rate 0", resample(&good, 0, true),
         "-1 zeroed | [audio_io] ERROR: Unsupported sample rate in the output of the resampler: 0 Hz (expected 1000 "
         "to 768000 Hz) | runner (earlier)",
         TIMBRE_ERROR_INVALID_ARGUMENT},
        {"audio_resample 16 kHz to 8 kHz", resample(&good, 8000, true), "0 filled | (no line) | runner (earlier)",
         TIMBRE_OK},
        {"audio_to_network_input NULL in", network_input(nullptr, true),
         "-1 untouched | [audio_io] ERROR: in is NULL | runner (earlier)", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"audio_to_network_input NULL out", network_input(&good, false),
         "-1 untouched | [audio_io] ERROR: out is NULL | runner (earlier)", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"audio_to_network_input NULL samples", network_input(&without_samples, true),
         "-1 zeroed | [audio_io] ERROR: in->samples is NULL | runner (earlier)", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"audio_to_network_input 0 channels", network_input(&no_channels, true),
         "-1 zeroed | [audio_io] ERROR: Unsupported channel count in the input of audio_to_network_input: 0 "
         "(expected 1 to 64) | runner (earlier)",
         TIMBRE_ERROR_INVALID_ARGUMENT},
        {"audio_to_network_input at 16 kHz", network_input(&good, true), "0 filled | (no line) | runner (earlier)",
         TIMBRE_OK},
    };
    run_table(audio_unit(), cases);
}

TEST_F(BadInput, ManifestReader) {
    ManifestData* ranges = nullptr;
    {
        StderrCapture quiet;
        // The archive opens although most of its entries are unusable: an entry's range is judged
        // when its tensor is asked for, not when the file is opened.
        ranges = manifest_open(path("ranges.manifest").c_str());
    }
    ASSERT_NE(ranges, nullptr);
    auto open = [](const std::string& path) {
        return [path] {
            ManifestData* manifest = manifest_open(path.c_str());
            if (manifest != nullptr) {
                // Closed inside the row, since only the question whether it opened is of interest.
                manifest_close(manifest);
            }
            return pointer(manifest);
        };
    };
    auto tensor = [&](const std::string& name) {
        return [&, name] {
            // Reads from the one open manifest. The element count is part of the result, so the
            // entry that fits has to return 4 values and not merely some tensor.
            const at::Tensor t = manifest_get_tensor(ranges, name);
            return t.defined() ? "defined " + std::to_string(t.numel()) : std::string("undefined");
        };
    };
    // An entry that is absent or whose numbers are refused gives an undefined tensor and
    // TIMBRE_OK. Reading past the record or asking for a record the archive lacks is FORMAT. The
    // rows ending in "undefined*" leave open whether a line is logged and what it says.
    const std::vector<Case> cases = {
        {"manifest_open NULL", [] { return pointer(manifest_open(nullptr)); },
         "NULL | *", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"manifest_open missing", open(path("missing.manifest")),
         "NULL | [manifest] ERROR: Cannot open manifest " + path("missing.manifest") + ": *", TIMBRE_ERROR_IO},
        {"manifest_load empty path", [] { return pointer(manifest_load("")); },
         "NULL | [manifest] ERROR: Cannot open manifest : *", TIMBRE_ERROR_IO},
        {"manifest_open directory", open(dir_->root()),
         "NULL | [manifest] ERROR: Cannot open manifest " + dir_->root() + ": *", TIMBRE_ERROR_IO},
        // A device is no archive file: refused before a byte is read.
        {"manifest_open /dev/null", open("/dev/null"),
         "NULL | [manifest] ERROR: Cannot open manifest /dev/null: it is a character device, not a regular file",
         TIMBRE_ERROR_IO},
        {"manifest_open text", open(path("text.txt")),
         "NULL | [manifest] ERROR: Manifest " + path("text.txt") + " is not a weights archive*", TIMBRE_ERROR_FORMAT},
        {"manifest_open WAV", open(path("good.wav")),
         "NULL | [manifest] ERROR: Manifest " + path("good.wav") + " is not a weights archive*", TIMBRE_ERROR_FORMAT},
        {"manifest_open truncated", open(path("truncated.manifest")),
         "NULL | [manifest] ERROR: Manifest " + path("truncated.manifest") + " is not a weights archive*",
         TIMBRE_ERROR_FORMAT},
        {"manifest_open without manifest.json", open(path("no_manifest.zip")),
         "NULL | [manifest] ERROR: Manifest " + path("no_manifest.zip") + " holds no manifest.json record",
         TIMBRE_ERROR_FORMAT},
        {"manifest_open number without digits", open(path("bad_number.manifest")),
         "NULL | [manifest] ERROR: Manifest " + path("bad_number.manifest") +
             ": entry 'w': numel: expected an integer, found nothing", TIMBRE_ERROR_FORMAT},
        {"manifest_count NULL", [] { return std::to_string(manifest_count(nullptr)); },
         "-1 | [manifest] ERROR: manifest is NULL", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"manifest_close NULL", [] { manifest_close(nullptr); return std::string("done"); },
         "done | (no line)", TIMBRE_OK},
        {"manifest_free NULL", [] { manifest_free(nullptr); return std::string("done"); },
         "done | (no line)", TIMBRE_OK},
        {"manifest_get_tensor of NULL", [] { return std::string(manifest_get_tensor(nullptr, "w").defined() ? "defined" : "undefined"); },
         "undefined | [manifest] ERROR: manifest is NULL", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"manifest_get_tensor absent", tensor("absent"), "undefined | (no line)", TIMBRE_OK},
        {"manifest_get_tensor at offset 2^31 - 1", tensor("far"), "undefined | [manifest] *", TIMBRE_ERROR_FORMAT},
        {"manifest_get_tensor at offset 2^32", tensor("wrapped"), "undefined*", TIMBRE_OK},
        {"manifest_get_tensor at negative offset", tensor("negative"), "undefined*", TIMBRE_OK},
        {"manifest_get_tensor of 2^40 elements", tensor("huge"), "undefined*", TIMBRE_OK},
        {"manifest_get_tensor whose sizes overflow", tensor("huge_product"), "undefined*", TIMBRE_OK},
        {"manifest_get_tensor of negative size", tensor("negative_size"), "undefined*", TIMBRE_OK},
        {"manifest_get_tensor of negative numel", tensor("negative_numel"), "undefined*", TIMBRE_OK},
        {"manifest_get_tensor whose shape exceeds numel", tensor("shape_beyond_numel"), "undefined*", TIMBRE_OK},
        {"manifest_get_tensor of a missing record", tensor("other_record"),
         "undefined | [manifest] ERROR: Manifest " + path("ranges.manifest") +
             " holds no record data/absent (of entry 'other_record')", TIMBRE_ERROR_FORMAT},
        {"manifest_get_tensor that fits", tensor("fits"), "defined 4 | (no line)", TIMBRE_OK},
        {"manifest_load_into_module from NULL",
         [] {
             // An empty module is enough, because the NULL manifest has to be refused before the
             // module is looked at.
             torch::nn::Module module;
             return std::to_string(manifest_load_into_module(nullptr, module, {}));
         },
         "-1 | [manifest] ERROR: manifest is NULL", TIMBRE_ERROR_INVALID_ARGUMENT},
    };
    run_table(manifest_unit(), cases);

    // A module fill takes only the entry that fits; the others leave their parameters alone.
    torch::nn::Module module;
    // The targets start at zero, so a value copied in by mistake from the counting record is
    // visible. The shapes need not agree with the entries; whichever check refuses an entry, its
    // parameter has to stay zero.
    for (const char* name : {"far", "wrapped", "negative", "negative_numel", "shape_beyond_numel"}) {
        module.register_parameter(name, torch::zeros({4}), false);
    }
    // Three dimensions, as the entry has, so a comparison of the number of dimensions alone would
    // not turn it away.
    module.register_parameter("huge_product", torch::zeros({1, 1, 1}), false);
    module.register_parameter("fits", torch::zeros({2, 2}), false);
    StderrCapture capture;
    // The return value counts the parameters filled, and only "fits" qualifies.
    EXPECT_EQ(manifest_load_into_module(ranges, module, {}), 1) << capture.text();
    for (const auto& parameter : module.named_parameters()) {
        if (parameter.key() == "fits") {
            // The record counts up from 0, and the entry starts at offset 12, so the values are 12
            // to 15 in the shape 2 by 2.
            EXPECT_TRUE(torch::equal(parameter.value(), torch::tensor({12.0f, 13.0f, 14.0f, 15.0f}).reshape({2, 2})));
        } else {
            EXPECT_TRUE(torch::equal(parameter.value(), torch::zeros_like(parameter.value()))) << parameter.key();
        }
    }
    // Closed last, since both the table's rows and the module fill read from it.
    manifest_close(ranges);
}

// The manifest writer commits by renaming its file over the destination: a
// directory there is refused and left as it was.
TEST_F(BadInput, ManifestWriterLeavesADirectoryAlone) {
    // The target is the suite's shared directory, so the second check also covers the files the
    // following tests need.
    EXPECT_THROW(manifest::write_manifest(dir_->root(), {{"w", torch::ones({4})}}), std::runtime_error);
    EXPECT_TRUE(std::filesystem::is_directory(dir_->root()));
}

TEST_F(BadInput, WavLMArgumentsAndMissingFiles) {
    WavLMContext empty; // argument checks come before any use of the network
    // 400 zero samples are enough for the argument rows. The rows with 399 samples pass the
    // argument checks and fail in the network, so one sample fewer is already too short.
    const float samples[400] = {};
    float with_nan[400] = {};
    // The NaN stands at the last index and the infinity at the first, so a scan that misses either
    // end is noticed. The message has to give the index, 399 and 0.
    with_nan[399] = std::nanf("");
    float with_infinity[400] = {};
    with_infinity[0] = INFINITY;
    // Built so that each pointer can be made NULL on its own; the rows then show which argument
    // the message names.
    auto extract = [&](WavLMContext* context, const float* in, int32_t count, bool dim, bool frames) {
        return [=] {
            // The start values differ from each other and from zero. "dim 5 frames 6" means
            // neither was written, "dim 0 frames 0" that both were cleared before the failure. Had
            // both started equal, an exchange of the two would go unseen.
            int32_t out_dim = 5;
            int32_t out_frames = 6;
            float* result = wavlm_extract_features(context, in, count, dim ? &out_dim : nullptr,
                                                   frames ? &out_frames : nullptr);
            std::free(result);
            return pointer(result) + " dim " + std::to_string(out_dim) + " frames " + std::to_string(out_frames);
        };
    };
    // The same pattern with a layer number added. An index outside the range is refused as an
    // argument, with both outputs left as they were.
    auto extract_layer = [&](WavLMContext* context, const float* in, int32_t count, int32_t layer, bool dim,
                             bool frames) {
        return [=] {
            int32_t out_dim = 5;
            int32_t out_frames = 6;
            float* result = wavlm_extract_layer_features(context, in, count, layer, dim ? &out_dim : nullptr,
                                                         frames ? &out_frames : nullptr);
            std::free(result);
            return pointer(result) + " dim " + std::to_string(out_dim) + " frames " + std::to_string(out_frames);
        };
    };
    auto extract_all = [&](WavLMContext* context, const float* in, int32_t count, bool layers, bool dim,
                           bool frames) {
        return [=] {
            // The layer count gets a start value of its own, 4, so all three outputs can be told
            // apart in the result.
            int32_t out_layers = 4;
            int32_t out_dim = 5;
            int32_t out_frames = 6;
            float* result = wavlm_extract_all_layer_features(context, in, count, layers ? &out_layers : nullptr,
                                                             dim ? &out_dim : nullptr, frames ? &out_frames : nullptr);
            std::free(result);
            return pointer(result) + " layers " + std::to_string(out_layers) + " dim " + std::to_string(out_dim) +
                   " frames " + std::to_string(out_frames);
        };
    };
    // A two-layer network, so that a layer out of range has a network to be out of.
    WavLMContext small;
    // The refusals name the range 0..2, three indices for two layers. The rows try -1 and 3, the
    // nearest values on either side.
    small.model = wavlm::WavLMModel(wavlm::WavLMShape{64, 96, 16, 2});
    // An empty optional stands for a NULL options pointer. A given record is copied into the row,
    // and the loader gets the address of that copy, so temporaries can be passed in.
    auto load_with = [](const char* path, std::optional<TimbreLoadOptions> options) {
        return [=] { return pointer(wavlm_load_with_options(path, options ? &*options : nullptr)); };
    };
    const TimbreLoadOptions defaults = load_options([](TimbreLoadOptions&) {});
    // Used with a missing file. The expected answer is "Not found", so the loader looks for the
    // file before it concerns itself with the device.
    const TimbreLoadOptions cuda = load_options([](TimbreLoadOptions& o) { o.device = TIMBRE_DEVICE_CUDA; });
    const std::string missing = path("missing.pt");
    const char* m = missing.c_str();
    // Not const, because the rows for bad options are appended below. The rows for NULL pointers
    // and counts expect the outputs untouched, while those for NaN and infinity expect them
    // zeroed, so the samples are scanned only after the outputs were cleared. A network failure
    // also leaves zeros, but its status is MODEL.
    std::vector<Case> cases = {
        {"wavlm_load NULL", [] { return pointer(wavlm_load(nullptr, 0)); },
         "NULL | NULL path", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"wavlm_load NULL with CUDA", [] { return pointer(wavlm_load(nullptr, 1)); },
         "NULL | NULL path", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"wavlm_load missing", [&] { return pointer(wavlm_load(missing.c_str(), 0)); },
         "NULL | Not found: " + missing, TIMBRE_ERROR_IO},
        {"wavlm_extract_features NULL context", extract(nullptr, samples, 400, true, true),
         "NULL dim 5 frames 6 | context is NULL", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"wavlm_extract_features NULL samples", extract(&empty, nullptr, 400, true, true),
         "NULL dim 5 frames 6 | samples is NULL", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"wavlm_extract_features 0 samples", extract(&empty, samples, 0, true, true),
         "NULL dim 5 frames 6 | count is 0 (must be positive)", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"wavlm_extract_features -400 samples", extract(&empty, samples, -400, true, true),
         "NULL dim 5 frames 6 | count is -400 (must be positive)", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"wavlm_extract_features NaN samples", extract(&empty, with_nan, 400, true, true),
         "NULL dim 0 frames 0 | samples holds NaN at index 399 (every value must be finite)",
         TIMBRE_ERROR_INVALID_ARGUMENT},
        {"wavlm_extract_features infinite samples", extract(&empty, with_infinity, 400, true, true),
         "NULL dim 0 frames 0 | samples holds +infinity at index 0 (every value must be finite)",
         TIMBRE_ERROR_INVALID_ARGUMENT},
        {"wavlm_extract_features NULL dim", extract(&empty, samples, 400, false, true),
         "NULL dim 5 frames 6 | out_dim is NULL", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"wavlm_extract_features NULL frames", extract(&empty, samples, 400, true, false),
         "NULL dim 5 frames 6 | out_frames is NULL", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"wavlm_extract_layer_features NULL context", extract_layer(nullptr, samples, 400, 1, true, true),
         "NULL dim 5 frames 6 | context is NULL", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"wavlm_extract_layer_features NULL samples", extract_layer(&small, nullptr, 400, 1, true, true),
         "NULL dim 5 frames 6 | samples is NULL", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"wavlm_extract_layer_features 0 samples", extract_layer(&small, samples, 0, 1, true, true),
         "NULL dim 5 frames 6 | count is 0 (must be positive)", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"wavlm_extract_layer_features NULL dim", extract_layer(&small, samples, 400, 1, false, true),
         "NULL dim 5 frames 6 | out_dim is NULL", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"wavlm_extract_layer_features NULL frames", extract_layer(&small, samples, 400, 1, true, false),
         "NULL dim 5 frames 6 | out_frames is NULL", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"wavlm_extract_layer_features layer -1", extract_layer(&small, samples, 400, -1, true, true),
         "NULL dim 5 frames 6 | layer -1 is outside 0..2", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"wavlm_extract_layer_features layer 3 of 2", extract_layer(&small, samples, 400, 3, true, true),
         "NULL dim 5 frames 6 | layer 3 is outside 0..2", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"wavlm_extract_layer_features 399 samples", extract_layer(&small, samples, 399, 1, true, true),
         "NULL dim 0 frames 0 | Extract failed: *", TIMBRE_ERROR_MODEL},
        {"wavlm_extract_all_layer_features NULL context", extract_all(nullptr, samples, 400, true, true, true),
         "NULL layers 4 dim 5 frames 6 | context is NULL", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"wavlm_extract_all_layer_features NULL samples", extract_all(&small, nullptr, 400, true, true, true),
         "NULL layers 4 dim 5 frames 6 | samples is NULL", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"wavlm_extract_all_layer_features -1 samples", extract_all(&small, samples, -1, true, true, true),
         "NULL layers 4 dim 5 frames 6 | count is -1 (must be positive)", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"wavlm_extract_all_layer_features NULL layers", extract_all(&small, samples, 400, false, true, true),
         "NULL layers 4 dim 5 frames 6 | out_layers is NULL", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"wavlm_extract_all_layer_features NULL dim", extract_all(&small, samples, 400, true, false, true),
         "NULL layers 4 dim 5 frames 6 | out_dim is NULL", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"wavlm_extract_all_layer_features NULL frames", extract_all(&small, samples, 400, true, true, false),
         "NULL layers 4 dim 5 frames 6 | out_frames is NULL", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"wavlm_extract_all_layer_features 399 samples", extract_all(&small, samples, 399, true, true, true),
         "NULL layers 0 dim 0 frames 0 | Extract failed: *", TIMBRE_ERROR_MODEL},
        {"wavlm_unload NULL", [] { wavlm_unload(nullptr); return std::string("done"); }, "done | (earlier)", TIMBRE_OK},
        {"wavlm_load_with_options NULL path, NULL options", load_with(nullptr, std::nullopt),
         "NULL | NULL path", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"wavlm_load_with_options NULL path, the defaults", load_with(nullptr, defaults),
         "NULL | NULL path", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"wavlm_load_with_options missing, NULL options", load_with(m, std::nullopt),
         "NULL | Not found: " + missing, TIMBRE_ERROR_IO},
        {"wavlm_load_with_options missing, the defaults", load_with(m, defaults),
         "NULL | Not found: " + missing, TIMBRE_ERROR_IO},
        {"wavlm_load_with_options missing, CUDA", load_with(m, cuda), "NULL | Not found: " + missing, TIMBRE_ERROR_IO},
        {"wavlm_get_last_error leaves the outcome", [] { return text_or_none(wavlm_get_last_error()); },
         "(earlier) | (earlier)", kEarlierStatus},
    };
    // Refused before the file is looked for: the text is the options', not the missing file's.
    for (const BadOptions& bad : bad_load_options()) {
        // Every entry becomes a row with the same missing path.
        cases.push_back({"wavlm_load_with_options missing, " + bad.what, load_with(m, bad.options),
                         "NULL | " + bad.text, TIMBRE_ERROR_INVALID_ARGUMENT});
    }
    run_table(wavlm_unit(), cases);
}

// A converter filled from one tensor: valid, but without WavLM.
class BadInputFreeVC : public BadInput {
protected:
    // The base set-up has to run first, because the manifest below is written into the directory
    // it creates.
    static void SetUpTestSuite() {
        BadInput::SetUpTestSuite();
        StderrCapture quiet;
        at::Tensor bias;
        // A network is built only to borrow the shape of one parameter, so the size is not
        // repeated here.
        for (const auto& parameter : freevc::FreeVCModel()->named_parameters()) {
            if (parameter.key() == "enc_p.pre.bias") {
                bias = torch::full_like(parameter.value(), 0.5);
            }
        }
        // One tensor out of the whole network. The same file later serves the strict and the
        // lenient load.
        manifest::write_manifest(path("one.manifest"), {{"enc_p.pre.bias", bias}});
        // freevc_load accepts this incomplete file, while freevc_load_with_options refuses it
        // unless strict is 0. No WavLM path is given, which is what the "WavLM not loaded" rows
        // rely on.
        context_ = freevc_load(path("one.manifest").c_str(), nullptr, 0);
    }
    // Undoes the set-up in reverse: the context is released first, then the directory with the
    // files.
    static void TearDownTestSuite() {
        StderrCapture quiet;
        freevc_unload(context_);
        context_ = nullptr;
        BadInput::TearDownTestSuite();
    }
    static FreeVCContext* context_;
};
FreeVCContext* BadInputFreeVC::context_ = nullptr;

TEST_F(BadInputFreeVC, ConverterArgumentsAndFiles) {
    // Without a context each row meant for a valid one would fail for the wrong reason, so the
    // test stops here.
    ASSERT_NE(context_, nullptr);
    // The rows keep raw pointers into this vector and the altered copies below, so all of them
    // must stay alive and unresized until the table has run.
    const std::vector<float> signal = test_samples(8000);
    const float* s = signal.data();
    float embedding[256] = {};
    // One component at 1 gives a vector of length 1, a valid embedding without running the speaker
    // encoder.
    embedding[0] = 1.0f;
    std::vector<float> with_nan = signal;
    // The two bad values stand at index 3 and at the last index, 7999, and the messages have to
    // name these positions.
    with_nan[3] = std::nanf("");
    std::vector<float> with_infinity = signal;
    with_infinity[7999] = -INFINITY;
    std::vector<float> scaled = signal;
    for (float& value : scaled) {
        // A float reaches about 3.4e38, so samples of ordinary size are still finite after this.
        // They pass the check of the input, and the trouble shows only in the computed embedding.
        // The rows expect MODEL for it and not INVALID_ARGUMENT.
        value *= 1e30f;
    }
    float nan_embedding[256] = {};
    // The last of the 256 values, so a scan that stops early would miss it.
    nan_embedding[255] = std::nanf("");
    // Source and target are set separately, pointer and count each, so a row can spoil any one of
    // the four.
    auto convert = [&](FreeVCContext* context, const float* source, int32_t source_count, const float* target,
                       int32_t target_count, bool with_out) {
        return [=] {
            // As in the other tables, the start value tells untouched from cleared: 9 after a
            // refused argument, 0 once the call had accepted its pointers and counts.
            int32_t out_count = 9;
            float* result =
                freevc_convert_audio(context, source, source_count, target, target_count, with_out ? &out_count : nullptr);
            std::free(result);
            return pointer(result) + " out " + std::to_string(out_count);
        };
    };
    // Takes the voice as a vector instead of a recording. The order of checks is the same:
    // pointers and count first, then the values of source and embedding, then whether WavLM is
    // there.
    auto with_embedding = [&](FreeVCContext* context, const float* source, int32_t count, const float* e, bool with_out) {
        return [=] {
            int32_t out_count = 9;
            float* result = freevc_convert_with_embedding(context, source, count, e, with_out ? &out_count : nullptr);
            std::free(result);
            return pointer(result) + " out " + std::to_string(out_count);
        };
    };
    auto embed = [&](FreeVCContext* context, const float* target, int32_t count, bool with_out) {
        return [=] {
            float out[256];
            out[0] = 3.0f;
            const int status = freevc_speaker_embedding(context, target, count, with_out ? out : nullptr);
            // The norm is taken only after success, because until then the array is unset apart
            // from its first element. A rounded norm of 1 says that the embedding came back with
            // unit length.
            return std::to_string(status) + (with_out && status == 0 ? " norm " + std::to_string(std::lround(
                                                                          torch::from_blob(out, {256}).norm().item<float>()))
                                                                     : std::string());
        };
    };
    // An empty list stands for a NULL pointer. The number of recordings is passed separately from
    // the lists, so that 0 can be tried with valid pointers. The lists are copied into the row.
    auto voice = [&](FreeVCContext* context, std::vector<const float*> targets, std::vector<int32_t> counts,
                     int32_t recordings) {
        return [=] {
            // The remaining elements are zero, so an untouched array has the norm 3, printed as
            // 3000. Each failing row expects this number, which means that a failure leaves the
            // caller's array as it was, even when only the second recording is bad.
            float out[256] = {3.0f}; // norm 3 unless written
            const int32_t status = freevc_voice_embedding(context, targets.empty() ? nullptr : targets.data(),
                                                          counts.empty() ? nullptr : counts.data(), recordings, out);
            double squares = 0.0;
            for (const float value : out) {
                squares += static_cast<double>(value) * value;
            }
            // In thousandths, so a norm of 1 has to be right to three places to read as 1000.
            return std::to_string(status) + " norm " + std::to_string(std::lround(std::sqrt(squares) * 1000));
        };
    };
    // The file-based call takes three paths. The rows keep the pointers only, so the strings they
    // come from are named variables below.
    auto convert_files = [&](FreeVCContext* context, const char* source, const char* target, const char* output) {
        return [=] { return std::to_string(freevc_convert(context, source, target, output)); };
    };
    const std::string good = path("good.wav");
    const std::string missing = path("missing.wav");
    const std::string out = path("converted.wav");
    const std::string text = path("text.txt");
    // The row with flag 4 passes a missing source and still expects the message about the flags,
    // so the flags are checked before a file is opened.
    auto with_flags = [&](FreeVCContext* context, const char* source, const char* target, const char* output,
                          int32_t flags) {
        return [=] { return std::to_string(freevc_convert_files(context, source, target, output, flags)); };
    };
    // A FLAC file cut after its header.
    const std::string truncated_flac = path("truncated.flac");
    {
        StderrCapture quiet;
        // The same length as good.wav, written by the library itself, so the file is sound before
        // it is cut.
        std::vector<float> tone = test_samples(8000);
        const AudioData audio = audio_from_floats(tone.data(), 8000, 16000, 1);
        ASSERT_EQ(audio_write_file(path("whole.flac").c_str(), &audio), 0);
        // The first half still has the header by which the format is recognised. The reader
        // therefore reports a damaged file and not an unknown format.
        write_prefix(path("whole.flac"), truncated_flac, test::read_bytes(path("whole.flac")).size() / 2);
    }
    const std::string slow = path("rate_1.wav");
    const std::string wide = path("channels_65535.wav");
    // The WavLM path is NULL in all these rows; only the converter's file and the options vary.
    auto load_with = [](const char* model, std::optional<TimbreLoadOptions> options) {
        return [=] { return pointer(freevc_load_with_options(model, nullptr, options ? &*options : nullptr)); };
    };
    // Like load_options: the library's defaults with one change, so a refusal can only be about
    // that change.
    auto stream_options = [](void (*change)(TimbreStreamOptions&)) {
        TimbreStreamOptions options;
        timbre_stream_options_init(&options);
        change(options);
        return options;
    };
    // An empty optional means NULL options, which the call accepts: those rows fail on something
    // else, such as the missing WavLM.
    auto open_stream = [&](FreeVCContext* context, const float* e, std::optional<TimbreStreamOptions> options) {
        return [=] {
            TimbreStream* stream = timbre_stream_open(context, e, options ? &*options : nullptr);
            // Every row fails to open: nothing to close, and no close to record over the outcome.
            EXPECT_EQ(stream, nullptr);
            return pointer(stream);
        };
    };
    // A record 4 bytes smaller than the library's own. The message shows both sizes, which the row
    // leaves open with stars.
    const TimbreStreamOptions old_record = stream_options([](TimbreStreamOptions& o) { o.struct_size -= 4; });
    // 210 lies inside 20..2000 but is 10 more than a multiple of 20, so only the step rule can
    // refuse it.
    const TimbreStreamOptions odd_block = stream_options([](TimbreStreamOptions& o) { o.block_ms = 210; });
    // One below the lowest accepted rate of 1000 Hz.
    const TimbreStreamOptions slow_input = stream_options([](TimbreStreamOptions& o) { o.sample_rate = 999; });
    const TimbreLoadOptions defaults = load_options([](TimbreLoadOptions&) {});
    const char* m = missing.c_str();
    const std::string one = path("one.manifest");
    FreeVCContext* loaded = nullptr; // released after the table: its unload would record over the load's outcome
    // The file rows pin an order as well: a missing source is reported as IO although this context
    // has no WavLM either, so files are read before the network is asked for. A reader's failure
    // is passed on with its own status and text behind "Failed to read source: " or "Failed to
    // read target: ". The rows with good input all end at "WavLM not loaded".
    std::vector<Case> cases = {
        {"freevc_load NULL", [] { return pointer(freevc_load(nullptr, nullptr, 0)); },
         "NULL | NULL path", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"freevc_load NULL with WavLM path", [&] { return pointer(freevc_load(nullptr, model_.c_str(), 1)); },
         "NULL | NULL path", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"freevc_load missing", [&] { return pointer(freevc_load(missing.c_str(), nullptr, 0)); },
         "NULL | Cannot open manifest " + missing + ": No such file or directory", TIMBRE_ERROR_IO},
        {"freevc_load directory", [&] { return pointer(freevc_load(dir_->root().c_str(), nullptr, 0)); },
         "NULL | Cannot open manifest " + dir_->root() + ": Is a directory", TIMBRE_ERROR_IO},
        {"freevc_load truncated", [&] { return pointer(freevc_load(path("truncated.manifest").c_str(), nullptr, 0)); },
         "NULL | Manifest " + path("truncated.manifest") + " is not a weights archive (no readable zip directory)",
         TIMBRE_ERROR_FORMAT},
        {"freevc_load no matching names", [&] { return pointer(freevc_load(path("good.manifest").c_str(), nullptr, 0)); },
         "NULL | Manifest " + path("good.manifest") + ": none of the network's parameters is in it",
         TIMBRE_ERROR_MODEL},
        {"freevc_unload NULL", [] { freevc_unload(nullptr); return std::string("done"); },
         "done | (earlier)", TIMBRE_OK},
        {"freevc_convert_audio NULL context", convert(nullptr, s, 8000, s, 8000, true),
         "NULL out 9 | context is NULL", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"freevc_convert_audio NULL source", convert(context_, nullptr, 8000, s, 8000, true),
         "NULL out 9 | source is NULL", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"freevc_convert_audio NULL target", convert(context_, s, 8000, nullptr, 8000, true),
         "NULL out 9 | target is NULL", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"freevc_convert_audio source count 0", convert(context_, s, 0, s, 8000, true),
         "NULL out 9 | source_count is 0 (must be positive)", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"freevc_convert_audio target count -1", convert(context_, s, 8000, s, -1, true),
         "NULL out 9 | target_count is -1 (must be positive)", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"freevc_convert_audio NULL out_count", convert(context_, s, 8000, s, 8000, false),
         "NULL out 9 | out_count is NULL", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"freevc_convert_audio NaN source", convert(context_, with_nan.data(), 8000, s, 8000, true),
         "NULL out 0 | source holds NaN at index 3 (every value must be finite)", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"freevc_convert_audio infinite target", convert(context_, s, 8000, with_infinity.data(), 8000, true),
         "NULL out 0 | target holds -infinity at index 7999 (every value must be finite)", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"freevc_convert_audio without WavLM", convert(context_, s, 8000, s, 8000, true),
         "NULL out 0 | WavLM not loaded", TIMBRE_ERROR_MODEL},
        {"freevc_speaker_embedding NULL context", embed(nullptr, s, 8000, true),
         "-1 | context is NULL", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"freevc_speaker_embedding NULL target", embed(context_, nullptr, 8000, true),
         "-1 | target is NULL", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"freevc_speaker_embedding count 0", embed(context_, s, 0, true),
         "-1 | count is 0 (must be positive)", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"freevc_speaker_embedding NULL out", embed(context_, s, 8000, false),
         "-1 | out is NULL", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"freevc_speaker_embedding of 10 samples", embed(context_, s, 10, true), "0 norm 1 | (earlier)", TIMBRE_OK},
        {"freevc_speaker_embedding NaN target", embed(context_, with_nan.data(), 8000, true),
         "-1 | target holds NaN at index 3 (every value must be finite)", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"freevc_speaker_embedding infinite target", embed(context_, with_infinity.data(), 8000, true),
         "-1 | target holds -infinity at index 7999 (every value must be finite)", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"freevc_speaker_embedding target scaled by 1e30", embed(context_, scaled.data(), 8000, true),
         "-1 | The speaker embedding's values are not finite: *", TIMBRE_ERROR_MODEL},
        {"freevc_speaker_embedding of 8000 samples", embed(context_, s, 8000, true), "0 norm 1 | (earlier)", TIMBRE_OK},
        {"freevc_voice_embedding NULL context", voice(nullptr, {s}, {8000}, 1), "-1 norm 3000 | context is NULL",
         TIMBRE_ERROR_INVALID_ARGUMENT},
        {"freevc_voice_embedding NULL targets", voice(context_, {}, {8000}, 1), "-1 norm 3000 | targets is NULL",
         TIMBRE_ERROR_INVALID_ARGUMENT},
        {"freevc_voice_embedding NULL counts", voice(context_, {s}, {}, 1), "-1 norm 3000 | counts is NULL",
         TIMBRE_ERROR_INVALID_ARGUMENT},
        {"freevc_voice_embedding no recordings", voice(context_, {s}, {8000}, 0),
         "-1 norm 3000 | recordings is 0 (must be positive)", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"freevc_voice_embedding NULL second target", voice(context_, {s, nullptr}, {8000, 8000}, 2),
         "-1 norm 3000 | targets[1] is NULL", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"freevc_voice_embedding second count -1", voice(context_, {s, s}, {8000, -1}, 2),
         "-1 norm 3000 | counts[1] is -1 (must be positive)", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"freevc_voice_embedding NaN in the second", voice(context_, {s, with_nan.data()}, {8000, 8000}, 2),
         "-1 norm 3000 | recording 1 holds NaN at index 3 (every value must be finite)", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"freevc_voice_embedding second target scaled by 1e30", voice(context_, {s, scaled.data()}, {8000, 8000}, 2),
         "-1 norm 3000 | Voice embedding, recording 1: The speaker embedding's values are not finite: *",
         TIMBRE_ERROR_MODEL},
        {"freevc_voice_embedding of one and a short one", voice(context_, {s, s}, {8000, 10}, 2),
         "0 norm 1000 | (earlier)", TIMBRE_OK},
        {"freevc_convert_with_embedding NULL context", with_embedding(nullptr, s, 8000, embedding, true),
         "NULL out 9 | context is NULL", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"freevc_convert_with_embedding NULL source", with_embedding(context_, nullptr, 8000, embedding, true),
         "NULL out 9 | source is NULL", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"freevc_convert_with_embedding count -5", with_embedding(context_, s, -5, embedding, true),
         "NULL out 9 | count is -5 (must be positive)", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"freevc_convert_with_embedding NULL embedding", with_embedding(context_, s, 8000, nullptr, true),
         "NULL out 9 | embedding is NULL", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"freevc_convert_with_embedding NULL out_count", with_embedding(context_, s, 8000, embedding, false),
         "NULL out 9 | out_count is NULL", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"freevc_convert_with_embedding NaN source", with_embedding(context_, with_nan.data(), 8000, embedding, true),
         "NULL out 0 | source holds NaN at index 3 (every value must be finite)", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"freevc_convert_with_embedding NaN embedding", with_embedding(context_, s, 8000, nan_embedding, true),
         "NULL out 0 | embedding holds NaN at index 255 (every value must be finite)", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"freevc_convert_with_embedding without WavLM", with_embedding(context_, s, 8000, embedding, true),
         "NULL out 0 | WavLM not loaded", TIMBRE_ERROR_MODEL},
        {"freevc_convert NULL context", convert_files(nullptr, good.c_str(), good.c_str(), out.c_str()),
         "-1 | context is NULL", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"freevc_convert NULL source", convert_files(context_, nullptr, good.c_str(), out.c_str()),
         "-1 | source_path is NULL", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"freevc_convert NULL target", convert_files(context_, good.c_str(), nullptr, out.c_str()),
         "-1 | target_path is NULL", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"freevc_convert missing source", convert_files(context_, missing.c_str(), good.c_str(), out.c_str()),
         "-1 | Failed to read source: Cannot open " + missing + ": No such file or directory", TIMBRE_ERROR_IO},
        {"freevc_convert missing target", convert_files(context_, good.c_str(), missing.c_str(), out.c_str()),
         "-1 | Failed to read target: Cannot open " + missing + ": No such file or directory", TIMBRE_ERROR_IO},
        {"freevc_convert text source", convert_files(context_, text.c_str(), good.c_str(), out.c_str()),
         "-1 | Failed to read source: Not an audio file of a format this build reads: " + text, TIMBRE_ERROR_FORMAT},
        {"freevc_convert truncated target", convert_files(context_, good.c_str(), truncated_flac.c_str(), out.c_str()),
         "-1 | Failed to read target: Damaged audio file " + truncated_flac + ": *", TIMBRE_ERROR_FORMAT},
        {"freevc_convert target of 1 Hz", convert_files(context_, good.c_str(), slow.c_str(), out.c_str()),
         "-1 | Failed to read target: Unsupported sample rate in the header of " + slow +
             ": 1 Hz (expected 1000 to 768000 Hz)",
         TIMBRE_ERROR_UNSUPPORTED},
        {"freevc_convert source of 65535 channels", convert_files(context_, wide.c_str(), good.c_str(), out.c_str()),
         "-1 | Failed to read source: Unsupported channel count in the header of " + wide + ": 65535 (expected 1 to 64)",
         TIMBRE_ERROR_UNSUPPORTED},
        {"freevc_convert without WavLM", convert_files(context_, good.c_str(), good.c_str(), out.c_str()),
         "-1 | WavLM not loaded", TIMBRE_ERROR_MODEL},
        {"freevc_convert NULL output", convert_files(context_, good.c_str(), good.c_str(), nullptr),
         "-1 | output_path is NULL", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"freevc_convert_files NULL context", with_flags(nullptr, good.c_str(), good.c_str(), out.c_str(), 1),
         "-1 | context is NULL", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"freevc_convert_files NULL source", with_flags(context_, nullptr, good.c_str(), out.c_str(), 1),
         "-1 | source_path is NULL", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"freevc_convert_files NULL target", with_flags(context_, good.c_str(), nullptr, out.c_str(), 1),
         "-1 | target_path is NULL", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"freevc_convert_files NULL output", with_flags(context_, good.c_str(), good.c_str(), nullptr, 1),
         "-1 | output_path is NULL", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"freevc_convert_files unknown flag", with_flags(context_, missing.c_str(), good.c_str(), out.c_str(), 4),
         "-1 | flags 0x4 has bits of no meaning (known: 0x1)", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"freevc_convert_files missing source", with_flags(context_, missing.c_str(), good.c_str(), out.c_str(), 1),
         "-1 | Failed to read source: Cannot open " + missing + ": No such file or directory", TIMBRE_ERROR_IO},
        {"freevc_convert_files text target", with_flags(context_, good.c_str(), text.c_str(), out.c_str(), 1),
         "-1 | Failed to read target: Not an audio file of a format this build reads: " + text, TIMBRE_ERROR_FORMAT},
        {"freevc_convert_files band-limited without WavLM",
         with_flags(context_, good.c_str(), good.c_str(), out.c_str(), TIMBRE_CONVERT_BAND_LIMITED),
         "-1 | WavLM not loaded", TIMBRE_ERROR_MODEL},
        {"freevc_convert_files linear without WavLM", with_flags(context_, good.c_str(), good.c_str(), out.c_str(), 0),
         "-1 | WavLM not loaded", TIMBRE_ERROR_MODEL},
        {"timbre_stream_options_init NULL", [] { timbre_stream_options_init(nullptr); return std::string("done"); },
         "done | (earlier)", TIMBRE_OK},
        {"timbre_stream_open NULL context", open_stream(nullptr, embedding, std::nullopt),
         "NULL | context is NULL", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"timbre_stream_open NULL embedding", open_stream(context_, nullptr, std::nullopt),
         "NULL | embedding is NULL", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"timbre_stream_open NaN embedding", open_stream(context_, nan_embedding, std::nullopt),
         "NULL | embedding holds NaN at index 255 (every value must be finite)", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"timbre_stream_open record of another size", open_stream(context_, embedding, old_record),
         "NULL | TimbreStreamOptions.struct_size is *, this library knows * (fill the record with "
         "timbre_stream_options_init)",
         TIMBRE_ERROR_INVALID_ARGUMENT},
        {"timbre_stream_open block of 210 ms", open_stream(context_, embedding, odd_block),
         "NULL | TimbreStreamOptions.block_ms is 210 ms: expected a multiple of 20 in 20..2000",
         TIMBRE_ERROR_INVALID_ARGUMENT},
        {"timbre_stream_open input at 999 Hz", open_stream(context_, embedding, slow_input), "NULL | *999 Hz*",
         TIMBRE_ERROR_INVALID_ARGUMENT},
        {"timbre_stream_open without WavLM", open_stream(context_, embedding, std::nullopt),
         "NULL | WavLM not loaded", TIMBRE_ERROR_MODEL},
        {"timbre_stream_push NULL stream",
         [&] {
             // A refused stream must not write the count, so 7 has to come back.
             int32_t count = 7;
             float* result = timbre_stream_push(nullptr, s, 1, &count);
             return pointer(result) + " out " + std::to_string(count);
         },
         "NULL out 7 | stream is NULL", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"timbre_stream_flush NULL stream",
         [] {
             // Flushing follows the same rule as pushing: NULL is returned and the count stays at
             // 7.
             int32_t count = 7;
             float* result = timbre_stream_flush(nullptr, &count);
             return pointer(result) + " out " + std::to_string(count);
         },
         "NULL out 7 | stream is NULL", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"timbre_stream_latency_ms NULL", [] { return std::to_string(timbre_stream_latency_ms(nullptr)); },
         "-1 | stream is NULL", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"timbre_stream_close NULL", [] { timbre_stream_close(nullptr); return std::string("done"); },
         "done | (earlier)", TIMBRE_OK},
        {"freevc_load_with_options NULL path, NULL options", load_with(nullptr, std::nullopt),
         "NULL | NULL path", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"freevc_load_with_options NULL path, the defaults", load_with(nullptr, defaults),
         "NULL | NULL path", TIMBRE_ERROR_INVALID_ARGUMENT},
        {"freevc_load_with_options missing, NULL options", load_with(m, std::nullopt),
         "NULL | Cannot open manifest " + missing + ": No such file or directory", TIMBRE_ERROR_IO},
        {"freevc_load_with_options missing, the defaults", load_with(m, defaults),
         "NULL | Cannot open manifest " + missing + ": No such file or directory", TIMBRE_ERROR_IO},
        // Strict by default: one tensor of the network's is not a model.
        {"freevc_load_with_options one tensor, NULL options", load_with(one.c_str(), std::nullopt),
         "NULL | Manifest " + one + " is incomplete: it fills 1 of the network's * parameters; not filled: *",
         TIMBRE_ERROR_MODEL},
        {"freevc_load_with_options one tensor, not strict",
         [&] {
             // The same file that the strict row above refuses. With strict set to 0 a single
             // matching tensor is enough for a context.
             const TimbreLoadOptions lenient = load_options([](TimbreLoadOptions& o) { o.strict = 0; });
             // Stored outside the row, so that the context can be released once the table is
             // finished.
             loaded = freevc_load_with_options(one.c_str(), nullptr, &lenient);
             return pointer(loaded);
         },
         "non-NULL | (earlier)", TIMBRE_OK},
        {"freevc_get_last_error leaves the outcome", [] { return text_or_none(freevc_get_last_error()); },
         "(earlier) | (earlier)", kEarlierStatus},
    };
    // Refused before the file is looked for: the text is the options', not the missing file's.
    for (const BadOptions& bad : bad_load_options()) {
        // The same list as for WavLM, so both loaders have to refuse each record with the same
        // words. The path is missing in every row.
        cases.push_back({"freevc_load_with_options missing, " + bad.what, load_with(m, bad.options),
                         "NULL | " + bad.text, TIMBRE_ERROR_INVALID_ARGUMENT});
    }
    run_table(freevc_unit(), cases);
    StderrCapture quiet;
    freevc_unload(loaded);
    // Every conversion in the table was meant to fail, so none may have created the output file,
    // not even an empty one.
    EXPECT_FALSE(std::filesystem::exists(out));
}

} // namespace
} // namespace timbre::reliability
