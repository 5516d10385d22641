// Full-size WavLM and FreeVC networks (untrained, seeded test weights):
// load/unload rounds settle on a plateau, failed loads release the network
// they built, threads sharing a handle see what one thread sees, and bad
// inputs and outputs that need a working network fail cleanly.
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <torch/csrc/jit/serialization/pickle.h>
#include <torch/torch.h>

#include "cli/command_line.h"
#include "base/status.h"
#include "freevc/freevc_context.h"
#include "model_tools/test_models.h"
#include "reliability/refusal_table.h"
#include "reliability/reliability_support.h"
#include "support/test_support.h"
#include "timbre.h"

namespace timbre::reliability {
namespace {

using test::StderrCapture;
using test::TempDir;

// Runs the model loaders, extractor, converter and command-line tool against real-sized networks
// written once per suite to a temporary folder. The helpers copy each result out of library memory
// and free it, so the tests compare plain vectors and read failure as an empty one. One fixture
// owns the folder, the model paths and two sample buffers; a second adds a loaded converter, used
// by several tests at once. Load tests do the same work in rounds and bound what memory they
// leave. Failure tests check the return value, the reset outputs and the error text, and several
// then repeat the call with good arguments.
constexpr int64_t kMiB = 1 << 20;
// WavLM Large holds 1.26 GB of float32 parameters: a quarter of one leaked
// network is far above what rounds of set-up noise leave.
constexpr int64_t kNetworkBound = 300 * kMiB;
constexpr int kThreads = 4;

// Building a std::string from a null pointer is undefined, so a missing error text becomes a
// visible placeholder. It then fails the prefix checks with a readable message instead of crashing
// the test.
std::string text_or_none(const char* text) { return text != nullptr ? text : "(none)"; }

// Copies the extractor's buffer into a vector and releases it, so callers never own library
// memory. A null result gives an empty vector, which bit_identical refuses and the size checks
// reject.
std::vector<float> features_of(WavLMContext* context, const std::vector<float>& samples) {
    int32_t dim = 0;
    int32_t frames = 0;
    float* features = wavlm_extract_features(context, samples.data(), static_cast<int32_t>(samples.size()), &dim, &frames);
    if (features == nullptr) {
        return {};
    }
    // The factors are widened before the product, so it is computed in size_t; 24 frames of 1024
    // give 24,576 floats. The copy must come before torch_free, which ends the buffer's life.
    std::vector<float> values(features, features + static_cast<size_t>(dim) * static_cast<size_t>(frames));
    torch_free(features);
    return values;
}

// Same ownership pattern as features_of: copy, free, and an empty vector on failure. The error
// text is left for the caller to read.
std::vector<float> conversion_of(FreeVCContext* context, const std::vector<float>& source,
                                 const std::vector<float>& target) {
    int32_t count = 0;
    float* output = freevc_convert_audio(context, source.data(), static_cast<int32_t>(source.size()), target.data(),
                                         static_cast<int32_t>(target.size()), &count);
    if (output == nullptr) {
        return {};
    }
    std::vector<float> values(output, output + count);
    torch_free(output);
    return values;
}

// Compares bytes, not values: 0.0 and -0.0 differ, while NaNs with the same bits match. Two empty
// vectors count as a mismatch, since otherwise two failed calls would pass as agreeing.
bool bit_identical(const std::vector<float>& a, const std::vector<float>& b) {
    return !a.empty() && a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// The members are static because googletest builds a new fixture object for each test, while the
// large model files are written once per suite. Tests in a suite share one folder, so each must
// pick file names that do not clash with another's.
class FullSize : public ::testing::Test {
protected:
    // The folder has to exist before the models are written into it. The sample buffers are fixed
    // by length and second argument, so each test starts from the same input.
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        StderrCapture quiet;
        model_tools::make_test_models(dir_->root(), 17, paths_);
        source_ = test_samples(8000, 3);
        target_ = test_samples(12000, 4);
    }
    // Deletes the folder with the models in it; the strings in paths_ then name files that are
    // gone until the next suite's set-up fills them again.
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static std::string path(const std::string& name) { return dir_->path(name); }

    static TempDir* dir_;
    static model_tools::TestModelPaths paths_;
    // WavLM's convolutions see 400 samples per frame and step by 320, so 8000 samples give (8000 -
    // 400) / 320 + 1 = 24 whole frames. The sizes expected below rest on this 24.
    static std::vector<float> source_; // 0.5 s at 16 kHz
    static std::vector<float> target_; // 0.75 s
};
TempDir* FullSize::dir_ = nullptr;
model_tools::TestModelPaths FullSize::paths_;
std::vector<float> FullSize::source_;
std::vector<float> FullSize::target_;

// Round 0 supplies the reference, and later rounds must reproduce it bit for bit, so a reload that
// changed any weight or setting with an effect on the output would show even when memory stays
// flat.
TEST_F(FullSize, WavLMLoadExtractUnloadRoundsReachAPlateau) {
    std::vector<float> first;
    StderrCapture quiet;
    const Plateau plateau = measure_plateau(4, [&](int round) {
        WavLMContext* context = wavlm_load(paths_.wavlm_checkpoint.c_str(), 0);
        // A fatal assertion returns from the lambda alone, not from the test, so the code after
        // measure_plateau still runs.
        ASSERT_NE(context, nullptr) << "round " << round;
        const std::vector<float> features = features_of(context, source_);
        ASSERT_EQ(features.size(), 24u * 1024u);
        if (round == 0) {
            first = features;
        }
        EXPECT_TRUE(bit_identical(features, first)) << "round " << round;
        wavlm_unload(context);
    });
    EXPECT_TRUE(stays_within(plateau, kNetworkBound));
}

// Each round loads two networks, the converter and its WavLM companion, and a leak of either
// counts against the same bound.
TEST_F(FullSize, FreeVCLoadConvertUnloadRoundsReachAPlateau) {
    std::vector<float> first;
    StderrCapture quiet;
    const Plateau plateau = measure_plateau(4, [&](int round) {
        FreeVCContext* context = freevc_load(paths_.freevc_manifest.c_str(), paths_.wavlm_checkpoint.c_str(), 0);
        ASSERT_NE(context, nullptr) << "round " << round;
        const std::vector<float> output = conversion_of(context, source_, target_);
        // Each of the 24 source frames becomes 480 output samples, 11,520 in all. The target's
        // length does not enter the count.
        ASSERT_EQ(output.size(), 24u * 480u);
        if (round == 0) {
            first = output;
        }
        EXPECT_TRUE(bit_identical(output, first)) << "round " << round;
        freevc_unload(context);
    });
    EXPECT_TRUE(stays_within(plateau, kNetworkBound));
}

// Each of these files passes the existence check, so the loader builds the
// whole network before it finds the checkpoint unusable.
TEST_F(FullSize, FailingWavLMLoadsReleaseTheirNetwork) {
    using Dict = c10::impl::GenericDict;
    // Serializes a value with PyTorch's pickler, so these files can be read and fail for what they
    // contain; the truncated and empty files below cover unreadable bytes.
    auto save = [](const std::string& file, const c10::IValue& value) {
        const std::vector<char> bytes = torch::jit::pickle_save(value);
        test::write_bytes(file, std::vector<uint8_t>(bytes.begin(), bytes.end()));
    };
    // The first three files go wrong one level deeper each time: a list where a dictionary is
    // expected, a dictionary whose "model" entry is a tensor, then a proper nested dictionary with
    // no name the network knows.
    c10::impl::GenericList list(c10::AnyType::get());
    list.push_back(torch::ones({2}));
    save(path("list.pt"), list);
    Dict model_not_dict(c10::StringType::get(), c10::AnyType::get());
    model_not_dict.insert("model", torch::ones({2}));
    save(path("model_not_dict.pt"), model_not_dict);
    Dict unrelated(c10::StringType::get(), c10::AnyType::get());
    Dict state(c10::StringType::get(), c10::AnyType::get());
    state.insert("not.a.wavlm.name", torch::ones({3}));
    unrelated.insert("model", state);
    save(path("no_matching_names.pt"), unrelated);
    // Keeps only the first 1,048,576 bytes of the working checkpoint, so the file starts correctly
    // and breaks off.
    write_prefix(paths_.wavlm_checkpoint, path("truncated.pt"), 1 << 20);
    test::write_bytes(path("empty.pt"), {});

    const std::vector<std::string> files = {path("list.pt"), path("model_not_dict.pt"), path("no_matching_names.pt"),
                                            path("truncated.pt"), path("empty.pt"), dir_->root()};
    StderrCapture quiet;
    const Plateau plateau = measure_plateau(3, [&](int round) {
        for (const auto& file : files) {
            EXPECT_EQ(wavlm_load(file.c_str(), 0), nullptr) << file << " round " << round;
            // A folder is a model folder: its text names the config.json it lacks.
            const std::string named = file == dir_->root() ? (std::filesystem::path(file) / "config.json").string()
                                                           : "Failed to load state dict: " + file;
            // rfind with position 0 can match only at the start, so a result of 0 means "begins
            // with". The added ": " demands that a separator follows the path, where the reason
            // comes.
            EXPECT_EQ(text_or_none(wavlm_get_last_error()).rfind(named + ": ", 0), 0u)
                << text_or_none(wavlm_get_last_error());
        }
    });
    EXPECT_TRUE(stays_within(plateau, kNetworkBound));

    // A converter whose companion fails to load still loads, but cannot convert.
    FreeVCContext* context = freevc_load(paths_.freevc_manifest.c_str(), path("list.pt").c_str(), 0);
    ASSERT_NE(context, nullptr);
    // conversion_of turns the null result into an empty vector, so this equality is the failure
    // check. The converter's text must then carry the companion's own load error in parentheses.
    EXPECT_EQ(conversion_of(context, source_, target_), std::vector<float>());
    EXPECT_EQ(text_or_none(freevc_get_last_error()).rfind("WavLM not loaded (Failed to load state dict: " + path("list.pt"), 0),
              0u)
        << text_or_none(freevc_get_last_error());
    freevc_unload(context);
}

// Loads the converter once for the whole suite, so its tests use the same handle one after another
// and, in the thread tests, at the same time. A test must leave the handle usable for the next
// one.
class FullSizeShared : public FullSize {
protected:
    // This static function hides the base one, and googletest calls only the most derived, so the
    // base set-up must be called by hand, and first: the load needs the files it writes.
    static void SetUpTestSuite() {
        FullSize::SetUpTestSuite();
        StderrCapture quiet;
        context_ = freevc_load(paths_.freevc_manifest.c_str(), paths_.wavlm_checkpoint.c_str(), 0);
    }
    // Reverse order of set-up: the handle is released before the base deletes the folder its
    // models came from.
    static void TearDownTestSuite() {
        StderrCapture quiet;
        freevc_unload(context_);
        context_ = nullptr;
        FullSize::TearDownTestSuite();
    }
    // Runs before each test, and a fatal failure here skips the test body. The second check is
    // needed because a converter can load without its companion, as the failing-load test shows.
    void SetUp() override {
        ASSERT_NE(context_, nullptr);
        ASSERT_NE(context_->wavlm.get(), nullptr);
    }
    static FreeVCContext* context_;
};
FreeVCContext* FullSizeShared::context_ = nullptr;

// The single-thread results are taken first, through the same handle, as the reference. Lengths
// run 6400, 6720, 7040 and 7360 samples, or 19 to 22 frames, and contents differ too, so a result
// handed to the wrong thread cannot pass.
TEST_F(FullSizeShared, ExtractionsFromFourThreadsMatchOneThread) {
    std::vector<std::vector<float>> inputs;
    std::vector<std::vector<float>> alone;
    StderrCapture quiet;
    for (int i = 0; i < kThreads; ++i) {
        inputs.push_back(test_samples(6400 + 320 * i, static_cast<uint32_t>(30 + i)));
        alone.push_back(features_of(context_->wavlm.get(), inputs.back()));
    }
    // Sized before the threads start, so each writes its own element and no push_back moves the
    // storage under another; this is why no lock is needed.
    std::vector<std::vector<float>> together(kThreads);
    run_together(kThreads, [&](int i) {
        together[static_cast<size_t>(i)] = features_of(context_->wavlm.get(), inputs[static_cast<size_t>(i)]);
    });
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_TRUE(bit_identical(together[static_cast<size_t>(i)], alone[static_cast<size_t>(i)])) << "thread " << i;
    }
}

// Puts the whole conversion path under the same comparison. The threads have different sources but
// read one common target, which none of them modifies.
TEST_F(FullSizeShared, ConversionsFromFourThreadsMatchOneThread) {
    std::vector<std::vector<float>> sources;
    std::vector<std::vector<float>> alone;
    StderrCapture quiet;
    for (int i = 0; i < kThreads; ++i) {
        sources.push_back(test_samples(6400 + 320 * i, static_cast<uint32_t>(50 + i)));
        alone.push_back(conversion_of(context_, sources.back(), target_));
    }
    std::vector<std::vector<float>> together(kThreads);
    run_together(kThreads, [&](int i) {
        together[static_cast<size_t>(i)] = conversion_of(context_, sources[static_cast<size_t>(i)], target_);
    });
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_TRUE(bit_identical(together[static_cast<size_t>(i)], alone[static_cast<size_t>(i)])) << "thread " << i;
    }
}

