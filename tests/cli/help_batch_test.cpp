// --help of every command, the exit statuses, and what the batch forms and
// the embedding files refuse before any model is loaded (the model files
// here are no models, so a check that came after a load would show as the
// load's failure).
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/command_line.h"
#include "support/test_support.h"

namespace timbre::cli_test {
namespace {

using test::run_command;
using test::TempDir;

// The commands that `timbre --help` lists.
std::vector<std::string> listed_commands(const std::string& help) {
    std::vector<std::string> names;
    std::istringstream lines(help);
    for (std::string line; std::getline(lines, line);) {
        // A command's usage line in the tool's help starts with two spaces and the tool's name, 9
        // characters in all, so substr(9) begins at the command: "  timbre pack ..." gives "pack".
        // Lines where an option follows the tool's name are passed over, since they name no
        // command. A command with nothing after it works too, because find then gives npos and
        // substr takes the rest.
        if (line.rfind("  timbre ", 0) == 0 && line.rfind("  timbre --", 0) != 0) {
            const std::string rest = line.substr(9);
            names.push_back(rest.substr(0, rest.find(' ')));
        }
    }
    return names;
}

// An .npy file of `values` under a header of the given type and shape text.
std::vector<uint8_t> npy_bytes(const std::string& descr, const std::string& shape, const std::vector<float>& values) {
    std::string dict = "{'descr': '" + descr + "', 'fortran_order': False, 'shape': " + shape + ", }";
    // The magic, the version and the length field take 10 bytes, and the header text is padded so
    // that the data starts at a multiple of 64. For "<f4" and "(256,)" the text is 59 characters:
    // (10 + 59) % 64 is 5, so 58 spaces and the newline make it 118, and the data starts at byte
    // 128. A remainder of 63 adds no spaces, as the newline alone fills the block.
    dict.append(63 - (10 + dict.size()) % 64, ' ');
    dict.push_back('\n');
    std::vector<uint8_t> bytes = {0x93, 'N', 'U', 'M', 'P', 'Y', 1, 0};
    // The length is taken after the padding, so it counts the spaces and the newline. Format
    // version 1.0, set in the two bytes before it, has a 16-bit length here.
    test::put_u16(bytes, static_cast<uint16_t>(dict.size()));
    bytes.insert(bytes.end(), dict.begin(), dict.end());
    // The floats are copied as they lie in memory, whatever `descr` and `shape` say. That lets a
    // caller declare a type or shape that does not fit the values.
    const auto* raw = reinterpret_cast<const uint8_t*>(values.data());
    bytes.insert(bytes.end(), raw, raw + values.size() * sizeof(float));
    return bytes;
}

// One run of the tool and what it must give. The text is searched for as a substring, so an empty
// one would match any output.
struct Invocation {
    std::string label;
    std::vector<std::string> arguments;
    int status;
    std::string expected_text; // in the combined output
};

// Runs the cases in order, one process each, against the same folder, so a file left by one case
// is there for the next. The expectations do not stop the loop: a failing case is reported with
// its label and the tool's output, and the rest still run.
void check(const std::vector<Invocation>& cases) {
    for (const auto& invocation : cases) {
        std::string output;
        const int status = run_command(tool_command(invocation.arguments), &output);
        EXPECT_EQ(status, invocation.status) << invocation.label << "\n" << output;
        EXPECT_NE(output.find(invocation.expected_text), std::string::npos) << invocation.label << "\n" << output;
    }
}

// GoogleTest builds a new fixture object for each test, so the paths and files below are set up
// afresh and no test sees another's outputs.
class HelpAndBatch : public ::testing::Test {
protected:
    void SetUp() override {
        source = dir.path("source.wav");
        target = dir.path("target.wav");
        not_a_model = dir.path("not-a-model.bin");
        out_dir = dir.path("out");
        // The batch cases need an existing folder here, because --out-dir is refused when it is
        // not one. It starts empty, which the test of refused batch forms relies on at its end.
        std::filesystem::create_directory(out_dir);
        write_test_wav(source, 16000, 16000, 220.0);
        write_test_wav(target, 8000, 16000, 330.0);
        // The file exists and can be read, so a run that gets as far as loading it fails over its
        // contents and not over a missing path.
        test::write_text(not_a_model, "these bytes are no weights\n");
    }

