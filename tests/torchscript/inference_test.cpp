/*
 * Runs small TorchScript models through torch_inference and checks the returned block, its length,
 * the status, the error text and the log line. A test writes a model to a temporary folder or
 * takes a fixture, loads it with its log line captured, runs it, and unloads it afterwards. Output
 * blocks belong to the caller and go back through torch_free. A null result means failure, and the
 * tests tell two kinds apart: a refused argument leaves the caller's length as it was, while a run
 * that fails later sets it to zero.
 */
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "script_models.h"
#include "support/test_support.h"
#include "timbre.h"

namespace {

using timbre::test::StderrCapture;
using timbre::test::TempDir;

std::string error_text() {
    const char* text = torch_get_last_error();
    return text == nullptr ? "<none>" : text;
}

// Loads a saved model without its log line.
TorchModel* load_quietly(const std::string& path) {
    StderrCapture quiet;
    return torch_load_model(path.c_str(), 0);
}

// Unloading logs a line of its own, which is captured here for the same reason as the loading
// line.
void unload_quietly(TorchModel* model) {
    StderrCapture quiet;
    torch_unload_model(model);
}

// A module with forward(self, x) returning `expression`, loaded.
class ForwardModel {
public:
    // A failed load leaves a null handle instead of throwing, so each test asserts on get() before
    // it uses the model.
    explicit ForwardModel(const std::string& expression)
        : model_(load_quietly(timbre::test::save_forward(dir_, "model.pt", expression))) {}
    explicit ForwardModel(const torch::jit::Module& module)
        : model_(load_quietly(timbre::test::save_module(module, dir_, "model.pt"))) {}
    ~ForwardModel() { unload_quietly(model_); }
    TorchModel* get() const { return model_; }

private:
    // Must stay declared before model_: members are built in declaration order, and the
    // initializer of model_ already writes model.pt into this folder. On destruction the model is
    // unloaded first, in the destructor's body, and the folder object goes after it.
    TempDir dir_;
    TorchModel* model_;
};

// Copies the result into a vector and frees the block at once, so callers own nothing. It throws
// on failure because the ASSERT macros cannot be used in a function that returns a value; the test
// framework reports the exception as a failed test. out_length must not be null, as it is read
// here.
std::vector<float> run(TorchModel* model, const std::vector<float>& input, int32_t* out_length) {
    float* output = torch_inference(model, input.data(), static_cast<int32_t>(input.size()), out_length);
    if (output == nullptr) {
        throw std::runtime_error("inference failed: " + error_text());
    }
    std::vector<float> values(output, output + *out_length);
    torch_free(output);
    return values;
}

TEST(Inference, IdentityReturnsTheInput) {
    ForwardModel model("x");
    ASSERT_NE(model.get(), nullptr);
    const std::vector<float> input = {0.25f, -1.5f, 3.0f, 1e-3f};
    int32_t length = -1;
    EXPECT_EQ(run(model.get(), input, &length), input);
    EXPECT_EQ(length, 4);
    EXPECT_EQ(torch_get_last_error(), nullptr);
}

TEST(Inference, OutputsAreFlattenedInRowMajorOrder) {
    struct Case {
        const char* expression;
        std::vector<float> expected;
    };
    // The transposed case shows why memory order is not enough. Rows [1,2,3] and [4,5,6] become
    // [1,4], [2,5], [3,6], which reads 1 4 2 5 3 6, while the storage under the view still holds 1
    // to 6 in order. The strided case takes column 1 of [1,2], [3,4], [5,6], so it must step over
    // every other element to give 2, 4, 6.
    const std::vector<float> input = {1, 2, 3, 4, 5, 6};
    const std::vector<Case> cases = {
        {"(x * 2.0, x + 100.0)", {2, 4, 6, 8, 10, 12}},      // first of a tuple
        {"(x, 7, None)", {1, 2, 3, 4, 5, 6}},                // other elements ignored
        {"x.reshape([2, 3]).t()", {1, 4, 2, 5, 3, 6}},       // transposed [3, 2]
        {"x.reshape([3, 2])[:, 1]", {2, 4, 6}},              // strided view
        {"x.sum()", {21}},                                    // zero-dimensional
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expression);
        ForwardModel model(c.expression);
        ASSERT_NE(model.get(), nullptr);
        // A start value that no successful run can report shows that the length was really
        // written.
        int32_t length = -1;
        EXPECT_EQ(run(model.get(), input, &length), c.expected);
        EXPECT_EQ(length, static_cast<int32_t>(c.expected.size()));
    }
}