TEST_F(FullSizeShared, InputsTooShortForOneFrameFail) {
    // One sample below the 400 a frame needs. Through the strides, 399 samples shrink to 78, 38,
    // 18, 8, 3 and 1, and the last convolution, two wide, has too little left; 400 would end at
    // exactly 1.
    const std::vector<float> short_source = test_samples(399);
    StderrCapture quiet;
    // Nonzero starting values, so the zeros checked afterwards prove that the failing call wrote
    // them.
    int32_t dim = 5;
    int32_t frames = 6;
    EXPECT_EQ(wavlm_extract_features(context_->wavlm.get(), short_source.data(), 399, &dim, &frames), nullptr);
    EXPECT_EQ(dim, 0);
    EXPECT_EQ(frames, 0);
    EXPECT_EQ(text_or_none(wavlm_get_last_error()).rfind("Extract failed: ", 0), 0u);

    int32_t out_count = 9;
    EXPECT_EQ(freevc_convert_audio(context_, short_source.data(), 399, target_.data(),
                                   static_cast<int32_t>(target_.size()), &out_count),
              nullptr);
    EXPECT_EQ(out_count, 0);
    // The converter wraps the extractor's message in its own, so both prefixes must appear in this
    // order.
    EXPECT_EQ(text_or_none(freevc_get_last_error()).rfind("WavLM feature extraction failed: Extract failed: ", 0), 0u)
        << text_or_none(freevc_get_last_error());
}