    TempDir dir;
    std::string source, target, not_a_model, out_dir;
};

TEST_F(HelpAndBatch, EveryCommandHasHelpAndTheToolListsTheExitStatuses) {
    std::string help;
    ASSERT_EQ(run_command(tool_command({"--help"}), &help), 0) << help;
    EXPECT_NE(help.find("Exit status: 0 done, 1 failed"), std::string::npos) << help;
    EXPECT_NE(help.find("2 usage error"), std::string::npos) << help;
    const std::vector<std::string> names = listed_commands(help);
    // Without this check, a change in the help's layout that made listed_commands return nothing
    // would leave the loop below with nothing to run, and the test would still pass.
    for (const char* expected : {"convert", "embed", "features", "info", "make-test-models", "pack", "run"}) {
        EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected << "\n" << help;
    }
    // The loop goes over the names the tool itself lists, so a command added to the help is
    // covered without a change here.
    for (const std::string& name : names) {
        for (const char* flag : {"--help", "-h"}) {
            SCOPED_TRACE(name + " " + flag);
            std::string output;
            // Help wins over anything else on the line, even an unknown option.
            EXPECT_EQ(run_command(tool_command({name, "--no-such-option", flag}), &output), 0) << output;
            // rfind from position 0 means "starts with": nothing, not even a complaint about the
            // unknown option, may come before the usage line. The space after the name keeps a
            // longer command name from matching.
            EXPECT_EQ(output.rfind("usage: timbre " + name + " ", 0), 0u) << output;
            EXPECT_NE(output.find("Options:"), std::string::npos) << output;
            EXPECT_NE(output.find("  --quiet "), std::string::npos) << output;
            EXPECT_NE(output.find("Exit status: 0 done, 1 failed, 2 usage error."), std::string::npos) << output;
        }
    }
    // Each option of a table is in its command's help.
    std::string convert_help;
    ASSERT_EQ(run_command(tool_command({"convert", "--help"}), &convert_help), 0);
    // The space after each name matters: without it "--target" would be found in the row of
    // "--target-embedding" and its own row could go missing unnoticed.
    for (const char* option : {"--model ", "--wavlm ", "--target ", "--target-embedding ", "--out-dir ", "--list ",
                               "--overwrite ", "--cuda ", "--threads "}) {
        EXPECT_NE(convert_help.find(std::string("  ") + option), std::string::npos) << option << "\n" << convert_help;
    }
    std::string features_help;
    ASSERT_EQ(run_command(tool_command({"features", "--help"}), &features_help), 0);
    EXPECT_NE(features_help.find("  --layer N|all "), std::string::npos) << features_help;
}

TEST_F(HelpAndBatch, BatchFormsRefuseWhatTheyCannotDo) {
    const std::string list = dir.path("inputs.txt");
    // The list has an empty line between its two paths. The case that reads it expects the run to
    // get as far as the model in spite of that line.
    test::write_text(list, source + "\n\n" + target + "\n");
    std::filesystem::create_directory(dir.path("other"));
    // Same file name as the source but in another folder. A batch output is named after the
    // input's file name, so both inputs map to source.npy in the output folder.
    const std::string twin = dir.path("other/source.wav");
    write_test_wav(twin, 16000, 16000, 220.0);
    const std::vector<std::string> models = {"--model", not_a_model, "--wavlm", not_a_model};
    // Puts the command in front and the two model options at the end, so a case shows just the
    // arguments it is about. The models are given in full so that their absence cannot be the
    // reason for a refusal.
    auto convert = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "convert");
        arguments.insert(arguments.end(), models.begin(), models.end());
        return arguments;
    };
    // The status tells how far a run got: 2 means the arguments were refused, 1 that the run went
    // on and failed at the model. The --layer cases take the values just outside 0..24 on either
    // side and a word. The last two cases are valid command lines, which shows that the refusals
    // above them come from the usage checks and not from the bad model.
    check({
        {"--out-dir without a voice", convert({"--out-dir", out_dir, source}), 2, "--out-dir needs --target"},
        {"two voices", convert({"--out-dir", out_dir, "--target", target, "--target-embedding", target, source}), 2,
         "--target and --target-embedding exclude each other"},
        {"--list without --out-dir", convert({source, target, dir.path("x.wav"), "--list", list}), 2,
         "--list and --overwrite go with --out-dir"},
        {"--overwrite without --out-dir", {"features", source, dir.path("x.npy"), "--wavlm", not_a_model, "--overwrite"},
         2, "--list and --overwrite go with --out-dir"},
        {"--target with three positionals", convert({source, target, dir.path("x.wav"), "--target", target}), 2,
         "expected SOURCE.wav OUT.wav with --target"},
        {"no inputs", convert({"--out-dir", out_dir, "--target", target}), 2, "no inputs"},
        {"--out-dir not a folder", convert({"--out-dir", source, "--target", target, source}), 2,
         "--out-dir '" + source + "' is not a folder"},
        {"--list missing", {"features", "--out-dir", out_dir, "--list", dir.path("absent.txt"), "--wavlm", not_a_model},
         2, "cannot read input list '" + dir.path("absent.txt") + "'"},
        {"two inputs, one output", {"features", "--out-dir", out_dir, source, twin, "--wavlm", not_a_model}, 2,
         "would both write " + out_dir + "/source.npy"},
        {"standard input in a batch", {"features", "--out-dir", out_dir, "-", "--wavlm", not_a_model}, 2,
         "a batch reads files, not standard input"},
        {"standard input twice", convert({"-", "-", dir.path("x.wav")}), 2, "standard input ('-') can be read once"},
        {"--layer 25", {"features", source, dir.path("x.npy"), "--wavlm", not_a_model, "--layer", "25"}, 2,
         "--layer takes 0..24 or all, not '25'"},
        {"--layer -1", {"features", source, dir.path("x.npy"), "--wavlm", not_a_model, "--layer", "-1"}, 2,
         "--layer takes 0..24 or all, not '-1'"},
        {"--layer text", {"features", source, dir.path("x.npy"), "--wavlm", not_a_model, "--layer", "last"}, 2,
         "--layer takes 0..24 or all, not 'last'"},
        {"embed without -o", {"embed", target, "--model", not_a_model}, 2, "-o VOICE.npy and --model are required"},
        {"embed without targets", {"embed", "-o", dir.path("v.npy"), "--model", not_a_model}, 2, "no inputs"},
        // Past the usage checks, the unusable model is what fails (status 1).
        {"the list's inputs are read", {"features", "--out-dir", out_dir, "--list", list, "--wavlm", not_a_model}, 1,
         "timbre: Failed to load state dict: " + not_a_model},
        {"embed loads its model", {"embed", target, "-o", dir.path("v.npy"), "--model", not_a_model}, 1,
         "is not a weights archive"},
    });
    // The folder must hold nothing at all, so a temporary file left behind by a refused or failed
    // run would show here too.
    EXPECT_TRUE(std::filesystem::is_empty(out_dir));
    EXPECT_FALSE(std::filesystem::exists(dir.path("v.npy")));
}

