/*
 * Writes lists of named tensors with write_manifest and reads the files back through
 * manifest_load, so the writer is checked against the real reader. Values must survive bit for bit
 * once converted to contiguous float32. Lists the reader could not return are refused as invalid
 * arguments, and file system trouble is reported as an I/O failure with the system's own error
 * text. After successes and failures alike the tests list the folder, because a write must leave
 * behind neither a partial file nor a stray one.
 */
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <sys/stat.h>

#include "base/status.h"
#include "manifest/manifest_writer.h"
#include "reliability/reliability_support.h"
#include "support/test_support.h"
#include "timbre_manifest.h"

namespace {

using timbre::manifest::NamedTensor;
using timbre::manifest::write_manifest;
using timbre::test::StderrCapture;
using timbre::test::TempDir;

// An empty tensor may have no data pointer at all, which memcmp must not see.
bool same_bits(const torch::Tensor& a, const torch::Tensor& b) {
    // Comparing bytes instead of values tells -0.0 from 0.0 and lets a NaN match itself. Both
    // tensors must be contiguous because memcmp runs straight through memory and knows nothing of
    // strides.
    return a.sizes() == b.sizes() && a.scalar_type() == b.scalar_type() && a.is_contiguous() && b.is_contiguous() &&
           (a.numel() == 0 || std::memcmp(a.data_ptr(), b.data_ptr(), a.numel() * a.element_size()) == 0);
}

// The order of a directory iterator is unspecified, so comparing the whole result with a list is
// only dependable for folders with at most one file.
std::vector<std::string> files_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& item : std::filesystem::directory_iterator(dir)) {
        names.push_back(item.path().filename().string());
    }
    return names;
}

// The failure's message; its status must be `status`.
std::string failure_of(const std::string& path, const std::vector<NamedTensor>& tensors,
                       TimbreStatus status = TIMBRE_ERROR_INVALID_ARGUMENT) {
    try {
        write_manifest(path, tensors);
    } catch (const timbre::Error& e) {
        EXPECT_EQ(e.status(), status) << e.what();
        return e.what();
    }
    return "no failure";
}

TEST(ManifestWriter, ReadsBackBitForBit) {
    torch::manual_seed(11);
    // Values that a detour through text or arithmetic could change: the sign of zero, infinity,
    // NaN, the smallest denormal and the lowest finite float.
    float special[] = {-0.0f, std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(),
                       std::numeric_limits<float>::denorm_min(), -std::numeric_limits<float>::max()};
    torch::Tensor base = torch::randn({4, 6});
    // The transposed and sliced tensors are strided views of `base`; the slice takes columns 1 and
    // 3, giving shape {4, 2}. The double and half tensors check the conversion to float32.
    // from_blob only borrows `special`, so clone gives that tensor memory of its own.
    std::vector<NamedTensor> tensors = {
        {"enc.w", torch::randn({3, 5, 2})},
        {"special", torch::from_blob(special, {5}).clone()},
        {"scalar", torch::tensor(2.5f)},
        {"empty", torch::zeros({0, 3})},
        {"transposed", base.t()},
        {"sliced", base.slice(1, 1, 5, 2)},
        {"wide", torch::randn({2, 3}, torch::kDouble)},
        {"half", torch::randn({7}).to(torch::kHalf)},
    };
    TempDir dir;
    std::string path = dir.path("weights.pt");
    write_manifest(path, tensors);
    StderrCapture capture;
    ManifestData* manifest = manifest_load(path);
    ASSERT_NE(manifest, nullptr);
    EXPECT_EQ(manifest_count(manifest), static_cast<int>(tensors.size()));
    for (const auto& [name, original] : tensors) {
        torch::Tensor read = manifest_get_tensor(manifest, name);
        ASSERT_TRUE(read.defined()) << name;
        // The expectation is the original after conversion, so a double is compared with its
        // nearest float, not with its 64-bit value.
        EXPECT_TRUE(same_bits(read, original.to(torch::kFloat).contiguous())) << name;
    }
    manifest_free(manifest);
    // The text is taken after the reads and the free, so this also shows that neither of them
    // prints anything.
    EXPECT_EQ(capture.text(), "[manifest] Loaded 8 tensor entries from " + path + "\n");
    EXPECT_EQ(files_in(dir.root()), std::vector<std::string>{"weights.pt"});
}

TEST(ManifestWriter, WrittenArchiveFillsAModule) {
    torch::manual_seed(3);
    torch::nn::Linear source(4, 3);
    torch::nn::Linear target(4, 3);
    std::vector<NamedTensor> tensors;
    // A Linear has two named parameters, weight and bias, stored here as proj.weight and
    // proj.bias. The mapper below adds the same prefix to find them again.
    for (const auto& item : source->named_parameters()) {
        tensors.emplace_back("proj." + item.key(), item.value());
    }
    TempDir dir;
    std::string path = dir.path("linear.pt");
    write_manifest(path, tensors);
    StderrCapture capture;
    ManifestData* manifest = manifest_load(path);
    ASSERT_NE(manifest, nullptr);
    EXPECT_EQ(manifest_load_into_module(manifest, *target, [](const std::string& name) { return "proj." + name; }), 2);
    manifest_free(manifest);
    // The two modules draw different random weights when they are built, so equality can only come
    // from the fill.
    EXPECT_TRUE(same_bits(target->weight.detach(), source->weight.detach()));
    EXPECT_TRUE(same_bits(target->bias.detach(), source->bias.detach()));
}

