#include "manifest/archive_builder.h"
#include "support/test_support.h"
#include "timbre_manifest.h"

namespace {

using timbre::test::counting_floats;
using timbre::test::StderrCapture;
using timbre::test::TempDir;
using timbre::test::write_archive;
using timbre::test::write_manifest_archive;

std::string entry(const std::string& fields) { return "{" + fields + "}"; }

// A manifest of one tensor "w" read from the 16 floats 0..15 of record "data/s".
std::string manifest_of_w(const std::string& fields) { return "{\"w\": " + entry(fields) + "}"; }

class ManifestReader : public ::testing::Test {
protected:
    // Opens `manifest_text` over record "data/s"; the stderr of the open goes to `log`.
    ManifestData* open(const std::string& manifest_text, std::string* log = nullptr,
                       const std::string& storage = counting_floats(16)) {
        write_manifest_archive(archive_, manifest_text, storage);
        StderrCapture capture;
        ManifestData* manifest = manifest_open(archive_.c_str());
        if (log != nullptr) {
            *log = capture.text();
        }
        return manifest;
    }
    TempDir dir_;
    std::string archive_ = dir_.path("weights.pt");
};

TEST_F(ManifestReader, ReadsATensorFromItsOffset) {
    std::string log;
    ManifestData* manifest =
        open(manifest_of_w(R"("storage_key": "s", "offset": 3, "shape": [2, 3], "stride": [3, 1], "numel": 6)"), &log);
    ASSERT_NE(manifest, nullptr);
    EXPECT_EQ(log, "[manifest] Loaded 1 tensor entries from " + archive_ + "\n");
    EXPECT_EQ(manifest_count(manifest), 1);
    EXPECT_EQ(manifest->path, archive_);
    at::Tensor tensor = manifest_get_tensor(manifest, "w");
    manifest_close(manifest);
    ASSERT_TRUE(tensor.defined());
    EXPECT_TRUE(tensor.is_contiguous());
    EXPECT_TRUE(timbre::test::tensors_identical(tensor, torch::arange(3, 9, torch::kFloat).reshape({2, 3})));
}

TEST_F(ManifestReader, ManifestInASubfolderIsFoundAndTheFirstWins) {
    write_archive(archive_, {{"data/s", counting_floats(4)},
                             {"extra/manifest.json", manifest_of_w(R"("storage_key": "s", "shape": [1], "numel": 1)")},
                             {"later/manifest.json", "{}"}});
    StderrCapture capture;
    ManifestData* manifest = manifest_load(archive_);
    ASSERT_NE(manifest, nullptr);
    EXPECT_EQ(manifest_count(manifest), 1);
    manifest_free(manifest);
}

TEST_F(ManifestReader, ArchiveWithoutManifestIsRefused) {
    write_archive(archive_, {{"data/s", counting_floats(4)}, {"manifest.txt", "{}"}});
    StderrCapture capture;
    EXPECT_EQ(manifest_open(archive_.c_str()), nullptr);
    EXPECT_EQ(capture.text(), "[manifest] No manifest.json in " + archive_ + "\n");
}

TEST_F(ManifestReader, EmptyManifestGivesAnEmptyIndex) {
    std::string log;
    ManifestData* manifest = open("{}", &log);
    ASSERT_NE(manifest, nullptr);
    EXPECT_EQ(manifest_count(manifest), 0);
    EXPECT_EQ(log, "[manifest] Loaded 0 tensor entries from " + archive_ + "\n");
    manifest_close(manifest);
}

TEST_F(ManifestReader, LaterDuplicateReplacesTheEarlier) {
    ManifestData* manifest = open(R"({"w": {"storage_key": "s", "offset": 0, "shape": [1], "numel": 1},)"
                                  R"( "w": {"storage_key": "s", "offset": 5, "shape": [1], "numel": 1}})");
    ASSERT_NE(manifest, nullptr);
    EXPECT_EQ(manifest_count(manifest), 1);
    at::Tensor tensor = manifest_get_tensor(manifest, "w");
    manifest_close(manifest);
    ASSERT_TRUE(tensor.defined());
    EXPECT_EQ(tensor.item<float>(), 5.0f);
}

TEST_F(ManifestReader, EmptyShapeGivesAScalar) {
    ManifestData* manifest = open(manifest_of_w(R"("storage_key": "s", "offset": 7, "shape": [], "numel": 1)"));
    ASSERT_NE(manifest, nullptr);
    at::Tensor tensor = manifest_get_tensor(manifest, "w");
    manifest_close(manifest);
    ASSERT_TRUE(tensor.defined());
    EXPECT_EQ(tensor.dim(), 0);
    EXPECT_EQ(tensor.item<float>(), 7.0f);
}

TEST_F(ManifestReader, MissingOffsetAndShapeTakeTheirDefaults) {
    ManifestData* manifest = open(R"({"no_start": {"storage_key": "s", "shape": [2], "numel": 2},)"
                                  R"( "scalar": {"storage_key": "s", "offset": 9, "numel": 1}})");
    ASSERT_NE(manifest, nullptr);
    at::Tensor first = manifest_get_tensor(manifest, "no_start");
    at::Tensor scalar = manifest_get_tensor(manifest, "scalar");
    manifest_close(manifest);
    ASSERT_TRUE(first.defined());
    EXPECT_TRUE(timbre::test::tensors_identical(first, torch::tensor({0.0f, 1.0f})));
    ASSERT_TRUE(scalar.defined());
    EXPECT_EQ(scalar.dim(), 0);
    EXPECT_EQ(scalar.item<float>(), 9.0f);
}

TEST_F(ManifestReader, MissingStorageKeyLooksForTheBareDataFolder) {
    ManifestData* manifest = open(manifest_of_w(R"("offset": 0, "shape": [1], "numel": 1)"));
    ASSERT_NE(manifest, nullptr);
    StderrCapture capture;
    at::Tensor tensor = manifest_get_tensor(manifest, "w");
    std::string log = capture.text();
    manifest_close(manifest);
    EXPECT_FALSE(tensor.defined());
    EXPECT_EQ(log.rfind("[manifest] Failed to load tensor w: ", 0), 0u) << log;
    EXPECT_NE(log.find("data/"), std::string::npos) << log;
    EXPECT_EQ(log.back(), '\n');
}

TEST_F(ManifestReader, NumelWithoutDigitsFailsTheLoad) {
    std::string log;
    EXPECT_EQ(open(manifest_of_w(R"("storage_key": "s", "shape": [1], "numel": "one")"), &log), nullptr);
    EXPECT_EQ(log, "[manifest] Failed: stoll\n");
}

TEST_F(ManifestReader, BlanksInShapeArraysReadTheSame) {
    ManifestData* manifest = open(R"({"tight": {"storage_key": "s", "shape": [2,2], "numel": 4},)"
                                  "\"loose\": {\"storage_key\": \"s\", \"shape\": [ 2 ,\t2\n ], \"numel\": 4}}");
    ASSERT_NE(manifest, nullptr);
    at::Tensor tight = manifest_get_tensor(manifest, "tight");
    at::Tensor loose = manifest_get_tensor(manifest, "loose");
    manifest_close(manifest);
    ASSERT_TRUE(tight.defined());
    EXPECT_TRUE(timbre::test::tensors_identical(tight, loose));
    EXPECT_EQ(tight.sizes(), (std::vector<int64_t>{2, 2}));
}

TEST_F(ManifestReader, RecordMustHoldOffsetPlusNumelFloats) {
    ManifestData* manifest = open(R"({"fits": {"storage_key": "s", "offset": 2, "shape": [4], "numel": 4},)"
                                  R"( "spills": {"storage_key": "s", "offset": 2, "shape": [5], "numel": 5}})",
                                  nullptr, counting_floats(6));
    ASSERT_NE(manifest, nullptr);
    StderrCapture capture;
    at::Tensor fits = manifest_get_tensor(manifest, "fits");
    at::Tensor spills = manifest_get_tensor(manifest, "spills");
    std::string log = capture.text();
    manifest_close(manifest);
    ASSERT_TRUE(fits.defined());
    EXPECT_TRUE(timbre::test::tensors_identical(fits, torch::arange(2, 6, torch::kFloat)));
    EXPECT_FALSE(spills.defined());
    EXPECT_EQ(log, "[manifest] Data too small for spills\n");
}

TEST_F(ManifestReader, AbsentNameGivesUndefinedTensorSilently) {
    ManifestData* manifest = open(manifest_of_w(R"("storage_key": "s", "shape": [1], "numel": 1)"));
    ASSERT_NE(manifest, nullptr);
    StderrCapture capture;
    EXPECT_FALSE(manifest_get_tensor(manifest, "v").defined());
    EXPECT_FALSE(manifest_get_tensor(nullptr, "w").defined());
    EXPECT_EQ(capture.text(), "");
    manifest_close(manifest);
}

TEST_F(ManifestReader, TensorOutlivesTheHandle) {
    ManifestData* manifest = open(manifest_of_w(R"("storage_key": "s", "offset": 1, "shape": [3], "numel": 3)"));
    ASSERT_NE(manifest, nullptr);
    at::Tensor tensor = manifest_get_tensor(manifest, "w");
    manifest_free(manifest);
    ASSERT_TRUE(tensor.defined());
    EXPECT_TRUE(timbre::test::tensors_identical(tensor, torch::tensor({1.0f, 2.0f, 3.0f})));
}

TEST_F(ManifestReader, NullArgumentsFailQuietly) {
    EXPECT_EQ(manifest_count(nullptr), -1);
    manifest_close(nullptr);
    manifest_free(nullptr);
    StderrCapture capture;
    EXPECT_EQ(manifest_open(nullptr), nullptr);
    EXPECT_EQ(capture.text(), "[manifest] Failed: path is NULL\n");
}

TEST_F(ManifestReader, FilesThatAreNotArchivesFail) {
    timbre::test::write_text(archive_, "not a zip file at all");
    for (const std::string& path : {archive_, dir_.path("absent.pt"), dir_.root()}) {
        StderrCapture capture;
        EXPECT_EQ(manifest_load(path), nullptr) << path;
        std::string log = capture.text();
        EXPECT_EQ(log.rfind("[manifest] Failed: ", 0), 0u) << log;
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    }
}

// Entries that could make a read leave its record are refused when indexed.
struct HostileEntry {
    const char* fields;
    const char* line;
};

class HostileEntries : public ManifestReader, public ::testing::WithParamInterface<HostileEntry> {};

TEST_P(HostileEntries, AreRefusedWithALineNamingThem) {
    std::string log;
    ManifestData* manifest = open(manifest_of_w(GetParam().fields), &log);
    ASSERT_NE(manifest, nullptr);
    EXPECT_EQ(log, std::string(GetParam().line) + "[manifest] Loaded 0 tensor entries from " + archive_ + "\n");
    EXPECT_EQ(manifest_count(manifest), 0);
    StderrCapture capture;
    EXPECT_FALSE(manifest_get_tensor(manifest, "w").defined());
    EXPECT_EQ(capture.text(), "");
    manifest_close(manifest);
}

INSTANTIATE_TEST_SUITE_P(
    ManifestReader, HostileEntries,
    ::testing::Values(
        HostileEntry{R"("storage_key": "s", "offset": -1, "shape": [1], "numel": 1)",
                     "[manifest] Bad entry for w: negative offset -1\n"},
        HostileEntry{R"("storage_key": "s", "offset": 2147483648, "shape": [1], "numel": 1)",
                     "[manifest] Bad entry for w: offset 2147483648 beyond 2147483647\n"},
        HostileEntry{R"("storage_key": "s", "offset": 4294967296, "shape": [1], "numel": 1)",
                     "[manifest] Bad entry for w: offset 4294967296 beyond 2147483647\n"},
        HostileEntry{R"("storage_key": "s", "shape": [4, 4], "numel": 4)",
                     "[manifest] Bad entry for w: shape holds 16 elements but numel is 4\n"},
        HostileEntry{R"("storage_key": "s", "shape": [4], "stride": [1])",
                     "[manifest] Bad entry for w: shape holds 4 elements but numel is 0\n"},
        HostileEntry{R"("storage_key": "s", "shape": [-2, -2], "numel": 4)",
                     "[manifest] Bad entry for w: negative size -2 in shape\n"},
        HostileEntry{R"("storage_key": "s", "shape": [4294967296, 4294967296], "numel": 0)",
                     "[manifest] Bad entry for w: shape element count overflows\n"},
        HostileEntry{R"("storage_key": "s", "shape": [2], "numel": -9223372036854775808)",
                     "[manifest] Bad entry for w: shape holds 2 elements but numel is -9223372036854775808\n"}));

TEST_F(ManifestReader, RefusedDuplicateRemovesTheEarlierEntry) {
    std::string log;
    ManifestData* manifest = open(R"({"w": {"storage_key": "s", "shape": [1], "numel": 1},)"
                                  R"( "w": {"storage_key": "s", "offset": -4, "shape": [1], "numel": 1}})",
                                  &log);
    ASSERT_NE(manifest, nullptr);
    EXPECT_EQ(manifest_count(manifest), 0);
    manifest_close(manifest);
}

TEST_F(ManifestReader, HugeConsistentEntryIsTooSmallWithoutAllocating) {
    ManifestData* manifest =
        open(manifest_of_w(R"("storage_key": "s", "offset": 2147483647, "shape": [1000000000000000], )"
                           R"("numel": 1000000000000000)"));
    ASSERT_NE(manifest, nullptr);
    StderrCapture capture;
    EXPECT_FALSE(manifest_get_tensor(manifest, "w").defined());
    EXPECT_EQ(capture.text(), "[manifest] Data too small for w\n");
    manifest_close(manifest);
}

TEST_F(ManifestReader, HandBuiltHandleWithBadEntryIsRefusedOnRead) {
    write_manifest_archive(archive_, "{}");
    ManifestData manifest;
    manifest.path = archive_;
    auto& meta = manifest.entries["w"];
    meta.storage_key = "s";
    meta.offset = -3;
    meta.shape = {2};
    meta.numel = 2;
    StderrCapture capture;
    EXPECT_FALSE(manifest_get_tensor(&manifest, "w").defined());
    meta.offset = 0;
    meta.numel = 1;
    EXPECT_FALSE(manifest_get_tensor(&manifest, "w").defined());
    EXPECT_EQ(capture.text(), "[manifest] Bad entry for w: negative offset -3\n"
                              "[manifest] Bad entry for w: shape holds 2 elements but numel is 1\n");
}

TEST_F(ManifestReader, EmptyTensorNeedsNoData) {
    ManifestData* manifest =
        open(manifest_of_w(R"("storage_key": "s", "offset": 0, "shape": [0, 3], "numel": 0)"), nullptr, "");
    ASSERT_NE(manifest, nullptr);
    at::Tensor tensor = manifest_get_tensor(manifest, "w");
    manifest_close(manifest);
    ASSERT_TRUE(tensor.defined());
    EXPECT_EQ(tensor.sizes(), (std::vector<int64_t>{0, 3}));
}

} // namespace
