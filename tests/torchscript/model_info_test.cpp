/*
 * Checks the JSON description that torch_model_info gives of a model, and the escaping it needs.
 * Modules are either saved and loaded again or wrapped directly in a TorchModel, and the text is
 * then compared with the expected layout and passed to JsonCheck. The comparison pins down spaces
 * and line breaks, while JsonCheck independently confirms that the result is well-formed. The last
 * tests try the escaping function and the checker on their own.
 */
#include <string>
#include <vector>

#include "json_check.h"
#include "script_models.h"
#include "support/test_support.h"
#include "timbre.h"
#include "base/json_text.h"
#include "torchscript/torch_model.h"

namespace {

using timbre::test::JsonCheck;
using timbre::test::StderrCapture;
using timbre::test::TempDir;

// The description of a saved module, loaded on the CPU.
std::string describe_saved(const torch::jit::Module& module, const TempDir& dir, const std::string& name) {
    // Goes the full way through save, load, describe and unload, and throws if a step gives null,
    // so the caller gets either a text or a failed test. The temporary folder belongs to the
    // caller, who needs its path for the expected text.
    const std::string path = timbre::test::save_module(module, dir, name);
    StderrCapture quiet;
    TorchModel* model = torch_load_model(path.c_str(), 0);
    if (model == nullptr) {
        throw std::runtime_error("cannot load " + path + ": " + torch_get_last_error());
    }
    char* info = torch_model_info(model);
    // The model is unloaded before the description is read, so the text must be a block of its own
    // and not part of the handle.
    torch_unload_model(model);
    if (info == nullptr) {
        throw std::runtime_error("no description of " + path);
    }
    std::string text(info);
    torch_free(info);
    return text;
}

// The description of a module that is only in memory.
std::string describe_in_memory(const torch::jit::Module& module, const std::string& path) {
    // This handle lives on the stack and must not go to torch_unload_model. The path is only a
    // label here, and no file of that name is needed.
    TorchModel model{module, c10::Device(c10::DeviceType::CPU, -1), path};
    char* info = torch_model_info(&model);
    if (info == nullptr) {
        throw std::runtime_error("no description");
    }
    std::string text(info);
    torch_free(info);
    return text;
}

TEST(ModelInfo, ListsNestedParametersWithShapesAndTotal) {
    TempDir dir;
    const std::string info = describe_saved(timbre::test::linear_module(), dir, "linear.pt");
    // The layout is compared to the byte, including the space after the comma between two
    // parameters. Shapes are written as quoted strings, not as JSON arrays. The total is 2 times 3
    // for the weight plus 2 for the bias, so 8.
    EXPECT_EQ(info,
              "{\n"
              "  \"path\": \"" + dir.path("linear.pt") + "\",\n"
              "  \"device\": \"cpu\",\n"
              "  \"parameters\": [\n"
              "    {\"name\": \"fc.weight\", \"shape\": \"[2, 3]\", \"numel\": 6}, \n"
              "    {\"name\": \"fc.bias\", \"shape\": \"[2]\", \"numel\": 2}\n"
              "  ],\n"
              "  \"total_parameters\": 8\n"
              "}\n");
    EXPECT_TRUE(JsonCheck::valid(info)) << info;
    EXPECT_EQ(torch_get_last_error(), nullptr);
}

TEST(ModelInfo, ModelWithoutParameters) {
    TempDir dir;
    const std::string info =
        describe_saved(timbre::test::script_module("def forward(self, x):\n    return x\n"), dir, "identity.pt");
    // With no parameters the list still opens and closes on separate lines.
    EXPECT_EQ(info,
              "{\n"
              "  \"path\": \"" + dir.path("identity.pt") + "\",\n"
              "  \"device\": \"cpu\",\n"
              "  \"parameters\": [\n"
              "  ],\n"
              "  \"total_parameters\": 0\n"
              "}\n");
    EXPECT_TRUE(JsonCheck::valid(info)) << info;
}

TEST(ModelInfo, ZeroDimensionalAndEmptyParameters) {
    torch::jit::Module module("Odd");
    // A tensor without dimensions holds one element, and one of shape [0, 4] holds none, so the
    // total is 1. The five elements of the buffer are neither listed nor counted. The last
    // argument, false, marks each of these two as a parameter and not a buffer.
    module.register_parameter("scale", torch::tensor(2.0f), false);
    module.register_parameter("nothing", torch::zeros({0, 4}), false);
    module.register_buffer("running", torch::zeros({5}));
    TempDir dir;
    const std::string info = describe_saved(module, dir, "odd.pt");
    EXPECT_EQ(info,
              "{\n"
              "  \"path\": \"" + dir.path("odd.pt") + "\",\n"
              "  \"device\": \"cpu\",\n"
              "  \"parameters\": [\n"
              "    {\"name\": \"scale\", \"shape\": \"[]\", \"numel\": 1}, \n"
              "    {\"name\": \"nothing\", \"shape\": \"[0, 4]\", \"numel\": 0}\n"
              "  ],\n"
              "  \"total_parameters\": 1\n"
              "}\n");
    EXPECT_TRUE(JsonCheck::valid(info)) << info;
}

TEST(ModelInfo, ModelSavedByPython) {
    const std::string path = timbre::test::fixture_path("torchscript/linear3x2.pt");
    StderrCapture quiet;
    TorchModel* model = torch_load_model(path.c_str(), 0);
    ASSERT_NE(model, nullptr);
    char* info = torch_model_info(model);
    torch_unload_model(model);
    ASSERT_NE(info, nullptr);
    const std::string text(info);
    torch_free(info);
    // Only parts of the text are looked for, each with its line breaks, so the order of weight
    // before bias and the end of the list are still fixed.
    EXPECT_NE(text.find("    {\"name\": \"weight\", \"shape\": \"[2, 3]\", \"numel\": 6}, \n"
                        "    {\"name\": \"bias\", \"shape\": \"[2]\", \"numel\": 2}\n  ],\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\"total_parameters\": 8\n}\n"), std::string::npos) << text;
    EXPECT_TRUE(JsonCheck::valid(text)) << text;
}

TEST(ModelInfo, ReservedCharactersAreEscaped) {
    TempDir dir;
    // Linux allows any byte but the slash and the zero byte in a file name, so this file can
    // really be saved and loaded. The space after \xff also ends the hex escape, which would
    // otherwise take in the letters that follow.
    const std::string name = std::string("we\"ird\\name\n\t\x01\xff caf\xc3\xa9.pt");
    const std::string info = describe_saved(timbre::test::linear_module(), dir, name);
    EXPECT_NE(info.find("we\\\"ird\\\\name\\n\\t\\u0001\\ufffd caf\xc3\xa9.pt\",\n"), std::string::npos) << info;
    EXPECT_TRUE(JsonCheck::valid(info)) << info;

    torch::jit::Module module("Names");
    // Parameter names take another place in the text than the path, so their escaping is checked
    // separately.
    module.register_parameter("quote\"back\\slash", torch::ones({1}), false);
    const std::string in_memory = describe_in_memory(module, "p");
    EXPECT_NE(in_memory.find("{\"name\": \"quote\\\"back\\\\slash\", \"shape\": \"[1]\""), std::string::npos)
        << in_memory;
    EXPECT_TRUE(JsonCheck::valid(in_memory)) << in_memory;
}

TEST(ModelInfo, NullModelFails) {
    StderrCapture capture;
    EXPECT_EQ(torch_model_info(nullptr), nullptr);
    EXPECT_EQ(timbre_last_status(), TIMBRE_ERROR_INVALID_ARGUMENT);
    ASSERT_NE(torch_get_last_error(), nullptr);
    EXPECT_STREQ(torch_get_last_error(), "model is NULL");
    EXPECT_EQ(capture.text(), "[torch_wrapper] ERROR: model is NULL\n");
}

TEST(ModelInfo, SuccessAfterFailureClearsTheText) {
    {
        StderrCapture quiet;
        ASSERT_EQ(torch_model_info(nullptr), nullptr);
    }
    ASSERT_NE(torch_get_last_error(), nullptr);
    // The first call left a text behind, and a successful description has to remove it.
    const std::string info = describe_in_memory(timbre::test::linear_module(), "m.pt");
    EXPECT_EQ(torch_get_last_error(), nullptr);
    EXPECT_TRUE(JsonCheck::valid(info));
}

TEST(JsonText, EscapesWhatJsonReserves) {
    struct Case {
        std::string raw;
        std::string escaped;
    };
    // Bad UTF-8 is replaced byte by byte, not once per sequence: C0 AF gives two marks and F4 90
    // 80 80 gives four. Control characters without a short escape get four hex digits, but 7F is
    // left alone since JSON does not reserve it. The case with a zero byte passes its length, as
    // the string would otherwise end before its first character.
    const std::vector<Case> cases = {
        {"plain/path.pt", "plain/path.pt"},
        {"a\"b", "a\\\"b"},
        {"a\\b", "a\\\\b"},
        {"\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
        {std::string("\x00\x1f\x7f", 3), "\\u0000\\u001f\x7f"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5"},
        {"\xff", "\\ufffd"},
        {"\xc3", "\\ufffd"},                       // cut sequence
        {"\xc0\xaf", "\\ufffd\\ufffd"},            // overlong
        {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"}, // surrogate
        {"\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"}, // above U+10FFFF
    };
    for (const Case& c : cases) {
        // The leading mark shows that the function appends to the string and does not replace what
        // is there. It is dropped again before the content is put in quotes for the checker.
        std::string out = "<";
        timbre::append_json_string_content(out, c.raw);
        EXPECT_EQ(out, "<" + c.escaped) << c.escaped;
        EXPECT_TRUE(JsonCheck::valid("\"" + out.substr(1) + "\"")) << c.escaped;
    }
}

TEST(JsonCheck, RefusesMalformedTexts) {
    // Each text breaks one rule, among them a missing value, an open brace, a comma with nothing
    // after it, a raw line break inside a string, an unknown escape and a byte that is not UTF-8.
    const std::vector<std::string> bad = {
        "", "{", "{\"a\": 1,}", "[1 2]", "\"a\nb\"", "\"\\x\"", "01", "1.", "{\"a\" 1}", "\"\xff\"", "{} x",
    };
    for (const std::string& text : bad) {
        EXPECT_FALSE(JsonCheck::valid(text)) << text;
    }
    // Without a text that must pass, a checker that refused everything would pass this test.
    EXPECT_TRUE(JsonCheck::valid("{\"a\": [1, -2.5e3, true, null, \"\\u00e9\"]}"));
}

} // namespace
