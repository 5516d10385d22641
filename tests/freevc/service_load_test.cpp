/*
 * Checks the loading and unloading of the converter: what full, partial and unusable manifests
 * give, which options are refused, what a WavLM path changes and who releases the WavLM. The
 * FreeVCLoad tests share one manifest written from a network whose parameters are at hand, so a
 * loaded context can be compared with it name by name. Failures that need no such network have a
 * suite of their own. Errors are read back through the last status, the last error text and the
 * captured stderr, and a context that loads is handed back with freevc_unload.
 */
#include <cerrno>
#include <cstring>
#include <string>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <torch/torch.h>

#include "base/status.h"
#include "freevc/freevc_context.h"
#include "freevc_network/freevc_key_map.h"
#include "manifest/manifest_writer.h"
#include "model_tools/transformers_folder_writer.h"
#include "service_support.h"
#include "support/test_support.h"
#include "timbre.h"

namespace timbre::freevc {
namespace {

using timbre::test::StderrCapture;
using timbre::test::TempDir;

// The parameters of `network` under their manifest names.
std::vector<manifest::NamedTensor> manifest_tensors(FreeVCModelImpl& network) {
    // Turns the network's names into those the loader looks up, so parameter
    // flow.flows.3.post.bias is stored as flow.flows.6.post.bias. The detached tensors share their
    // storage with the network and carry no gradient history.
    std::vector<manifest::NamedTensor> tensors;
    for (const auto& item : network.named_parameters(/*recurse=*/true)) {
        tensors.emplace_back(freevc_key_map(item.key()), item.value().detach());
    }
    return tensors;
}

// Builds the network and writes its full manifest once for the whole suite. The tests only read
// these, and those that need another file write it into the same directory under a name of their
// own.
class FreeVCLoad : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The directory comes first, as the manifest's path is formed from it.
        dir_ = new TempDir;
        source_ = new FreeVCModel(test::make_network(99));
        full_path_ = dir_->path("full.manifest");
        // The first star reaches the module holder, the second the network inside it.
        manifest::write_manifest(full_path_, manifest_tensors(**source_));
    }
    static void TearDownTestSuite() {
        delete source_;
        delete dir_;
    }
    // Held by pointer, so that the directory and the network are made and released by the suite's
    // set-up and tear-down and not at program start and exit.
    static TempDir* dir_;
    static FreeVCModel* source_;
    static std::string full_path_;
};
TempDir* FreeVCLoad::dir_ = nullptr;
FreeVCModel* FreeVCLoad::source_ = nullptr;
std::string FreeVCLoad::full_path_;