// Outputs that exist are skipped unless --overwrite; inputs that cannot be
// read are counted as failed, and a batch with nothing left to run loads no
// model (the model files here would fail to load).
TEST_F(HelpAndBatch, ExistingOutputsAreSkippedAndUnreadableInputsCountedWithoutALoad) {
    const std::string other = dir.path("other.wav");
    write_test_wav(other, 16000, 16000, 260.0);
    // The output's extension depends on the command: source.wav becomes source.npy under features
    // and source.wav under convert, so both are laid out in advance. Their text is neither an
    // array nor audio, so the skip expected below cannot depend on valid contents.
    test::write_text(out_dir + "/source.npy", "earlier");
    test::write_text(out_dir + "/other.npy", "earlier");
    test::write_text(out_dir + "/source.wav", "earlier");
    const std::string absent = dir.path("absent.wav");
    // Skipped inputs count as success, so a batch of nothing else exits with 0, while one
    // unreadable input makes it 1. With `source` done and `absent` missing the counts are 0, 1 and
    // 1. The --overwrite case also exits with 1, and its text tells the difference: both inputs
    // are to be run again, so the model is loaded and fails.
    check({
        {"features, all done", {"features", "--out-dir", out_dir, source, other, "--wavlm", not_a_model}, 0,
         "done 0, skipped 2, failed 0"},
        {"features, one unreadable", {"features", "--out-dir", out_dir, source, absent, "--wavlm", not_a_model}, 1,
         "done 0, skipped 1, failed 1"},
        {"the unreadable one named", {"features", "--out-dir", out_dir, source, absent, "--wavlm", not_a_model}, 1,
         "timbre: cannot read input audio '" + absent + "'"},
        {"convert, all done", {"convert", "--out-dir", out_dir, "--target", target, source, "--model", not_a_model,
                               "--wavlm", not_a_model}, 0, "done 0, skipped 1, failed 0"},
        {"--overwrite runs them", {"features", "--out-dir", out_dir, source, other, "--wavlm", not_a_model,
                                   "--overwrite"}, 1, "timbre: Failed to load state dict: " + not_a_model},
    });
    // 7 is the length of "earlier". The --overwrite run above failed at its model, so the old
    // output must still be whole: it may not be emptied or removed before there is something to
    // replace it with.
    EXPECT_EQ(test::read_bytes(out_dir + "/source.npy").size(), 7u);
    EXPECT_FALSE(std::filesystem::exists(out_dir + "/absent.npy"));
}