TEST(ManifestWriter, EmptyListGivesAnEmptyManifest) {
    TempDir dir;
    std::string path = dir.path("none.pt");
    write_manifest(path, {});
    StderrCapture capture;
    ManifestData* manifest = manifest_load(path);
    ASSERT_NE(manifest, nullptr);
    EXPECT_EQ(manifest_count(manifest), 0);
    manifest_free(manifest);
}

TEST(ManifestWriter, RefusesWhatTheReaderCannotGiveBack) {
    struct Case {
        std::string name;
        const char* reason;
    };
    // A name holding one of the three field names would be passed over by the manifest scan, so
    // writing it would lose the tensor silently. The match is on any part of the name: conv.offset
    // and shape_bias are both refused.
    const Case cases[] = {
        {"say \"hi\"", "quotes and backslashes cannot be stored"},
        {"back\\slash", "quotes and backslashes cannot be stored"},
        {"line\nbreak", "control characters cannot be stored"},
        {"conv.offset", "names containing storage_key, offset or shape are not read back"},
        {"shape_bias", "names containing storage_key, offset or shape are not read back"},
        {"my.storage_key", "names containing storage_key, offset or shape are not read back"},
    };
    TempDir dir;
    std::string path = dir.path("refused.pt");
    for (const auto& c : cases) {
        // A valid tensor stands first, to show that one bad name refuses the whole list and the
        // good part is not written either.
        EXPECT_EQ(failure_of(path, {{"fine", torch::ones({1})}, {c.name, torch::ones({1})}}),
                  "Cannot write manifest " + path + ": tensor name '" + c.name + "': " + c.reason);
    }
    EXPECT_TRUE(files_in(dir.root()).empty());
}

TEST(ManifestWriter, RefusesDuplicatesAndTensorsWithoutFloats) {
    TempDir dir;
    std::string path = dir.path("refused.pt");
    const std::string refused = "Cannot write manifest " + path + ": tensor 'w' ";
    // The shapes differ on purpose: a duplicate is judged by its name alone.
    EXPECT_EQ(failure_of(path, {{"w", torch::ones({1})}, {"w", torch::ones({2})}}), refused + "appears twice");
    EXPECT_EQ(failure_of(path, {{"w", torch::Tensor()}}), refused + "is undefined");
    EXPECT_EQ(failure_of(path, {{"w", torch::ones({2}, torch::kLong)}}), refused + "is not a floating-point tensor");
    EXPECT_TRUE(files_in(dir.root()).empty());
}

TEST(ManifestWriter, FailedWriteLeavesAnEarlierFileAlone) {
    TempDir dir;
    std::string path = dir.path("weights.pt");
    write_manifest(path, {{"w", torch::ones({2})}});
    auto before = timbre::test::read_bytes(path);
    // This failure comes from the argument checks; the one below comes from the disk. The earlier
    // file must survive both.
    EXPECT_NE(failure_of(path, {{"w", torch::ones({1})}, {"w", torch::ones({1})}}), "no failure");
    {
        // The limit is half the size of a file holding two floats, so one holding 1000 floats
        // cannot fit. EFBIG is what the system reports for a write past such a limit.
        timbre::reliability::FileSizeLimit limit(before.size() / 2);
        EXPECT_EQ(failure_of(path, {{"w", torch::ones({1000})}}, TIMBRE_ERROR_IO),
                  "Cannot write " + path + ": " + std::strerror(EFBIG));
    }
    EXPECT_EQ(timbre::test::read_bytes(path), before);
    EXPECT_EQ(files_in(dir.root()), std::vector<std::string>{"weights.pt"});
}

TEST(ManifestWriter, UnwritableDestinationFails) {
    TempDir dir;
    // Missing parent folders are not created; the write fails with ENOENT and the temporary folder
    // stays empty.
    const std::string path = dir.path("no/such/folder/weights.pt");
    EXPECT_EQ(failure_of(path, {{"w", torch::ones({1})}}, TIMBRE_ERROR_IO),
              "Cannot write " + path + ": " + std::strerror(ENOENT));
    EXPECT_TRUE(files_in(dir.root()).empty());
}

} // namespace

namespace {

TEST(ManifestWriter, FileModeFollowsTheUmask) {
    TempDir dir;
    // The umask belongs to the whole process, so it is put back right after the write, before the
    // checks. With 022, a file asked for as 0666 ends up as 0644.
    const mode_t previous = ::umask(022);
    write_manifest(dir.path("shared.manifest"), {{"w", torch::ones({2})}});
    ::umask(previous);
    const auto permissions = std::filesystem::status(dir.path("shared.manifest")).permissions();
    EXPECT_EQ(permissions, std::filesystem::perms(0644));
    EXPECT_EQ(files_in(dir.root()).size(), 1u);
}

} // namespace