TEST(Inference, ZeroElementOutputIsAnEmptyBlock) {
    // The slice keeps the first dimension and takes no columns, so the output tensor is valid but
    // has no elements.
    ForwardModel model("x[:, 0:0]");
    ASSERT_NE(model.get(), nullptr);
    const float input[3] = {1, 2, 3};
    int32_t length = -1;
    float* output = torch_inference(model.get(), input, 3, &length);
    // Null is kept for failures, so an empty result still needs a real pointer, which the caller
    // frees like any other.
    ASSERT_NE(output, nullptr);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(torch_get_last_error(), nullptr);
    torch_free(output);
}

TEST(Inference, FailedRunsSetTextLineAndZeroLength) {
    struct Case {
        torch::jit::Module module;
        TimbreStatus status;
        std::string expected; // the whole text, or its beginning when `prefix_only`
        bool prefix_only;
    };
    // Wraps an expression in a forward method. The cases without a return value or without forward
    // cannot be written this way and pass their whole source to script_module.
    auto forward = [](const std::string& expression) {
        return timbre::test::script_module("def forward(self, x):\n    return " + expression + "\n");
    };
    const TimbreStatus model_failure = TIMBRE_ERROR_MODEL;
    const std::vector<Case> cases = {
        {forward("()"), model_failure, "Model output is an empty tuple, not a tensor", false},
        {forward("(1, x)"), model_failure, "Model output is a tuple whose first element is int, not a tensor", false},
        {forward("[x, x]"), model_failure, "Model output is List[Tensor], not a tensor or a tuple", false},
        {forward("{\"a\": x}"), model_failure, "Model output is Dict[str, Tensor], not a tensor or a tuple", false},
        {forward("3"), model_failure, "Model output is int, not a tensor or a tuple", false},
        {timbre::test::script_module("def forward(self, x):\n    pass\n"), model_failure,
         "Model output is NoneType, not a tensor or a tuple", false},
        {forward("x.double()"), model_failure, "Model output holds Double elements, not Float", false},
        {forward("x.reshape([5])"), model_failure, "Inference failed: ", true},
        {timbre::test::script_module("def other(self, x):\n    return x\n"), model_failure,
         "Model has no forward method", false},
    };
    // Four elements cannot be reshaped to five, so that case fails inside the model while it runs.
    // The other cases with a forward method run to the end and are refused for what they return.
    const std::vector<float> input = {1, 2, 3, 4};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        ForwardModel model(c.module);
        ASSERT_NE(model.get(), nullptr);
        // The arguments are good here, so the failed run has to replace this 99 with 0.
        int32_t length = 99;
        StderrCapture capture;
        EXPECT_EQ(torch_inference(model.get(), input.data(), 4, &length), nullptr);
        const std::string log = capture.text();
        const std::string text = error_text();
        EXPECT_EQ(timbre_last_status(), c.status);
        EXPECT_EQ(length, 0);
        if (c.prefix_only) {
            // rfind with start position 0 can match only at the beginning, which makes it a prefix
            // test. The size check then demands that some reason follows the prefix, and the last
            // check keeps the framework's C++ call trace out of it.
            EXPECT_EQ(text.rfind(c.expected, 0), 0u) << text;
            EXPECT_GT(text.size(), c.expected.size());
            EXPECT_EQ(text.find("Exception raised from"), std::string::npos) << text;
        } else {
            EXPECT_EQ(text, c.expected);
        }
        EXPECT_EQ(log, "[torch_wrapper] ERROR: " + text + "\n");
    }
}

TEST(Inference, OversizedOutputIsRefused) {
    // 2^31 bytes of address space, never touched: only the count is read.
    ForwardModel model("torch.empty([2147483648], dtype=0)"); // dtype 0: uint8
    // 2147483648 is one more than the largest int32_t, so it is the smallest count that out_length
    // cannot hold. The expected text also fixes an order: the count is refused before the element
    // type, since this uint8 tensor would otherwise fail for not holding Float elements.
    ASSERT_NE(model.get(), nullptr);
    const float input[1] = {0};
    int32_t length = 99;
    StderrCapture capture;
    EXPECT_EQ(torch_inference(model.get(), input, 1, &length), nullptr);
    EXPECT_EQ(error_text(), "Inference failed: output has 2147483648 elements, more than 2147483647");
    EXPECT_EQ(timbre_last_status(), TIMBRE_ERROR_UNSUPPORTED);
    EXPECT_EQ(length, 0);
}

