/*
 * Writes small weights archives into a temporary folder, opens them through the manifest functions
 * and checks the index, the tensors, the last status and error text, and what reaches stderr.
 * Opening parses the manifest and judges its entries, while storage records are looked up only by
 * a later manifest_get_tensor, so a missing or short record shows at that call. By default the
 * record holds the floats 0, 1, 2 and so on, so the values of a tensor tell where it was read. A
 * handle from the fixture's open belongs to the test, which has to release it.
 */
#include <cerrno>
#include <cstring>
#include <functional>

#include "manifest/archive_builder.h"
#include "support/test_support.h"
#include "timbre_manifest.h"

namespace {

using timbre::test::counting_floats;
using timbre::test::StderrCapture;
using timbre::test::TempDir;
using timbre::test::write_archive;
using timbre::test::write_manifest_archive;

// Callers pass only the members of a JSON object; the braces are added here.
std::string entry(const std::string& fields) { return "{" + fields + "}"; }

// This thread's last failure text, or "(none)".
std::string last_error() { return timbre_last_error() != nullptr ? timbre_last_error() : "(none)"; }

// A manifest of one tensor "w" read from the 16 floats 0..15 of record "data/s".
std::string manifest_of_w(const std::string& fields) { return "{\"w\": " + entry(fields) + "}"; }

// Gives each test its own folder and archive path. The open helper hands back whatever
// manifest_open returned, null included, so a test checks the handle before using it.
class ManifestReader : public ::testing::Test {
protected:
    // Opens `manifest_text` over record "data/s"; the stderr of the open goes to `log`.
    ManifestData* open(const std::string& manifest_text, std::string* log = nullptr,
                       const std::string& storage = counting_floats(16)) {
        // Each call writes the archive anew at the same path.
        write_manifest_archive(archive_, manifest_text, storage);
        // The capture ends with this helper, so a test that checks the output of later calls needs
        // a capture of its own.
        StderrCapture capture;
        ManifestData* manifest = manifest_open(archive_.c_str());
        if (log != nullptr) {
            *log = capture.text();
        }
        return manifest;
    }
    // The folder has to be declared before the path, because members are initialised in the order
    // of their declaration and the path is built from the folder.
    TempDir dir_;
    std::string archive_ = dir_.path("weights.pt");
};

TEST_F(ManifestReader, ReadsATensorFromItsOffset) {
    std::string log;
    ManifestData* manifest =
        open(manifest_of_w(R"("storage_key": "s", "offset": 3, "shape": [2, 3], "stride": [3, 1], "numel": 6)"), &log);
    // The offset counts floats and not bytes: offset 3 with 6 elements selects the values 3 to 8.
    // The strides [3, 1] are those of a contiguous [2, 3] tensor.
    ASSERT_NE(manifest, nullptr);
    EXPECT_EQ(log, "[manifest] Loaded 1 tensor entries from " + archive_ + "\n");
    EXPECT_EQ(manifest_count(manifest), 1);
    EXPECT_EQ(manifest->path, archive_);
    at::Tensor tensor = manifest_get_tensor(manifest, "w");
    // The handle is closed before the values are compared, so the tensor may not depend on it.
    manifest_close(manifest);
    ASSERT_TRUE(tensor.defined());
    EXPECT_TRUE(tensor.is_contiguous());
    EXPECT_TRUE(timbre::test::tensors_identical(tensor, torch::arange(3, 9, torch::kFloat).reshape({2, 3})));
}

TEST_F(ManifestReader, ManifestInASubfolderIsFoundAndTheFirstWins) {
    // The two manifests differ in their number of entries, so a count of 1 shows that the first
    // was taken; the later one would give 0.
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
    // A record with a similar name does not count as the manifest, even though its text would
    // parse.
    write_archive(archive_, {{"data/s", counting_floats(4)}, {"manifest.txt", "{}"}});
    StderrCapture capture;
    EXPECT_EQ(manifest_open(archive_.c_str()), nullptr);
    EXPECT_EQ(timbre_last_status(), TIMBRE_ERROR_FORMAT);
    EXPECT_EQ(last_error(), "Manifest " + archive_ + " holds no manifest.json record");
}

TEST_F(ManifestReader, EmptyManifestGivesAnEmptyIndex) {
    std::string log;
    ManifestData* manifest = open("{}", &log);
    // A manifest without entries is a success with a valid handle, not a failure.
    ASSERT_NE(manifest, nullptr);
    EXPECT_EQ(manifest_count(manifest), 0);
    EXPECT_EQ(log, "[manifest] Loaded 0 tensor entries from " + archive_ + "\n");
    manifest_close(manifest);
}

TEST_F(ManifestReader, LaterDuplicateReplacesTheEarlier) {
    // Both entries are valid and differ only in their offset, so the value read tells which one
    // was kept: 0.0 for the first, 5.0 for the second.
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
    // An empty shape is a product of no sizes, which is 1, so it agrees with numel 1.
    ManifestData* manifest = open(manifest_of_w(R"("storage_key": "s", "offset": 7, "shape": [], "numel": 1)"));
    ASSERT_NE(manifest, nullptr);
    at::Tensor tensor = manifest_get_tensor(manifest, "w");
    manifest_close(manifest);
    ASSERT_TRUE(tensor.defined());
    EXPECT_EQ(tensor.dim(), 0);
    EXPECT_EQ(tensor.item<float>(), 7.0f);
}

TEST_F(ManifestReader, MissingOffsetAndShapeTakeTheirDefaults) {
    // Without an offset the read starts at float 0, and without a shape the tensor is a scalar,
    // which fits numel 1.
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
    // The open succeeds, because whether the storage record exists is not checked until the tensor
    // is read.
    ASSERT_NE(manifest, nullptr);
    // This capture starts after the open, so the comparison below sees the error line alone and
    // not the load message.
    StderrCapture capture;
    at::Tensor tensor = manifest_get_tensor(manifest, "w");
    EXPECT_FALSE(tensor.defined());
    EXPECT_EQ(timbre_last_status(), TIMBRE_ERROR_FORMAT);
    EXPECT_EQ(last_error(), "Manifest " + archive_ + " holds no record data/ (of entry 'w')");
    EXPECT_EQ(capture.text(), "[manifest] ERROR: " + last_error() + "\n");
    manifest_close(manifest);
}

TEST_F(ManifestReader, NumelWithoutDigitsFailsTheLoadNamingTheEntry) {
    // A numel that is no number fails the whole load, unlike a number out of range, which only
    // leaves its entry out with a warning. The quotes in the expected text belong to the JSON
    // value.
    EXPECT_EQ(open(manifest_of_w(R"("storage_key": "s", "shape": [1], "numel": "one")")), nullptr);
    EXPECT_EQ(timbre_last_status(), TIMBRE_ERROR_FORMAT);
    EXPECT_EQ(last_error(), "Manifest " + archive_ + ": entry 'w': numel: expected an integer, found '\"one\"'");
}

TEST_F(ManifestReader, BlanksInShapeArraysReadTheSame) {
    // The second literal is not a raw string, so its \t and \n reach the parser as a real tab and
    // a real line break.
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
    // The record holds 6 floats. The entry "fits" ends exactly at its end, 2 + 4 = 6, while
    // "spills" would need 2 + 5 = 7. Both are indexed, since the size of the record plays no part
    // in the open.
    ManifestData* manifest = open(R"({"fits": {"storage_key": "s", "offset": 2, "shape": [4], "numel": 4},)"
                                  R"( "spills": {"storage_key": "s", "offset": 2, "shape": [5], "numel": 5}})",
                                  nullptr, counting_floats(6));
    ASSERT_NE(manifest, nullptr);
    StderrCapture capture;
    at::Tensor fits = manifest_get_tensor(manifest, "fits");
    at::Tensor spills = manifest_get_tensor(manifest, "spills");
    // The status belongs to the latest call, the failed read of "spills", although the read before
    // it succeeded.
    EXPECT_EQ(timbre_last_status(), TIMBRE_ERROR_FORMAT);
    EXPECT_EQ(last_error(), "Manifest " + archive_ +
                                ": entry 'spills' cannot be read: needs 5 floats from float 2 of record data/s, "
                                "which holds 6");
    manifest_close(manifest);
    ASSERT_TRUE(fits.defined());
    EXPECT_TRUE(timbre::test::tensors_identical(fits, torch::arange(2, 6, torch::kFloat)));
    EXPECT_FALSE(spills.defined());
}

TEST_F(ManifestReader, AbsentNameGivesUndefinedTensorSilently) {
    ManifestData* manifest = open(manifest_of_w(R"("storage_key": "s", "shape": [1], "numel": 1)"));
    ASSERT_NE(manifest, nullptr);
    StderrCapture capture;
    // An absent name is not an error. An undefined tensor comes back for an unreadable entry too,
    // so a caller tells the two apart by the status, which is OK here.
    EXPECT_FALSE(manifest_get_tensor(manifest, "v").defined());
    EXPECT_EQ(timbre_last_status(), TIMBRE_OK);
    EXPECT_EQ(capture.text(), "");
    manifest_close(manifest);
}

TEST_F(ManifestReader, TensorOutlivesTheHandle) {
    ManifestData* manifest = open(manifest_of_w(R"("storage_key": "s", "offset": 1, "shape": [3], "numel": 3)"));
    ASSERT_NE(manifest, nullptr);
    at::Tensor tensor = manifest_get_tensor(manifest, "w");
    // The handle is gone before the values are compared, so the tensor must keep its data alive by
    // itself.
    manifest_free(manifest);
    ASSERT_TRUE(tensor.defined());
    EXPECT_TRUE(timbre::test::tensors_identical(tensor, torch::tensor({1.0f, 2.0f, 3.0f})));
}

TEST_F(ManifestReader, NullArgumentsAreInvalidAndReleasingNullIsANoOp) {
    StderrCapture capture;
    // The calls are stored as functions so that each one runs inside the loop, right before its
    // status and text are read.
    const struct {
        const char* call;
        std::function<bool()> failed;
        const char* text;
    } cases[] = {
        {"open", [] { return manifest_open(nullptr) == nullptr; }, "manifest path is NULL"},
        {"count", [] { return manifest_count(nullptr) == -1; }, "manifest is NULL"},
        {"tensor", [] { return !manifest_get_tensor(nullptr, "w").defined(); }, "manifest is NULL"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(c.failed()) << c.call;
        EXPECT_EQ(timbre_last_status(), TIMBRE_ERROR_INVALID_ARGUMENT) << c.call;
        EXPECT_EQ(last_error(), c.text) << c.call;
    }
    manifest_close(nullptr);
    // The last call in the loop failed, so an OK here shows that releasing null sets the status
    // anew.
    EXPECT_EQ(timbre_last_status(), TIMBRE_OK);
    // This call fails on purpose and sets an error status again; otherwise the OK after
    // manifest_free could be left over from manifest_close.
    manifest_count(nullptr);
    manifest_free(nullptr);
    EXPECT_EQ(timbre_last_status(), TIMBRE_OK);
}

TEST_F(ManifestReader, FilesThatAreNotArchivesFailWithTheirReason) {
    timbre::test::write_text(archive_, "not a zip file at all");
    // The three cases are a readable file that is no archive, a path that does not exist and a
    // folder. The last two take their reason from strerror, so the expected text follows the
    // wording of the C library.
    const struct {
        std::string path;
        TimbreStatus status;
        std::string text;
    } cases[] = {
        {archive_, TIMBRE_ERROR_FORMAT, "Manifest " + archive_ + " is not a weights archive (no readable zip directory)"},
        {dir_.path("absent.pt"), TIMBRE_ERROR_IO,
         "Cannot open manifest " + dir_.path("absent.pt") + ": " + std::strerror(ENOENT)},
        {dir_.root(), TIMBRE_ERROR_IO, "Cannot open manifest " + dir_.root() + ": " + std::strerror(EISDIR)},
    };
    for (const auto& c : cases) {
        StderrCapture capture;
        EXPECT_EQ(manifest_load(c.path), nullptr) << c.path;
        EXPECT_EQ(timbre_last_status(), c.status) << c.path;
        EXPECT_EQ(last_error(), c.text);
        EXPECT_EQ(capture.text(), "[manifest] ERROR: " + c.text + "\n");
    }
}

// Entries that could make a read leave its record are refused when indexed.
struct HostileEntry {
    // The JSON members of entry "w", without the braces around them.
    const char* fields;
    // The reason expected in the warning, after "left out: ".
    const char* problem;
};

// Joins the fixture's helpers with the parameter, so each listed entry runs as a test of its own.
class HostileEntries : public ManifestReader, public ::testing::WithParamInterface<HostileEntry> {};

TEST_P(HostileEntries, AreRefusedWithALineNamingThem) {
    std::string log;
    ManifestData* manifest = open(manifest_of_w(GetParam().fields), &log);
    // A refused entry does not fail the open: the handle is valid and the index just lacks that
    // name.
    ASSERT_NE(manifest, nullptr);
    EXPECT_EQ(log, "[manifest] WARNING: " + archive_ + ": entry 'w' left out: " + GetParam().problem +
                       "\n[manifest] Loaded 0 tensor entries from " + archive_ + "\n");
    EXPECT_EQ(timbre_last_status(), TIMBRE_OK);
    EXPECT_EQ(manifest_count(manifest), 0);
    StderrCapture capture;
    // Reading the refused name behaves as for a name that was never in the manifest, without a
    // second message.
    EXPECT_FALSE(manifest_get_tensor(manifest, "w").defined());
    EXPECT_EQ(capture.text(), "");
    manifest_close(manifest);
}

// The numbers sit where a careless check would pass. Offset 2147483648 is one past the limit, and
// 4294967296 would become 0 if cut to 32 bits. The sizes [-2, -2] multiply to 4 and so match
// numel, which is why each sign counts by itself. 4294967296 squared is 2 to the power 64, which
// wraps to 0 in 64 bits and would match numel 0. The entry without a numel shows that it defaults
// to 0.
INSTANTIATE_TEST_SUITE_P(
    ManifestReader, HostileEntries,
    ::testing::Values(
        HostileEntry{R"("storage_key": "s", "offset": -1, "shape": [1], "numel": 1)",
                     "negative offset -1"},
        HostileEntry{R"("storage_key": "s", "offset": 2147483648, "shape": [1], "numel": 1)",
                     "offset 2147483648 beyond 2147483647"},
        HostileEntry{R"("storage_key": "s", "offset": 4294967296, "shape": [1], "numel": 1)",
                     "offset 4294967296 beyond 2147483647"},
        HostileEntry{R"("storage_key": "s", "shape": [4, 4], "numel": 4)",
                     "shape holds 16 elements but numel is 4"},
        HostileEntry{R"("storage_key": "s", "shape": [4], "stride": [1])",
                     "shape holds 4 elements but numel is 0"},
        HostileEntry{R"("storage_key": "s", "shape": [-2, -2], "numel": 4)",
                     "negative size -2 in shape"},
        HostileEntry{R"("storage_key": "s", "shape": [4294967296, 4294967296], "numel": 0)",
                     "shape element count overflows"},
        HostileEntry{R"("storage_key": "s", "shape": [2], "numel": -9223372036854775808)",
                     "shape holds 2 elements but numel is -9223372036854775808"}));

TEST_F(ManifestReader, RefusedDuplicateRemovesTheEarlierEntry) {
    std::string log;
    // The first entry is valid and the second has a negative offset. The later one decides even
    // when it is refused, so the count is 0 and the earlier data is not used in its place.
    ManifestData* manifest = open(R"({"w": {"storage_key": "s", "shape": [1], "numel": 1},)"
                                  R"( "w": {"storage_key": "s", "offset": -4, "shape": [1], "numel": 1}})",
                                  &log);
    ASSERT_NE(manifest, nullptr);
    EXPECT_EQ(manifest_count(manifest), 0);
    manifest_close(manifest);
}

TEST_F(ManifestReader, HugeConsistentEntryIsTooSmallWithoutAllocating) {
    // The shape and numel agree and the offset is exactly the largest accepted, so the entry
    // passes the checks at the open. The read then has to compare the size with the 16 floats of
    // the record before it asks for memory, since 1000000000000000 floats take 4000000000000000
    // bytes.
    ManifestData* manifest =
        open(manifest_of_w(R"("storage_key": "s", "offset": 2147483647, "shape": [1000000000000000], )"
                           R"("numel": 1000000000000000)"));
    ASSERT_NE(manifest, nullptr);
    StderrCapture capture;
    EXPECT_FALSE(manifest_get_tensor(manifest, "w").defined());
    EXPECT_EQ(timbre_last_status(), TIMBRE_ERROR_FORMAT);
    EXPECT_EQ(last_error(), "Manifest " + archive_ +
                                ": entry 'w' cannot be read: needs 1000000000000000 floats from float 2147483647 of "
                                "record data/s, which holds 16");
    manifest_close(manifest);
}

TEST_F(ManifestReader, HandBuiltHandleWithBadEntryIsRefusedOnRead) {
    // The archive's own manifest is empty, because the entry under test is put into the handle by
    // hand.
    write_manifest_archive(archive_, "{}");
    // Filling the handle directly skips the checks made at the open, so manifest_get_tensor has to
    // repeat them. It lives on the stack and must not be passed to manifest_close or
    // manifest_free.
    ManifestData manifest;
    manifest.path = archive_;
    // This is a reference into the map, so the later changes to the offset and numel act on the
    // stored entry.
    auto& meta = manifest.entries["w"];
    meta.storage_key = "s";
    meta.offset = -3;
    meta.shape = {2};
    meta.numel = 2;
    StderrCapture capture;
    const std::string refused = "Manifest " + archive_ + ": entry 'w' cannot be read: ";
    EXPECT_FALSE(manifest_get_tensor(&manifest, "w").defined());
    EXPECT_EQ(timbre_last_status(), TIMBRE_ERROR_FORMAT);
    EXPECT_EQ(last_error(), refused + "negative offset -3");
    // With a valid offset the read gets as far as the element count, where the shape [2] holds 2
    // elements against a numel of 1.
    meta.offset = 0;
    meta.numel = 1;
    EXPECT_FALSE(manifest_get_tensor(&manifest, "w").defined());
    EXPECT_EQ(timbre_last_status(), TIMBRE_ERROR_FORMAT);
    EXPECT_EQ(last_error(), refused + "shape holds 2 elements but numel is 1");
}

TEST_F(ManifestReader, EmptyTensorNeedsNoData) {
    // The record has no bytes at all. The shape [0, 3] multiplies to 0, which matches numel, and
    // reading 0 floats from offset 0 fits an empty record.
    ManifestData* manifest =
        open(manifest_of_w(R"("storage_key": "s", "offset": 0, "shape": [0, 3], "numel": 0)"), nullptr, "");
    ASSERT_NE(manifest, nullptr);
    at::Tensor tensor = manifest_get_tensor(manifest, "w");
    manifest_close(manifest);
    // A tensor without elements is still defined and keeps its shape, unlike the undefined tensor
    // that stands for a failure or an absent name.
    ASSERT_TRUE(tensor.defined());
    EXPECT_EQ(tensor.sizes(), (std::vector<int64_t>{0, 3}));
}

} // namespace
