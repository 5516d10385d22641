// Damaged TorchScript files are refused before the framework's loader sees
// them (it crashes on some); sound archives still reach it and load.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "script_models.h"
#include "support/test_support.h"
#include "timbre.h"
#include "torchscript/archive_check.h"

namespace {

using timbre::test::StderrCapture;
using timbre::test::TempDir;

using Bytes = std::vector<uint8_t>;

constexpr size_t kLocalHeaderBytes = 30;
constexpr size_t kCentralHeaderBytes = 46;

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

void put_u32(Bytes& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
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
    std::string reason; // the start of the refusal's reason
};

std::vector<DamagedCase> damaged_files(const TempDir& dir) {
    // Saved from C++, every record stored; its top folder is "net".
    const std::string saved = timbre::test::save_module(timbre::test::linear_module(), dir, "net.pt");
    // Saved from Python, its code record deflated.
    const std::string python = timbre::test::fixture_path("torchscript/linear3x2.pt");
    const std::string code = "linear3x2/code/__torch__/torch/nn/modules/linear.py";
    return {
        {"stored pickle with a changed byte",
         changed_copy(dir, saved, "pickle.pt", [](Bytes& b) { b[record_data(b, "net/data.pkl") + 2] ^= 0x01; }),
         "record net/data.pkl is damaged (checksum mismatch)"},
        {"deflated code with a changed byte",
         changed_copy(dir, python, "code.pt", [&](Bytes& b) { b[record_data(b, code) + 20] ^= 0x10; }),
         ""},
        {"record size beyond the file",
         changed_copy(dir, saved, "size.pt",
                      [](Bytes& b) {
                          const size_t entry = find_text(b, "net/data.pkl", 1) - kCentralHeaderBytes;
                          put_u32(b, entry + 20, 0x7fffffff);
                          put_u32(b, entry + 24, 0x7fffffff);
                      }),
         "record net/data.pkl runs past the end of the file"},
        {"stored record whose sizes disagree",
         changed_copy(dir, saved, "disagree.pt",
                      [](Bytes& b) {
                          const size_t entry = find_text(b, "net/data.pkl", 1) - kCentralHeaderBytes;
                          put_u32(b, entry + 24, 0x40000000);
                      }),
         "record net/data.pkl states an impossible size"},
        {"directory offset beyond the file",
         changed_copy(dir, saved, "directory.pt",
                      [](Bytes& b) {
                          // The zip64 end record follows the last directory entry.
                          const size_t end64 = find_text(b, std::string("PK\x06\x06", 4), 0);
                          put_u32(b, end64 + 48, 0x7ffffff0);
                      }),
         "central directory lies outside the file"},
        {"no constants record",
         changed_copy(dir, saved, "constants.pt",
                      [](Bytes& b) {
                          const size_t entry = find_text(b, "net/constants.pkl", 1);
                          b[entry + 4] = 'C';
                      }),
         "archive holds no net/constants.pkl"},
        {"flatbuffer model", timbre::test::fixture_path("torchscript/linear3x2_flatbuffer.ptl"),
         "flatbuffer model files are not supported"},
        // Found by fuzzing; each crashed or exhausted the framework's loader.
        {"fuzz: damaged code record", timbre::test::fixture_path("torchscript/regression_damaged_code.pt"),
         "record linear3x2/code/__torch__/torch/nn/modules/linear.py is damaged (checksum mismatch)"},
        {"fuzz: pickle stating a huge read",
         timbre::test::fixture_path("torchscript/regression_huge_pickle_read.pt"),
         "record linear3x2/data.pkl is damaged (checksum mismatch)"},
        {"fuzz: damaged flatbuffer", timbre::test::fixture_path("torchscript/regression_damaged_flatbuffer.ptl"),
         "flatbuffer model files are not supported"},
    };
}

TEST(DamagedArchive, IsRefusedBeforeTheLoader) {
    TempDir dir;
    for (const DamagedCase& c : damaged_files(dir)) {
        SCOPED_TRACE(c.what);
        const std::string problem = timbre::torchscript_archive_problem(c.path);
        EXPECT_EQ(problem.rfind(c.reason, 0), 0u) << problem;
        {
            StderrCapture capture;
            EXPECT_EQ(torch_is_torchscript(c.path.c_str()), 0);
            EXPECT_EQ(torch_get_last_error(), nullptr);
            EXPECT_EQ(capture.text(), "");
        }
        StderrCapture capture;
        EXPECT_EQ(torch_load_model(c.path.c_str(), 0), nullptr);
        const char* text = torch_get_last_error();
        ASSERT_NE(text, nullptr);
        const std::string expected = "Failed to load model '" + c.path + "': " + c.reason;
        EXPECT_EQ(std::string(text).rfind(expected, 0), 0u) << text;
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
        EXPECT_EQ(timbre::torchscript_archive_problem(path), "");
        StderrCapture quiet;
        EXPECT_EQ(torch_is_torchscript(path.c_str()), 1);
        TorchModel* model = torch_load_model(path.c_str(), 0);
        EXPECT_NE(model, nullptr);
        torch_unload_model(model);
    }
}

} // namespace