TEST(Inference, BadArgumentsLeaveTheLengthAlone) {
    ForwardModel model("x");
    ASSERT_NE(model.get(), nullptr);
    const float input[2] = {1, 2};
    // Each case is refused before anything is written through out_length, so this 77 must survive
    // all of them.
    int32_t length = 77;
    struct Case {
        TorchModel* model;
        const float* input;
        int32_t count;
        int32_t* out_length;
        std::string expected;
    };
    // Each row spoils one argument and keeps the others good, so the text can only come from that
    // argument. The smallest int32_t is included as the far end of the negative range.
    const std::vector<Case> cases = {
        {nullptr, input, 2, &length, "model is NULL"},
        {model.get(), nullptr, 2, &length, "input is NULL"},
        {model.get(), input, 0, &length, "input length 0 is not positive"},
        {model.get(), input, -3, &length, "input length -3 is not positive"},
        {model.get(), input, std::numeric_limits<int32_t>::min(), &length,
         "input length -2147483648 is not positive"},
        {model.get(), input, 2, nullptr, "out_length is NULL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        StderrCapture capture;
        EXPECT_EQ(torch_inference(c.model, c.input, c.count, c.out_length), nullptr);
        EXPECT_EQ(timbre_last_status(), TIMBRE_ERROR_INVALID_ARGUMENT);
        EXPECT_EQ(error_text(), c.expected);
        EXPECT_EQ(capture.text(), "[torch_wrapper] ERROR: " + c.expected + "\n");
        EXPECT_EQ(length, 77);
    }
}

TEST(Inference, SuccessAfterFailureClearsTheText) {
    ForwardModel model("x");
    ASSERT_NE(model.get(), nullptr);
    const float input[2] = {1, 2};
    int32_t length = 0;
    {
        StderrCapture quiet;
        // A count of zero is refused as an argument, which is a cheap way to leave a text behind
        // for the next call to clear.
        ASSERT_EQ(torch_inference(model.get(), input, 0, &length), nullptr);
    }
    ASSERT_NE(torch_get_last_error(), nullptr);
    float* output = torch_inference(model.get(), input, 2, &length);
    ASSERT_NE(output, nullptr);
    EXPECT_EQ(torch_get_last_error(), nullptr);
    EXPECT_EQ(timbre_last_status(), TIMBRE_OK);
    torch_free(output);
}

TEST(Inference, FailureTextSurvivesUnload) {
    TempDir dir;
    TorchModel* model = load_quietly(timbre::test::save_forward(dir, "list.pt", "[x]"));
    ASSERT_NE(model, nullptr);
    const float input[2] = {1, 2};
    int32_t length = 0;
    {
        StderrCapture quiet;
        EXPECT_EQ(torch_inference(model, input, 2, &length), nullptr);
    }
    // The text names a type found in this model's output, yet it has to stay readable once the
    // model is gone. Unloading must neither clear it nor leave it pointing into freed memory.
    unload_quietly(model);
    EXPECT_EQ(error_text(), "Model output is List[Tensor], not a tensor or a tuple");
}

TEST(Inference, RunsAModelSavedByPython) {
    const std::vector<uint8_t> input_bytes =
        timbre::test::read_bytes(timbre::test::fixture_path("torchscript/linear3x2_input.f32"));
    const std::vector<uint8_t> expected_bytes =
        timbre::test::read_bytes(timbre::test::fixture_path("torchscript/linear3x2_expected.f32"));
    // The files hold raw floats with no header, so their sizes must be exactly 12 and 8 bytes.
    // These checks also keep the copies below within the vectors, which are sized for three and
    // two floats.
    ASSERT_EQ(input_bytes.size(), 3 * sizeof(float));
    ASSERT_EQ(expected_bytes.size(), 2 * sizeof(float));
    std::vector<float> input(3), expected(2);
    std::memcpy(input.data(), input_bytes.data(), input_bytes.size());
    std::memcpy(expected.data(), expected_bytes.data(), expected_bytes.size());

    TorchModel* model = load_quietly(timbre::test::fixture_path("torchscript/linear3x2.pt"));
    ASSERT_NE(model, nullptr);
    int32_t length = -1;
    const std::vector<float> output = run(model, input, &length);
    unload_quietly(model);
    ASSERT_EQ(length, 2);
    for (size_t i = 0; i < expected.size(); ++i) {
        // The model does real arithmetic, whose last bits can differ between processors and math
        // kernels, so the values are compared with a tolerance and not exactly as in the other
        // tests.
        EXPECT_NEAR(output[i], expected[i], 1e-6f) << i;
    }
}

TEST(InferenceAudio, AlwaysFails) {
    StderrCapture capture;
    // This call returns an int, so failure is -1 and not a null pointer, but it stores its text
    // and logs it like the others.
    EXPECT_EQ(torch_inference_audio(), -1);
    EXPECT_EQ(timbre_last_status(), TIMBRE_ERROR_UNSUPPORTED);
    EXPECT_EQ(error_text(), "torch_inference_audio not yet implemented");
    EXPECT_EQ(capture.text(), "[torch_wrapper] ERROR: torch_inference_audio not yet implemented\n");
}

} // namespace