// A conversion that succeeds but cannot be written reports -1, says why in the
// unit's text and leaves no file.
TEST_F(FullSizeShared, ConvertedFilesThatCannotBeWrittenFail) {
    const std::string source = path("source.wav");
    const std::string target = path("target.wav");
    write_wav(source, 8000);
    write_wav(target, 12000);
    const std::string cut = path("cut.wav");
    struct Output {
        const char* name;
        std::string path;
        // True for the row that runs under the file size limit; the others fail through the path
        // itself.
        bool limited;
    };
    // The rows fail at different points: a directory and a missing folder cannot be opened as an
    // output file, /dev/full opens but refuses the data, and the last is cut off partway.
    const std::vector<Output> outputs = {{"directory", dir_->root(), false},
                                         {"/dev/full", "/dev/full", false},
                                         {"missing folder", path("no/such/out.wav"), false},
                                         {"cut short by the disk", cut, true}};
    for (const auto& output : outputs) {
        StderrCapture capture;
        // Plants an older failure with another status and text, so the checks below pass only if
        // this conversion records its own.
        timbre::record_failure(timbre::Unit::freevc, TIMBRE_ERROR_INTERNAL, "(earlier)");
        int status = 0;
        {
            // The complete file would take 23,084 bytes, so a limit of 8192 stops it after the
            // header and some audio. The inner block ends the limit before the checks run; rows
            // without one hold a null pointer.
            std::unique_ptr<FileSizeLimit> limit(output.limited ? new FileSizeLimit(8192) : nullptr);
            status = freevc_convert(context_, source.c_str(), target.c_str(), output.path.c_str());
        }
        EXPECT_EQ(status, -1) << output.name << "\n" << capture.text();
        EXPECT_EQ(timbre_last_status(), TIMBRE_ERROR_IO) << output.name;
        EXPECT_EQ(text_or_none(freevc_get_last_error()).rfind("Failed to write output: ", 0), 0u)
            << output.name << ": " << text_or_none(freevc_get_last_error());
    }
    EXPECT_FALSE(std::filesystem::exists(cut));
    EXPECT_FALSE(std::filesystem::exists(path("no/such/out.wav")));
    StderrCapture quiet;
    // The same handle and inputs with a writable path succeed, which pins the failures above on
    // the output alone. The size is a 44-byte header plus 11,520 two-byte samples, 23,084 bytes.
    EXPECT_EQ(freevc_convert(context_, source.c_str(), target.c_str(), path("written.wav").c_str()), 0);
    EXPECT_EQ(test::read_bytes(path("written.wav")).size(), 44u + 2u * 24u * 480u);
}

