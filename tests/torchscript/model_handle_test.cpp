/*
 * Covers the life of a model handle: asking whether a file is TorchScript, loading it on the CPU
 * or on CUDA, and unloading it. The tests save small modules or take a fixture, call the C
 * functions, and look inside TorchModel for the device, the path and the evaluation mode. The same
 * bad files go to both entry points: torch_is_torchscript answers zero without a text or a log
 * line, while torch_load_model fails with both. Many tests first leave an error text behind, to
 * see whether the next call clears or keeps it.
 */
#include <cstring>
#include <string>
#include <vector>

#include <torch/cuda.h>

#include "script_models.h"
#include "support/test_support.h"
#include "timbre.h"
#include "torchscript/torch_model.h"

namespace {

using timbre::test::StderrCapture;
using timbre::test::TempDir;

// An archive of plain weights (no TorchScript code), as a checkpoint is saved.
std::string save_plain_weights(const TempDir& dir) {
    // The result is a well-formed archive that holds only data, so it gets further than a text
    // file does: the loader refuses it for lacking archive/constants.pkl, not for being
    // unreadable.
    const std::string path = dir.path("weights.pt");
    const std::vector<char> bytes = torch::pickle_save(torch::ones({2, 2}));
    timbre::test::write_bytes(path, std::vector<uint8_t>(bytes.begin(), bytes.end()));
    return path;
}

std::string error_text() {
    const char* text = torch_get_last_error();
    return text == nullptr ? "<none>" : text;
}

// Leaves a failure behind, so that a later call has something to clear.
void fail_once() {
    // A failed ASSERT returns from this helper only, so the calling test goes on after it. The
    // capture keeps the expected error line out of the output, and out of what the caller captures
    // later.
    StderrCapture quiet;
    ASSERT_EQ(torch_load_model("/nonexistent/model.pt", 0), nullptr);
    ASSERT_NE(torch_get_last_error(), nullptr);
}

TEST(IsTorchscript, AcceptsWhatTheLoaderAccepts) {
    TempDir dir;
    const std::string model = timbre::test::save_forward(dir, "identity.pt", "x");
    const std::string python_model = timbre::test::fixture_path("torchscript/linear3x2.pt");
    // Without an earlier failure the null text checked below would prove nothing, as it could have
    // been null all along.
    fail_once();
    EXPECT_EQ(torch_is_torchscript(model.c_str()), 1);
    EXPECT_EQ(torch_get_last_error(), nullptr);
    EXPECT_EQ(timbre_last_status(), TIMBRE_OK);
    EXPECT_EQ(torch_is_torchscript(python_model.c_str()), 1);
}

TEST(LoadModel, ModelSavedInTrainingModeIsLoadedForEvaluation) {
    const std::string path = timbre::test::fixture_path("torchscript/linear3x2.pt");
    // Makes sure that the fixture really is in training mode when loaded directly; otherwise the
    // check on the handle would hold even if the loader changed nothing.
    ASSERT_TRUE(torch::jit::load(path).is_training());
    StderrCapture quiet;
    TorchModel* model = torch_load_model(path.c_str(), 0);
    ASSERT_NE(model, nullptr);
    EXPECT_FALSE(model->module.is_training());
    torch_unload_model(model);
}

TEST(IsTorchscript, RefusedFilesGiveZeroQuietly) {
    TempDir dir;
    const std::string weights = save_plain_weights(dir);
    const std::string text_file = dir.path("notes.txt");
    timbre::test::write_text(text_file, "not a model\n");
    const std::string missing = dir.path("missing.pt");
    // Even a null path is answered with zero here, whereas torch_load_model treats it as an
    // invalid argument.
    const std::vector<const char*> paths = {nullptr, weights.c_str(), text_file.c_str(), missing.c_str(),
                                            dir.root().c_str()};
    for (const char* path : paths) {
        SCOPED_TRACE(path == nullptr ? "NULL" : path);
        // Repeated for every path, because the previous round has already cleared the text. It
        // also has to come before the capture, which must see only the call under test.
        fail_once();
        StderrCapture capture;
        EXPECT_EQ(torch_is_torchscript(path), 0);
        // An answer, not a failure.
        EXPECT_EQ(timbre_last_status(), TIMBRE_OK);
        EXPECT_EQ(torch_get_last_error(), nullptr);
        EXPECT_EQ(timbre_last_error(), nullptr);
        EXPECT_EQ(capture.text(), "");
    }
}

TEST(LoadModel, LoadsOnTheCpuInEvaluationMode) {
    TempDir dir;
    torch::jit::Module module = timbre::test::script_module("def forward(self, x):\n    return x\n");
    // Starting from true means the check for evaluation mode further down passes only if the
    // loader has switched it.
    module.register_attribute("training", c10::BoolType::get(), true); // as modules scripted in Python have
    const std::string path = timbre::test::save_module(module, dir, "identity.pt");
    fail_once();
    StderrCapture capture;
    TorchModel* model = torch_load_model(path.c_str(), 0);
    const std::string log = capture.text();
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(torch_get_last_error(), nullptr);
    EXPECT_EQ(timbre_last_status(), TIMBRE_OK);
    EXPECT_EQ(log, "[torch_wrapper] Loaded model: " + path + " (device=cpu)\n");
    EXPECT_TRUE(model->device.is_cpu());
    // An index of -1 means that no particular device number is set.
    EXPECT_EQ(model->device.index(), -1);
    EXPECT_EQ(model->path, path);
    EXPECT_FALSE(model->module.is_training());
    StderrCapture unload;
    torch_unload_model(model);
    EXPECT_EQ(unload.text(), "[torch_wrapper] Unloaded model: " + path + "\n");
}

TEST(LoadModel, CudaRequestFollowsAvailability) {
    TempDir dir;
    const std::string path = timbre::test::save_forward(dir, "identity.pt", "x");
    StderrCapture capture;
    // Asking for CUDA is a wish, not a demand: without it the load still succeeds on the CPU and
    // leaves no error text. Only the log tells of it, with the warning ahead of the usual line.
    // Which branch runs depends on the machine.
    TorchModel* model = torch_load_model(path.c_str(), 1);
    const std::string log = capture.text();
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(torch_get_last_error(), nullptr);
    if (torch::cuda::is_available()) {
        EXPECT_TRUE(model->device.is_cuda());
        EXPECT_EQ(log, "[torch_wrapper] Loaded model: " + path + " (device=cuda)\n");
    } else {
        EXPECT_TRUE(model->device.is_cpu());
        EXPECT_EQ(log,
                  "[torch_wrapper] WARN: CUDA requested but not available, using CPU\n"
                  "[torch_wrapper] Loaded model: " +
                      path + " (device=cpu)\n");
    }
    StderrCapture quiet;
    torch_unload_model(model);
}

TEST(LoadModel, FailuresSetTextAndLine) {
    TempDir dir;
    const std::string weights = save_plain_weights(dir);
    const std::string text_file = dir.path("notes.txt");
    timbre::test::write_text(text_file, "not a model\n");
    const std::string missing = dir.path("missing.pt");
    struct Case {
        const char* path;
        TimbreStatus status;
        std::string expected; // whole text, or its beginning when `prefix_only`
        bool prefix_only;
    };
    // The status says where the load stopped: IO when the file cannot be opened or is a folder,
    // FORMAT when it opens but its content is not a model. Apart from the null path, each text
    // begins with the path.
    const std::vector<Case> cases = {
        {nullptr, TIMBRE_ERROR_INVALID_ARGUMENT, "model_path is NULL", false},
        {missing.c_str(), TIMBRE_ERROR_IO, missing + ": cannot open: No such file or directory", false},
        {weights.c_str(), TIMBRE_ERROR_FORMAT, weights + ": not a TorchScript archive: it holds no archive/constants.pkl",
         false},
        {text_file.c_str(), TIMBRE_ERROR_FORMAT, text_file + ": not a TorchScript model: ", true},
        {dir.root().c_str(), TIMBRE_ERROR_IO, dir.root() + ": is a folder, not a file", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        StderrCapture capture;
        EXPECT_EQ(torch_load_model(c.path, 0), nullptr);
        const std::string text = error_text();
        const std::string log = capture.text();
        EXPECT_EQ(timbre_last_status(), c.status);
        if (c.prefix_only) {
            EXPECT_EQ(text.rfind(c.expected, 0), 0u) << text;
            // The prefix ends in a colon and a space, so a text of just that length would give no
            // reason.
            EXPECT_GT(text.size(), c.expected.size()) << "the framework's reason is missing";
            // The framework's own C++ call trace stays out of the text.
            EXPECT_EQ(text.find("Exception raised from"), std::string::npos) << text;
        } else {
            EXPECT_EQ(text, c.expected);
        }
        EXPECT_EQ(log, "[torch_wrapper] ERROR: " + text + "\n");
    }
}

TEST(LoadModel, LongMissingPathIsCutTo2047Characters) {
    // The prefix "/nonexistent/" has 13 characters, so the whole path comes to exactly 3000.
    const std::string path = "/nonexistent/" + std::string(3000 - 13, 'p');
    ASSERT_EQ(path.size(), 3000u);
    StderrCapture capture;
    EXPECT_EQ(torch_load_model(path.c_str(), 0), nullptr);
    EXPECT_EQ(timbre_last_status(), TIMBRE_ERROR_IO);
    // The path alone is longer than the limit, so the cut falls inside it and the reason is lost:
    // what remains is the 13 characters of the prefix and 2034 times "p". Only the status still
    // tells that the file could not be opened.
    const std::string expected = (path + ": cannot open: File name too long").substr(0, 2047);
    EXPECT_EQ(error_text(), expected);
    EXPECT_EQ(capture.text(), "[torch_wrapper] ERROR: " + expected + "\n");
}

TEST(UnloadModel, NullWritesNothingAndTextsSurvive) {
    fail_once();
    const std::string before = error_text();
    StderrCapture capture;
    torch_unload_model(nullptr);
    EXPECT_EQ(capture.text(), "");
    EXPECT_EQ(error_text(), before);
    // Status and text part ways here: unloading null counts as a success and resets the status,
    // but the older text stays.
    EXPECT_EQ(timbre_last_status(), TIMBRE_OK);

    TempDir dir;
    const std::string path = timbre::test::save_forward(dir, "identity.pt", "x");
    TorchModel* model = nullptr;
    {
        StderrCapture quiet;
        model = torch_load_model(path.c_str(), 0);
    }
    ASSERT_NE(model, nullptr);
    // This has to come after the load, because a successful load clears the text and nothing would
    // be left for the unload to keep.
    fail_once();
    const std::string failure = error_text();
    StderrCapture quiet;
    torch_unload_model(model);
    EXPECT_EQ(error_text(), failure);
}

} // namespace