// A speaker embedding file must be float32 [256] of finite values; anything
// else is refused, naming the file, before the models are touched.
TEST_F(HelpAndBatch, TargetEmbeddingsThatAreNotFloat32Of256FiniteValuesAreRefused) {
    // 256 values of 0.0625 make a vector of length 1, as 256 * 0.0625 * 0.0625 = 1.
    const std::vector<float> good(256, 0.0625f);
    std::vector<float> with_nan = good;
    with_nan[17] = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> with_infinity = good;
    // 255 is the last index, so a scan that stopped one short would miss this value.
    with_infinity[255] = std::numeric_limits<float>::infinity();
    // The contents are chosen so that a coarser check would not do. float64.npy declares 128
    // doubles, which is exactly the 1024 bytes that 256 floats fill, so its size fits and the type
    // has to be noticed. row.npy has the right number of values and is still refused for its two
    // dimensions.
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        std::string expected;
    } files[] = {
        {"text.npy", {'h', 'e', 'l', 'l', 'o'}, "is not a NumPy .npy file"},
        {"float64.npy", npy_bytes("<f8", "(128,)", good), "holds <f8, not C-order float32"},
        {"short.npy", npy_bytes("<f4", "(255,)", std::vector<float>(255, 0.0f)), "has shape [255], not [256]"},
        {"row.npy", npy_bytes("<f4", "(1, 256)", good), "has shape [1, 256], not [256]"},
        {"cut.npy", [&] {
             std::vector<uint8_t> bytes = npy_bytes("<f4", "(256,)", good);
             // Drops the last float and leaves the header as it was: the shape still asks for 256
             // * 4 = 1024 bytes, and 1020 are left.
             bytes.resize(bytes.size() - 4);
             return bytes;
         }(),
         "needs 1024 bytes of data, the file holds 1020"},
        {"nan.npy", npy_bytes("<f4", "(256,)", with_nan), "holds a non-finite value at index 17"},
        {"infinity.npy", npy_bytes("<f4", "(256,)", with_infinity), "holds a non-finite value at index 255"},
    };
    std::vector<Invocation> cases;
    for (const auto& file : files) {
        const std::string path = dir.path(file.name);
        test::write_bytes(path, file.bytes);
        // Each file is tried in both forms of convert. This one, with a single output, expects the
        // embedding's path in the message, which a failure at the model would not give. The status
        // is 1 and not 2, since the command line is in order and the file is at fault.
        cases.push_back({file.name,
                         {"convert", source, dir.path("out.wav"), "--target-embedding", path, "--model", not_a_model,
                          "--wavlm", not_a_model},
                         1,
                         path});
        // The batch form expects the reason for the refusal, so together the two cases cover the
        // file's name and what is wrong with it.
        cases.push_back({std::string(file.name) + " reason",
                         {"convert", "--out-dir", out_dir, source, "--target-embedding", path, "--model", not_a_model,
                          "--wavlm", not_a_model},
                         1,
                         file.expected});
    }
    // A good file passes, and the run goes on to the (unusable) model.
    const std::string voice = dir.path("voice.npy");
    test::write_bytes(voice, npy_bytes("<f4", "(256,)", good));
    // Without this case, a tool that refused every embedding would pass the test.
    cases.push_back({"a good embedding",
                     {"convert", source, dir.path("out.wav"), "--target-embedding", voice, "--model", not_a_model,
                      "--wavlm", not_a_model},
                     1,
                     "is not a weights archive"});
    check(cases);
    EXPECT_FALSE(std::filesystem::exists(dir.path("out.wav")));
}

} // namespace
} // namespace timbre::cli_test