// Uses the plain fixture because the tool runs as a separate process and loads the models itself.
TEST_F(FullSize, ToolOutputsThatCannotBeWrittenLeaveNoFile) {
    using cli_test::tool_command;
    const std::string source = path("tool_source.wav");
    write_wav(source, 8000);
    const std::string cut_wav = path("tool_cut.wav");
    const std::string cut_npy = path("tool_cut.npy");
    struct Run {
        const char* name;
        std::string command;
        // Empty where no regular file could be left, which skips the existence check.
        std::string output_file;
    };
    // Ignoring SIGXFSZ survives the start of the tool, so an oversized write returns an error
    // instead of killing the process, and the tool can clean up and exit with 1. Shells count
    // ulimit -f in blocks of 512 or 1024 bytes; 8 blocks are at most 8192 bytes, below both the
    // 23,084-byte audio and the 24,576 feature values.
    const std::string limit = "trap '' XFSZ; ulimit -f 8; ";
    const std::vector<Run> runs = {
        {"convert into /dev/full",
         tool_command({"convert", source, source, "/dev/full", "--model", paths_.freevc_manifest, "--wavlm",
                       paths_.wavlm_checkpoint}),
         ""},
        {"convert cut short by the disk",
         limit + tool_command({"convert", source, source, cut_wav, "--model", paths_.freevc_manifest, "--wavlm",
                               paths_.wavlm_checkpoint}),
         cut_wav},
        {"features into a directory", tool_command({"features", source, dir_->root(), "--wavlm", paths_.wavlm_checkpoint}),
         ""},
        {"features cut short by the disk",
         limit + tool_command({"features", source, cut_npy, "--wavlm", paths_.wavlm_checkpoint}), cut_npy},
    };
    for (const auto& run : runs) {
        std::string output;
        EXPECT_EQ(test::run_command(run.command, &output), 1) << run.name << "\n" << output;
        EXPECT_NE(output.find("timbre: "), std::string::npos) << run.name << "\n" << output;
        if (!run.output_file.empty()) {
            EXPECT_FALSE(std::filesystem::exists(run.output_file)) << run.name;
        }
    }
}