TEST_F(FreeVCLoad, FullManifestFillsEveryParameterUnderTheKeyMap) {
    StderrCapture capture;
    // A null WavLM path is a valid choice and not a failed load: the context comes back without a
    // WavLM and the log has no warning.
    FreeVCContext* context = freevc_load(full_path_.c_str(), nullptr, 0);
    const std::string log = capture.text();
    ASSERT_NE(context, nullptr) << log;
    EXPECT_NE(log.find("[freevc] Loaded 471 params from " + full_path_ + "\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("WARNING"), std::string::npos);
    EXPECT_EQ(context->wavlm, nullptr);
    EXPECT_EQ(context->device.str(), "cpu");
    // The loaded network has to be in evaluation mode.
    EXPECT_FALSE(context->model->is_training());

    const auto loaded = context->model->named_parameters(true);
    const auto expected = (*source_)->named_parameters(true);
    // The loop below walks the expected names only, so the equal count is what rules out
    // additional parameters in the loaded network.
    ASSERT_EQ(loaded.size(), 471u);
    for (const auto& item : expected) {
        EXPECT_TRUE(timbre::test::tensors_identical(loaded[item.key()], item.value().detach())) << item.key();
    }
    freevc_unload(context);
}

// The flag is a wish, not a demand: without a CUDA device the load succeeds on the CPU and says
// nothing about it. With a device the result would differ, hence the skip.
TEST_F(FreeVCLoad, CudaFlagWithoutCudaGivesTheCpuSilently) {
    if (torch::cuda::is_available()) {
        GTEST_SKIP() << "a CUDA device is present";
    }
    StderrCapture capture;
    FreeVCContext* context = freevc_load(full_path_.c_str(), nullptr, 1);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->device.str(), "cpu");
    EXPECT_EQ(capture.text().find("WARNING"), std::string::npos);
    freevc_unload(context);
}

TEST_F(FreeVCLoad, PartialManifestLoadsWithSkipLines) {
    const std::string path = dir_->path("partial.manifest");
    const auto all = manifest_tensors(**source_);
    // enc_p.pre.weight, enc_p.pre.bias and the last coupling layer's post bias.
    std::vector<manifest::NamedTensor> some;
    // These are manifest names, so flow.flows.6 is the network's coupling layer 3, which is
    // compared under that number further down.
    for (const auto& tensor : all) {
        if (tensor.first == "enc_p.pre.weight" || tensor.first == "enc_p.pre.bias" ||
            tensor.first == "flow.flows.6.post.bias") {
            some.push_back(tensor);
        }
    }
    ASSERT_EQ(some.size(), 3u);
    manifest::write_manifest(path, some);

    torch::manual_seed(5);
    // Built from the same seed that is set again just before the load. The loader's network then
    // draws the same starting values, which makes the parameters it skips predictable.
    const FreeVCModel fresh; // the values a freshly built network starts from
    torch::manual_seed(5);
    StderrCapture capture;
    FreeVCContext* context = freevc_load(path.c_str(), nullptr, 0);
    const std::string log = capture.text();
    ASSERT_NE(context, nullptr) << log;
    EXPECT_NE(log.find("[freevc] Loaded 3 params from " + path + "\n"), std::string::npos) << log;
    // Of the 471 parameters 3 are in the manifest, and each of the other 468 gets its own line.
    EXPECT_EQ(test::count_occurrences(log, "SKIP: "), 468) << log;
    EXPECT_NE(log.find("SKIP: flow.flows.0.pre.weight -> flow.flows.0.pre.weight"), std::string::npos);
    // A skip line gives the network's name and then the name that was looked up, here with the
    // index doubled from 2 to 4.
    EXPECT_NE(log.find("SKIP: flow.flows.2.post.bias -> flow.flows.4.post.bias"), std::string::npos);

    const auto params = context->model->named_parameters(true);
    const auto source = (*source_)->named_parameters(true);
    // Compared under the network's own name, which shows that the entry for flow.flows.6 landed in
    // layer 3.
    EXPECT_TRUE(timbre::test::tensors_identical(params["flow.flows.3.post.bias"], source["flow.flows.3.post.bias"]));
    EXPECT_TRUE(timbre::test::tensors_identical(params["enc_p.pre.weight"], source["enc_p.pre.weight"]));
    // A skipped weight-normalised magnitude keeps its constructor value of ones.
    EXPECT_TRUE(timbre::test::tensors_identical(params["dec.ups.0.weight_g"],
                                                torch::ones_like(params["dec.ups.0.weight_g"])));
    // Unmatched parameters keep the values the constructors drew.
    const auto fresh_params = fresh->named_parameters(true);
    EXPECT_TRUE(timbre::test::tensors_identical(params["dec.conv_post.weight"], fresh_params["dec.conv_post.weight"]));
    freevc_unload(context);
}

TEST_F(FreeVCLoad, ManifestWithoutMatchingEntriesFails) {
    const std::string path = dir_->path("unrelated.manifest");
    // The second name looks like one of the network's but is not a name the loader asks for: layer
    // 1 is looked up as flow.flows.2.post.bias, and mapped indices are even.
    manifest::write_manifest(path, {{"something.else", torch::ones({3})}, {"flow.flows.1.post.bias", torch::ones({96})}});
    StderrCapture capture;
    EXPECT_EQ(freevc_load(path.c_str(), nullptr, 0), nullptr);
    const std::string log = capture.text();
    EXPECT_NE(log.find("[freevc] ERROR: " + std::string("Manifest " + path + ": none of the network's parameters is in it") + "\n"), std::string::npos) << log;
    EXPECT_EQ(std::string(freevc_get_last_error()), "Manifest " + path + ": none of the network's parameters is in it");
    EXPECT_EQ(timbre_last_status(), TIMBRE_ERROR_MODEL);
    // The line with the count belongs to a successful load and must not come before the error.
    EXPECT_EQ(log.find("[freevc] Loaded"), std::string::npos);
}

TEST_F(FreeVCLoad, ShapeMismatchesOnlyCountAsNoParameters) {
    const std::string path = dir_->path("mismatch.manifest");
    // The name is right and the shape is wrong. Such an entry is not counted, so the result is the
    // same error as for a manifest with foreign names only.
    manifest::write_manifest(path, {{"enc_p.pre.bias", torch::ones({5})}});
    StderrCapture capture;
    EXPECT_EQ(freevc_load(path.c_str(), nullptr, 0), nullptr);
    EXPECT_EQ(std::string(freevc_get_last_error()), "Manifest " + path + ": none of the network's parameters is in it");
}

TEST(FreeVCLoadFailures, NullModelPath) {
    StderrCapture capture;
    EXPECT_EQ(freevc_load(nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(capture.text(), "[freevc] ERROR: NULL path\n");
    EXPECT_STREQ(freevc_get_last_error(), "NULL path");
    EXPECT_EQ(timbre_last_status(), TIMBRE_ERROR_INVALID_ARGUMENT);
}

TEST(FreeVCLoadFailures, MissingManifest) {
    TempDir dir;
    const std::string path = dir.path("absent.manifest");
    StderrCapture capture;
    EXPECT_EQ(freevc_load(path.c_str(), nullptr, 0), nullptr);
    const std::string log = capture.text();
    // The reason is taken from strerror, so the test follows the platform's own wording.
    const std::string reason = "Cannot open manifest " + path + ": " + std::strerror(ENOENT);
    EXPECT_NE(log.find("[freevc] ERROR: " + reason + "\n"), std::string::npos) << log;
    EXPECT_EQ(std::string(freevc_get_last_error()), reason);
    EXPECT_EQ(timbre_last_status(), TIMBRE_ERROR_IO);
}

TEST(FreeVCLoadFailures, FileThatIsNoManifestIsAFormatError) {
    TempDir dir;
    const std::string path = dir.path("text.manifest");
    // The file exists and can be read but is no zip archive, which separates the format error from
    // the I/O error of a missing file.
    timbre::test::write_text(path, "{}");
    StderrCapture capture;
    EXPECT_EQ(freevc_load(path.c_str(), nullptr, 0), nullptr);
    EXPECT_EQ(std::string(freevc_get_last_error()), "Manifest " + path + " is not a weights archive (no readable zip directory)");
    EXPECT_EQ(timbre_last_status(), TIMBRE_ERROR_FORMAT);
}

// The options are checked before the manifest is looked at.
TEST(FreeVCLoadFailures, LoadOptionsAreCheckedFirst) {
    // The path leads nowhere, and that makes the order visible: an I/O status means the options
    // were passed and the manifest was tried, an invalid argument means the options ended the call
    // first.
    TempDir dir;
    const std::string absent = dir.path("absent.manifest");
    TimbreLoadOptions options;
    timbre_load_options_init(&options);
    StderrCapture quiet;
    // Null options are accepted and stand for the defaults, so this call gets as far as the
    // missing file.
    EXPECT_EQ(freevc_load_with_options(absent.c_str(), nullptr, nullptr), nullptr);
    EXPECT_EQ(timbre_last_status(), TIMBRE_ERROR_IO);
    EXPECT_EQ(std::string(freevc_get_last_error()), "Cannot open manifest " + absent + ": " + std::strerror(ENOENT));
    // The size has to match exactly. Zero is what a zeroed record would hold, and two bytes less
    // is a near miss.
    for (const int32_t size : {0, static_cast<int32_t>(sizeof(TimbreLoadOptions)) - 2}) {
        SCOPED_TRACE(size);
        TimbreLoadOptions changed = options;
        changed.struct_size = size;
        EXPECT_EQ(freevc_load_with_options(absent.c_str(), nullptr, &changed), nullptr);
        EXPECT_EQ(timbre_last_status(), TIMBRE_ERROR_INVALID_ARGUMENT);
        EXPECT_EQ(std::string(freevc_get_last_error()),
                  "Load options: struct_size is " + std::to_string(size) + ", expected " +
                      std::to_string(sizeof(TimbreLoadOptions)) + " (fill the record with timbre_load_options_init)");
    }
    TimbreLoadOptions reserved = options;
    reserved.reserved[3] = 1;
    // The model path is null as well, so two errors compete, and the one about the options must
    // win. With good options the next call reports the path.
    EXPECT_EQ(freevc_load_with_options(nullptr, nullptr, &reserved), nullptr);
    EXPECT_STREQ(freevc_get_last_error(), "Load options: reserved fields must be 0, found 1");
    EXPECT_EQ(freevc_load_with_options(nullptr, nullptr, &options), nullptr);
    EXPECT_STREQ(freevc_get_last_error(), "NULL path");
}

TEST_F(FreeVCLoad, OptionsLoadWhatTheFlagLoads) {
    StderrCapture capture;
    // No options at all and a freshly initialised record have to give the same result: the CPU and
    // every parameter of the manifest.
    FreeVCContext* from_defaults = freevc_load_with_options(full_path_.c_str(), nullptr, nullptr);
    TimbreLoadOptions options;
    timbre_load_options_init(&options);
    FreeVCContext* from_options = freevc_load_with_options(full_path_.c_str(), nullptr, &options);
    ASSERT_NE(from_defaults, nullptr) << capture.text();
    ASSERT_NE(from_options, nullptr) << capture.text();
    EXPECT_EQ(timbre_last_status(), TIMBRE_OK);
    for (FreeVCContext* context : {from_defaults, from_options}) {
        EXPECT_EQ(context->device.str(), "cpu");
        const auto loaded = context->model->named_parameters(true);
        for (const auto& item : (*source_)->named_parameters(true)) {
            ASSERT_TRUE(timbre::test::tensors_identical(loaded[item.key()], item.value().detach())) << item.key();
        }
        freevc_unload(context);
    }
}

// The speaker filterbank is built once, at the load, on the scale the options name.
TEST_F(FreeVCLoad, SpeakerFilterbankFollowsTheOption) {
    StderrCapture capture;
    TimbreLoadOptions options;
    timbre_load_options_init(&options);
    // The same record serves both rounds with only this field changed, so a difference in the
    // filterbank can come from nothing else.
    for (const auto& [htk, scale] : {std::pair{0, MelScale::slaney}, std::pair{1, MelScale::htk}}) {
        options.htk_speaker_mel = htk;
        FreeVCContext* context = freevc_load_with_options(full_path_.c_str(), nullptr, &options);
        ASSERT_NE(context, nullptr) << capture.text();
        // The expected filterbank is made by the test support on the named scale and has to match
        // value for value.
        EXPECT_TRUE(timbre::test::tensors_identical(context->speaker_filterbank, test::speaker_filterbank(scale)))
            << htk;
        freevc_unload(context);
    }
}

TEST(FreeVCLoadFailures, ErrorTextIsPerThreadAndSurvivesSuccess) {
    StderrCapture capture;
    EXPECT_EQ(freevc_load(nullptr, nullptr, 0), nullptr);
    // Starts as a text that is not null, so the null seen below must have come from the call in
    // the other thread.
    const char* other_thread_text = "unset";
    // The new thread has had no failure of its own. The join makes sure its answer is written
    // before it is read.
    std::thread([&] { other_thread_text = freevc_get_last_error(); }).join();
    EXPECT_EQ(other_thread_text, nullptr);
    // Unloading null succeeds and must leave the earlier error text in place.
    freevc_unload(nullptr);
    EXPECT_STREQ(freevc_get_last_error(), "NULL path");
}

TEST_F(FreeVCLoad, BadWavLMPathWarnsAndStillReturnsTheContext) {
    const std::string wavlm_path = dir_->path("no-wavlm.pt");
    StderrCapture capture;
    FreeVCContext* context = freevc_load(full_path_.c_str(), wavlm_path.c_str(), 0);
    const std::string log = capture.text();
    ASSERT_NE(context, nullptr) << log;
    EXPECT_EQ(context->wavlm, nullptr);
    // The load counts as a success, so the WavLM's failure shows only as a warning and not in the
    // last status.
    EXPECT_EQ(timbre_last_status(), TIMBRE_OK);
    EXPECT_NE(log.find("[freevc] WARNING: WavLM load failed, voice conversion won't work: Not found: " + wavlm_path +
                       "\n"),
              std::string::npos)
        << log;
    // The conversion says why it cannot run.
    const std::vector<float> samples(1600, 0.1f);
    int32_t out_count = 0;
    EXPECT_EQ(freevc_convert_audio(context, samples.data(), 1600, samples.data(), 1600, &out_count), nullptr);
    EXPECT_EQ(timbre_last_status(), TIMBRE_ERROR_MODEL);
    // The context remembers why the WavLM failed and adds the reason in brackets. A context loaded
    // without a WavLM path gives the bare text instead.
    EXPECT_EQ(std::string(freevc_get_last_error()), "WavLM not loaded (Not found: " + wavlm_path + ")");
    freevc_unload(context);
}

TEST_F(FreeVCLoad, AContentEncoderOtherThanWavLMLargeIsRefusedAndNamed) {
    // A complete model folder of a small WavLM: it loads as an encoder, not as the converter's.
    const std::string folder = dir_->path("small-wavlm");
    // The weights are simply those of construction, since the refusal is about the size of the
    // model and not its values.
    wavlm::WavLMModel small(wavlm::WavLMShape{64, 96, 16, 2});
    model_tools::write_transformers_folder(folder, *small);
    TimbreLoadOptions options;
    timbre_load_options_init(&options);
    StderrCapture capture;
    FreeVCContext* context = freevc_load_with_options(full_path_.c_str(), folder.c_str(), &options);
    // Unlike a path that does not exist, which leaves a context without a WavLM, an encoder of the
    // wrong size fails the whole load.
    EXPECT_EQ(context, nullptr);
    EXPECT_EQ(timbre_last_status(), TIMBRE_ERROR_MODEL);
    const std::string text = timbre_last_error() != nullptr ? timbre_last_error() : "";
    EXPECT_NE(text.find(folder), std::string::npos) << text;
    EXPECT_NE(text.find("WavLM Large"), std::string::npos) << text;
    // Does nothing for the expected null and releases the context if the load returned one after
    // all.
    freevc_unload(context);
}

TEST_F(FreeVCLoad, WithoutWavLMConversionFails) {
    FreeVCContext* context = nullptr;
    {
        // A capture of its own for the load, so that the later one holds nothing but the line of
        // the conversion.
        StderrCapture capture;
        context = freevc_load(full_path_.c_str(), nullptr, 0);
    }
    ASSERT_NE(context, nullptr);
    const std::vector<float> samples(16000, 0.1f);
    // A value no failed call would leave by chance: the 0 checked below shows that the count is
    // reset on failure.
    int32_t out_count = 77;
    StderrCapture capture;
    EXPECT_EQ(freevc_convert_audio(context, samples.data(), 16000, samples.data(), 16000, &out_count), nullptr);
    EXPECT_EQ(out_count, 0);
    EXPECT_EQ(capture.text(), "[freevc] ERROR: WavLM not loaded\n");
    EXPECT_STREQ(freevc_get_last_error(), "WavLM not loaded");
    EXPECT_EQ(timbre_last_status(), TIMBRE_ERROR_MODEL);
    freevc_unload(context);
}

TEST_F(FreeVCLoad, UnloadWritesOneLineAndNullIsSilent) {
    FreeVCContext* context = nullptr;
    {
        // Takes up the lines of the load, as the capture around the unload is compared as a whole.
        StderrCapture capture;
        context = freevc_load(full_path_.c_str(), nullptr, 0);
    }
    ASSERT_NE(context, nullptr);
    {
        StderrCapture capture;
        freevc_unload(context);
        EXPECT_EQ(capture.text(), "[freevc] Unloaded\n");
    }
    StderrCapture capture;
    freevc_unload(nullptr);
    EXPECT_EQ(capture.text(), "");
}

// The WavLM companion belongs to the converter alone: one release, with the
// converter's, however the converter goes.
TEST(FreeVCUnload, ReleasesTheWavLMCompanionOnce) {
    // The first round goes through freevc_unload, the second through the destructor alone.
    for (const bool through_the_interface : {true, false}) {
        SCOPED_TRACE(through_the_interface);
        // The companion's network holder shares its life with a probe, so
        // that its release shows without building the full-size network.
        auto probe = std::make_shared<int>(0);
        // Observes the probe without owning it, and so expires when the last owner is gone.
        const std::weak_ptr<int> watch = probe;
        auto* wavlm = new WavLMContext;
        // This shared_ptr constructor shares the probe's count but points to null. The WavLM
        // therefore holds no network and still keeps the probe alive for as long as its holder
        // exists.
        wavlm->model = wavlm::WavLMModel(std::shared_ptr<wavlm::WavLMModelImpl>(probe, nullptr));
        // Gives up the local share, which leaves the WavLM as the only owner. Otherwise the watch
        // could not expire below.
        probe.reset();
        auto context = std::make_unique<FreeVCContext>(test::shared_network(), test::cpu(), test::speaker_filterbank(), wavlm);
        ASSERT_EQ(context->wavlm.get(), wavlm);
        // The probe must still be alive here, or its end after the release would prove nothing.
        ASSERT_FALSE(watch.expired());
        StderrCapture capture;
        if (through_the_interface) {
            // release() hands over ownership, so the unload is the only one to delete the context.
            // With get() the unique_ptr would delete it a second time.
            freevc_unload(context.release());
        } else {
            context.reset();
        }
        EXPECT_TRUE(watch.expired());
        // One line from the converter and none from the WavLM unit: the
        // companion goes with the converter, not through the WavLM export.
        EXPECT_EQ(capture.text(), through_the_interface ? "[freevc] Unloaded\n" : "");
        EXPECT_EQ(timbre_last_status(), TIMBRE_OK);
    }
}

} // namespace
} // namespace timbre::freevc
