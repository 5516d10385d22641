// Damaged TorchScript files are refused before the framework's loader sees
// them (it crashes on some); sound archives still reach it and load.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "base/status.h"
#include "script_models.h"
#include "support/test_support.h"
#include "timbre.h"
#include "torchscript/archive_check.h"

namespace {

using timbre::test::StderrCapture;
using timbre::test::TempDir;

using Bytes = std::vector<uint8_t>;

constexpr size_t kLocalHeaderBytes = 30;

// Position of the `occurrence`-th (0-based) copy of `text` in `bytes`: a
// record's name appears first in its local header, then in the directory.
size_t find_text(const Bytes& bytes, const std::string& text, int occurrence) {
    auto at = bytes.begin();
    for (int i = 0;; ++i) {
        at = std::search(at, bytes.end(), text.begin(), text.end());
        if (at == bytes.end() || i == occurrence) {
            break;
        }
        ++at;
    }
    if (at == bytes.end()) {
        ADD_FAILURE() << "no " << text;
        return 0;
    }
    return static_cast<size_t>(at - bytes.begin());
}

// First byte of the data of the record named `name`.
size_t record_data(const Bytes& bytes, const std::string& name) {
    const size_t header = find_text(bytes, name, 0) - kLocalHeaderBytes;
    const size_t extra = bytes[header + 28] | (bytes[header + 29] << 8);
    return header + kLocalHeaderBytes + name.size() + extra;
}

// Changes the character at `at` of a record's name, in its local header and
// in the directory.
void rename_record(Bytes& bytes, const std::string& name, size_t at, char replacement) {
    for (int occurrence = 1; occurrence >= 0; --occurrence) {
        bytes[find_text(bytes, name, occurrence) + at] = replacement;
    }
}

// A file made from `source` with one change to its bytes.
std::string changed_copy(const TempDir& dir, const std::string& source, const std::string& name,
                         const std::function<void(Bytes&)>& change) {
    Bytes bytes = timbre::test::read_bytes(source);
    change(bytes);
    const std::string path = dir.path(name);
    timbre::test::write_bytes(path, bytes);
    return path;
}

struct DamagedCase {
    const char* what;
    std::string path;
    TimbreStatus status;
    std::string reason; // the start of the refusal's text after "<path>: "
};

// Damage to the zip structure itself is the zip reader's table (tests/zip);
// these are damaged records as the runner sees them, its own refusals, and
// archives that once crashed or exhausted the framework's loader.
std::vector<DamagedCase> damaged_files(const TempDir& dir) {
    // Saved from C++, every record stored; its top folder is "net".
    const std::string saved = timbre::test::save_module(timbre::test::linear_module(), dir, "net.pt");
    // Saved from Python, its code record deflated.
    const std::string python = timbre::test::fixture_path("torchscript/linear3x2.pt");
    const std::string code = "linear3x2/code/__torch__/torch/nn/modules/linear.py";
    return {
        {"stored pickle with a changed byte",
         changed_copy(dir, saved, "stored.pt", [](Bytes& b) { b[record_data(b, "net/data.pkl") + 2] ^= 0x01; }),
         TIMBRE_ERROR_FORMAT, "malformed zip archive: entry net/data.pkl is damaged: its data has checksum"},
        // Inflated under the reader's limit, the damage shows before the checksum.
        {"deflated code with a changed byte",
         changed_copy(dir, python, "code.pt", [&](Bytes& b) { b[record_data(b, code) + 20] ^= 0x10; }),
         TIMBRE_ERROR_FORMAT, "malformed zip archive: entry " + code + " is damaged: its deflated data does not inflate"},
        {"no constants record",
         changed_copy(dir, saved, "constants.pt",
                      [](Bytes& b) { rename_record(b, "net/constants.pkl", 4, 'C'); }),
         TIMBRE_ERROR_FORMAT, "not a TorchScript archive: it holds no net/constants.pkl"},
        {"no pickle record",
         changed_copy(dir, saved, "pickle.pt",
                      [](Bytes& b) { rename_record(b, "net/data.pkl", 3, '_'); }),
         TIMBRE_ERROR_FORMAT, "not a TorchScript archive: it holds no net/data.pkl"},
        {"flatbuffer model", timbre::test::fixture_path("torchscript/linear3x2_flatbuffer.ptl"),
         TIMBRE_ERROR_UNSUPPORTED, "flatbuffer model files are not supported"},
        {"fuzz: damaged code record", timbre::test::fixture_path("torchscript/regression_damaged_code.pt"),
         TIMBRE_ERROR_FORMAT, "malformed zip archive: entry " + code + " is damaged: its data has checksum"},
        // Besides its damaged pickle, an entry's offset names another's local header.
        {"fuzz: pickle stating a huge read",
         timbre::test::fixture_path("torchscript/regression_huge_pickle_read.pt"), TIMBRE_ERROR_FORMAT,
         "malformed zip archive: entry linear3x2/constants.pkl has a local header at byte 1433 for another name"},
        {"fuzz: damaged flatbuffer", timbre::test::fixture_path("torchscript/regression_damaged_flatbuffer.ptl"),
         TIMBRE_ERROR_UNSUPPORTED, "flatbuffer model files are not supported"},
    };
}

TEST(DamagedArchive, IsRefusedBeforeTheLoader) {
    TempDir dir;
    for (const DamagedCase& c : damaged_files(dir)) {
        SCOPED_TRACE(c.what);
        const std::string expected = c.path + ": " + c.reason;
        try {
            timbre::check_torchscript_archive(c.path);
            ADD_FAILURE() << "passed the check";
        } catch (const timbre::Error& e) {
            EXPECT_EQ(e.status(), c.status);
            EXPECT_EQ(std::string(e.what()).rfind(expected, 0), 0u) << e.what();
        }
        {
            StderrCapture capture;
            EXPECT_EQ(torch_is_torchscript(c.path.c_str()), 0);
            EXPECT_EQ(timbre_last_status(), TIMBRE_OK);
            EXPECT_EQ(torch_get_last_error(), nullptr);
            EXPECT_EQ(capture.text(), "");
        }
        StderrCapture capture;
        EXPECT_EQ(torch_load_model(c.path.c_str(), 0), nullptr);
        EXPECT_EQ(timbre_last_status(), c.status);
        const char* text = torch_get_last_error();
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::string(text).rfind(expected, 0), 0u) << text;
        EXPECT_STREQ(timbre_last_error(), text);
        EXPECT_EQ(capture.text(), "[torch_wrapper] ERROR: " + std::string(text) + "\n");
    }
}

TEST(DamagedArchive, SoundArchivesPassTheCheckAndLoad) {
    TempDir dir;
    const std::vector<std::string> paths = {
        timbre::test::fixture_path("torchscript/linear3x2.pt"),
        timbre::test::save_module(timbre::test::linear_module(), dir, "net.pt"),
        timbre::test::save_forward(dir, "double.pt", "x * 2.0"),
    };
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        EXPECT_TRUE(timbre::check_torchscript_archive(path));
        StderrCapture quiet;
        EXPECT_EQ(torch_is_torchscript(path.c_str()), 1);
        EXPECT_EQ(timbre_last_status(), TIMBRE_OK);
        TorchModel* model = torch_load_model(path.c_str(), 0);
        EXPECT_NE(model, nullptr);
        torch_unload_model(model);
    }
}

} // namespace