// Finite samples the network cannot carry (scaled by 1e30) give no output:
// the extraction and the conversions fail instead of handing over NaN.
TEST_F(FullSizeShared, NonFiniteResultsOfFiniteInputFail) {
    std::vector<float> huge = source_;
    for (float& value : huge) {
        // A float reaches about 3.4e38, so samples near 1 stay finite at 1e30, but a product of
        // two such values, near 1e60, overflows.
        value *= 1e30f;
    }
    const auto count = static_cast<int32_t>(huge.size());
    StderrCapture quiet;
    int32_t dim = 5;
    int32_t frames = 6;
    EXPECT_EQ(wavlm_extract_features(context_->wavlm.get(), huge.data(), count, &dim, &frames), nullptr);
    EXPECT_EQ(timbre_last_status(), TIMBRE_ERROR_MODEL);
    EXPECT_EQ(text_or_none(wavlm_get_last_error()).rfind("Extract: the features are not finite: ", 0), 0u)
        << text_or_none(wavlm_get_last_error());
    EXPECT_EQ(dim, 0);
    EXPECT_EQ(frames, 0);

    int32_t out_count = 9;
    EXPECT_EQ(freevc_convert_audio(context_, huge.data(), count, target_.data(), static_cast<int32_t>(target_.size()),
                                   &out_count),
              nullptr);
    EXPECT_EQ(timbre_last_status(), TIMBRE_ERROR_MODEL);
    // Searches anywhere in the text, since the converter may put its own words in front of the
    // reason.
    EXPECT_NE(text_or_none(freevc_get_last_error()).find(" are not finite: "), std::string::npos)
        << text_or_none(freevc_get_last_error());
    EXPECT_EQ(out_count, 0);

    float embedding[256];
    // Taken from the unscaled target, so in the calls that follow only the source can cause a
    // failure. It must succeed, or the buffer would be used unfilled.
    ASSERT_EQ(freevc_speaker_embedding(context_, target_.data(), static_cast<int32_t>(target_.size()), embedding), 0);
    // Set again because the previous call left 0, which would make the next zero check pass by
    // itself.
    out_count = 9;
    EXPECT_EQ(freevc_convert_with_embedding(context_, huge.data(), count, embedding, &out_count), nullptr);
    EXPECT_EQ(timbre_last_status(), TIMBRE_ERROR_MODEL);
    EXPECT_EQ(out_count, 0);
    // The same call with the samples as they were succeeds.
    float* converted = freevc_convert_with_embedding(context_, source_.data(), count, embedding, &out_count);
    EXPECT_NE(converted, nullptr) << text_or_none(freevc_get_last_error());
    torch_free(converted);
}

// The tool with full-size models: an incomplete WavLM checkpoint is refused
// unless --allow-incomplete, and outputs to /dev/null and to a pipe finish.
TEST_F(FullSize, ToolRefusesIncompleteModelsAndFinishesOnStreams) {
    using cli_test::quoted;
    using cli_test::tool_command;
    // A subfolder of its own keeps the files this table looks at apart from the models and other
    // tests' outputs.
    const std::string root = path("tool_refusals");
    std::filesystem::create_directories(root);
    const std::string source = root + "/source.wav";
    write_wav(source, 8000);
    const std::string incomplete = test::fixture_path("wavlm/post_extract_bias.pt");
    // The flag is the only difference between the paired rows, apart from the result expected, so
    // it alone accounts for refusal or success.
    auto features = [&](const std::string& wavlm, const std::string& out, bool allow) {
        std::vector<std::string> arguments = {"features", source, out, "--wavlm", wavlm};
        if (allow) {
            arguments.push_back("--allow-incomplete");
        }
        return tool_command(arguments);
    };
    auto convert = [&](const std::string& wavlm, const std::string& out, bool allow) {
        std::vector<std::string> arguments = {"convert", source, source, out, "--model", paths_.freevc_manifest,
                                              "--wavlm", wavlm};
        if (allow) {
            arguments.push_back("--allow-incomplete");
        }
        return tool_command(arguments);
    };
    auto piped = [&](const std::string& command, const std::string& into) {
        // Without pipefail the pipeline would report cat's status and hide a failing tool; timeout
        // ends a run that hangs after 600 seconds. The target path is quoted for the inner shell,
        // then the whole command again for the outer one.
        return "timeout 600 bash -o pipefail -c " + quoted(command + " | cat > " + quoted(into));
    };
    // Stops before the network's total, so the check does not depend on how many entries the
    // network has.
    const std::string refused = "WavLM checkpoint " + incomplete + " is incomplete: it fills 1 of the network's ";
    auto wav_of = [&](const std::string& name, size_t samples) {
        // Captures by copy because the returned check runs after wav_of has returned, when
        // references to its parameters would dangle.
        return [=](const std::map<std::string, Entry>& after) {
            // Must be fatal: at() throws for a name that is not in the map.
            ASSERT_EQ(after.count(name), 1u);
            EXPECT_EQ(after.at(name).bytes.size(), 44u + 2u * samples) << name;
        };
    };
    const std::vector<RefusalCase> cases = {
        {"features with an incomplete checkpoint", features(incomplete, root + "/f.npy", false), 1, "timbre: " + refused,
         {}, nullptr},
        {"features with an incomplete checkpoint, --allow-incomplete", features(incomplete, root + "/f.npy", true), 0,
         "wrote " + root + "/f.npy: 24 frames x 1024 features", {"f.npy"}, nullptr},
        {"convert with an incomplete checkpoint", convert(incomplete, root + "/c.wav", false), 1,
         "timbre: WavLM companion: " + refused, {}, nullptr},
        {"convert with an incomplete checkpoint, --allow-incomplete", convert(incomplete, root + "/c.wav", true), 0,
         "wrote " + root + "/c.wav", {"c.wav"}, wav_of("c.wav", 24 * 480)},
        {"convert into /dev/null", convert(paths_.wavlm_checkpoint, "/dev/null", false), 0, "wrote /dev/null", {},
         nullptr},
        {"convert into /dev/stdout piped to another process",
         piped(convert(paths_.wavlm_checkpoint, "/dev/stdout", false), root + "/piped.wav"), 0, "", {"piped.wav"},
         wav_of("piped.wav", 24 * 480)},
    };
    run_refusal_table(root, cases);
}

} // namespace
} // namespace timbre::reliability
