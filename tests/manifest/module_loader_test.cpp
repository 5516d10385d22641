/*
 * Builds small archives, loads them with manifest_load and copies their floats into module
 * parameters with manifest_load_into_module. For each parameter the mapper gives a manifest name,
 * the entry under that name gives shape, offset and storage key, and the floats come from the
 * record data/<key>. A parameter whose entry is absent or does not fit is skipped with a warning
 * and the fill goes on. A missing record, an unsuitable parameter, a throwing mapper or a null
 * manifest ends it with -1 and sets the last error. Storage usually holds the numbers 0, 1, 2 and
 * so on, so a loaded value tells which float it came from.
 */
#include <stdexcept>

#include "manifest/archive_builder.h"
#include "manifest/storage_cache.h"
#include "support/test_support.h"
#include "timbre_manifest.h"

namespace {

using timbre::test::counting_floats;
using timbre::test::StderrCapture;
using timbre::test::TempDir;
using timbre::test::write_manifest_archive;

using Shapes = std::vector<std::pair<std::string, std::vector<int64_t>>>;

// This thread's last failure text, or "(none)".
std::string last_error() { return timbre_last_error() != nullptr ? timbre_last_error() : "(none)"; }

// A module holding the given parameters, all zero, under dotted names
// ("a.b.w" makes submodules "a" and "a.b").
class ParameterTree : public torch::nn::Module {
public:
    explicit ParameterTree(const Shapes& parameters,
                           torch::ScalarType type = torch::kFloat) {
        for (const auto& [name, sizes] : parameters) {
            add(name, torch::zeros(sizes, type));
        }
    }
    // Splits at the first dot and hands the rest to the child: "a.b.w" goes to child "a" as "b.w",
    // then to "b" as "w", where the parameter is registered.
    void add(const std::string& dotted, const torch::Tensor& value) {
        size_t dot = dotted.find('.');
        if (dot == std::string::npos) {
            register_parameter(dotted, value);
            return;
        }
        std::string child = dotted.substr(0, dot);
        std::shared_ptr<ParameterTree> sub;
        // An existing child has to be reused, since registering a second module under the same
        // name throws. That is how "enc.w" and "enc.flat" come to share one "enc".
        for (const auto& item : named_children()) {
            if (item.key() == child) {
                // named_children gives plain Module pointers; the cast is needed to call add on
                // the child.
                sub = std::dynamic_pointer_cast<ParameterTree>(item.value());
            }
        }
        if (!sub) {
            sub = register_module(child, std::make_shared<ParameterTree>(Shapes{}));
        }
        sub->add(dotted.substr(dot + 1), value);
    }
    // named_parameters descends into the children, so full dotted names work here. The tensor
    // returned shares its memory with the module, so it shows what a fill wrote.
    torch::Tensor get(const std::string& name) { return named_parameters()[name]; }
};

// Holds one archive in a temporary folder and the manifest opened from it. Tests store the result
// of open in `manifest_`, so that TearDown frees it even when an assertion ends the test early.
class ModuleLoader : public ::testing::Test {
protected:
    ManifestData* open(const std::string& manifest_text, const std::string& storage = counting_floats(16)) {
        write_manifest_archive(archive_, manifest_text, storage);
        // Keeps the loader's own message out of the test output; `log_` holds only what fill
        // captures.
        StderrCapture quiet;
        return manifest_load(archive_);
    }
    // Fills `module`; the stderr of the fill goes to `log_`.
    int fill(ManifestData* manifest, torch::nn::Module& module, ManifestKeyMapper mapper = {}) {
        StderrCapture capture;
        int result = manifest_load_into_module(manifest, module, std::move(mapper));
        log_ = capture.text();
        // Checked on each fill: the last status is OK exactly when the result is not negative.
        // Skipped parameters therefore do not count as a failure.
        EXPECT_EQ(timbre_last_status() == TIMBRE_OK, result >= 0) << log_;
        return result;
    }
    // Tests that open nothing leave `manifest_` null, so this call also has to accept a null
    // pointer.
    void TearDown() override { manifest_free(manifest_); }

    TempDir dir_;
    // Initialised from `dir_`, which must stay declared above it, because members are initialised
    // in order of declaration.
    std::string archive_ = dir_.path("weights.pt");
    ManifestData* manifest_ = nullptr;
    std::string log_;
};

TEST_F(ModuleLoader, ModuleWithoutParametersLoadsNothing) {
    manifest_ = open(R"({"w": {"storage_key": "s", "shape": [1], "numel": 1}})");
    ASSERT_NE(manifest_, nullptr);
    torch::nn::Module empty;
    // With no parameters there is nothing to look up, so the unused entry w is neither loaded nor
    // counted as skipped.
    EXPECT_EQ(fill(manifest_, empty), 0);
    EXPECT_EQ(log_, "[manifest] Loaded 0, skipped 0\n");
}

TEST_F(ModuleLoader, ReportsEachParameterInNamedParameterOrder) {
    manifest_ = open(R"({"m.gain": {"storage_key": "s", "offset": 15, "shape": [], "numel": 1},)"
                     R"( "m.enc.w": {"storage_key": "s", "offset": 4, "shape": [2, 3], "numel": 6},)"
                     R"( "m.enc.flat": {"storage_key": "s", "shape": [4], "numel": 4},)"
                     R"( "m.dec.conv_pre.weight": {"storage_key": "s", "shape": [2, 2, 3], "numel": 12},)"
                     R"( "m.unused": {"storage_key": "s", "shape": [1], "numel": 1}})");
    ASSERT_NE(manifest_, nullptr);
    // enc.flat holds four floats on both sides, but {2, 2} is not {4}: shapes must agree, not just
    // element counts. The entry m.unused matches no parameter and leaves no trace in the log.
    ParameterTree module(Shapes{{"gain", {}},
                          {"enc.w", {2, 3}},
                          {"enc.missing", {5}},
                          {"enc.flat", {2, 2}},
                          {"dec.conv_pre.weight", {2, 2, 4}}});
    EXPECT_EQ(fill(manifest_, module, [](const std::string& name) { return "m." + name; }), 2);
    EXPECT_EQ(log_, "[manifest] WARNING: SKIP: enc.missing -> m.enc.missing: no such entry\n"
                    "[manifest] WARNING: SKIP: enc.flat -> m.enc.flat: shape [2, 2] in the module, [4] in the manifest\n"
                    "[manifest] WARNING: SKIP: dec.conv_pre.weight -> m.dec.conv_pre.weight: shape [2, 2, 4] in the "
                    "module, [2, 2, 3] in the manifest\n"
                    "[manifest] Loaded 2, skipped 3\n");
    EXPECT_EQ(module.get("gain").item<float>(), 15.0f);
    // Offsets count floats, not bytes: six floats from offset 4 are 4 to 9.
    EXPECT_TRUE(timbre::test::tensors_identical(module.get("enc.w"),
                                                torch::arange(4, 10, torch::kFloat).reshape({2, 3})));
    // The parameters start as zeros, so a zero sum shows that a skipped one was not touched.
    EXPECT_EQ(module.get("enc.flat").abs().sum().item<float>(), 0.0f);
    EXPECT_EQ(module.get("dec.conv_pre.weight").abs().sum().item<float>(), 0.0f);
}

TEST_F(ModuleLoader, ShapeMismatchLineListsBothShapes) {
    // The entry claims 512 * 192 * 5 = 491520 floats while the record holds 16. The log speaks
    // only of the shapes, so the shape is compared before the size of the record matters.
    manifest_ = open(R"({"dec.conv_pre.weight": {"storage_key": "s", "shape": [512, 192, 5], "numel": 491520}})");
    ASSERT_NE(manifest_, nullptr);
    ParameterTree module(Shapes{{"dec.conv_pre.weight", {512, 192, 7}}});
    EXPECT_EQ(fill(manifest_, module), 0);
    EXPECT_EQ(log_, "[manifest] WARNING: SKIP: dec.conv_pre.weight -> dec.conv_pre.weight: shape [512, 192, 7] in "
                    "the module, [512, 192, 5] in the manifest\n"
                    "[manifest] Loaded 0, skipped 1\n");
}

TEST_F(ModuleLoader, ScalarParameterTakesOneFloatFromAnEmptyShape) {
    // An empty shape means a scalar, not an empty tensor: the product of no dimensions is 1, which
    // agrees with numel 1.
    manifest_ = open(R"({"g": {"storage_key": "s", "offset": 3, "shape": [], "numel": 1}})");
    ASSERT_NE(manifest_, nullptr);
    ParameterTree module(Shapes{{"g", {}}});
    EXPECT_EQ(fill(manifest_, module), 1);
    EXPECT_EQ(module.get("g").item<float>(), 3.0f);
    EXPECT_EQ(log_, "[manifest] Loaded 1, skipped 0\n");
}

TEST_F(ModuleLoader, EmptyMappedNameIsSkipped) {
    manifest_ = open(R"({"w": {"storage_key": "s", "shape": [1], "numel": 1}})");
    ASSERT_NE(manifest_, nullptr);
    ParameterTree module(Shapes{{"w", {1}}});
    // An empty name gets no special treatment; it is looked up like another name, is not found,
    // and leaves nothing after the arrow in the log.
    EXPECT_EQ(fill(manifest_, module, [](const std::string&) { return std::string(); }), 0);
    EXPECT_EQ(log_, "[manifest] WARNING: SKIP: w -> : no such entry\n[manifest] Loaded 0, skipped 1\n");
}

TEST_F(ModuleLoader, ThrowingMapperStopsTheFillAfterEarlierParameters) {
    manifest_ = open(R"({"a": {"storage_key": "s", "offset": 1, "shape": [2], "numel": 2},)"
                     R"( "b": {"storage_key": "s", "shape": [2], "numel": 2}})");
    ASSERT_NE(manifest_, nullptr);
    ParameterTree module(Shapes{{"a", {2}}, {"b", {2}}});
    // Throws only for the second parameter, so that the first one is already filled when the fill
    // stops.
    auto mapper = [](const std::string& name) -> std::string {
        if (name == "b") {
            throw std::runtime_error("no mapping for b");
        }
        return name;
    };
    EXPECT_EQ(fill(manifest_, module, mapper), -1);
    EXPECT_EQ(timbre_last_status(), TIMBRE_ERROR_MODEL);
    EXPECT_EQ(last_error(), "Module parameter b has no manifest name: no mapping for b");
    // A failed fill is not rolled back: a keeps the floats 1 and 2 read from offset 1, while b
    // still has its zeros. Callers must treat the module as partly filled after -1.
    EXPECT_TRUE(timbre::test::tensors_identical(module.get("a"), torch::tensor({1.0f, 2.0f})));
    EXPECT_EQ(module.get("b").abs().sum().item<float>(), 0.0f);
}

TEST_F(ModuleLoader, ParametersSharingARecordReadTheirOwnSpans) {
    // 10 floats: "low" takes 0..3, "high" 6..9, "past" would need 8..11.
    manifest_ = open(R"({"low": {"storage_key": "s", "offset": 0, "shape": [2, 2], "numel": 4},)"
                     R"( "high": {"storage_key": "s", "offset": 6, "shape": [4], "numel": 4},)"
                     R"( "past": {"storage_key": "s", "offset": 8, "shape": [4], "numel": 4}})",
                     counting_floats(10));
    ASSERT_NE(manifest_, nullptr);
    ParameterTree module(Shapes{{"low", {2, 2}}, {"high", {4}}, {"past", {4}}});
    EXPECT_EQ(fill(manifest_, module), 2);
    EXPECT_EQ(log_, "[manifest] WARNING: SKIP: past -> past: needs 4 floats from float 8 of record data/s, which "
                    "holds 10\n[manifest] Loaded 2, skipped 1\n");
    EXPECT_TRUE(timbre::test::tensors_identical(module.get("low"), torch::arange(0, 4, torch::kFloat).reshape({2, 2})));
    EXPECT_TRUE(timbre::test::tensors_identical(module.get("high"), torch::arange(6, 10, torch::kFloat)));
    EXPECT_EQ(module.get("past").abs().sum().item<float>(), 0.0f);
}

TEST(StorageCache, ReadsEachRecordOnce) {
    std::vector<std::string> reads;
    // Stands in for reading the archive and notes each key asked for. Making the size equal to the
    // key's length lets the checks tell the two records apart.
    timbre::manifest::StorageCache cache([&](const std::string& key) {
        reads.push_back(key);
        timbre::manifest::Record record;
        record.size = key.size();
        return record;
    });
    EXPECT_EQ(cache.get("ab").size, 2u);
    EXPECT_EQ(cache.get("xyz").size, 3u);
    EXPECT_EQ(cache.get("ab").size, 2u);
    // Equal addresses show that get returns a reference to the stored record, not a fresh copy.
    EXPECT_EQ(&cache.get("ab"), &cache.get("ab"));
    // Five calls to get have led to only two reads, in the order of first use.
    EXPECT_EQ(reads, (std::vector<std::string>{"ab", "xyz"}));
}

TEST_F(ModuleLoader, FillCopiesRawBytesWithoutRecordingGradients) {
    manifest_ = open(R"({"w": {"storage_key": "s", "offset": 2, "shape": [3], "numel": 3}})");
    ASSERT_NE(manifest_, nullptr);
    ParameterTree module(Shapes{{"w", {3}}});
    // Taken before the fill, to show that the floats are copied into the parameter's existing
    // memory and the tensor is not replaced. Other holders of the same tensor then see the new
    // values.
    const void* memory = module.get("w").data_ptr();
    EXPECT_EQ(fill(manifest_, module), 1);
    torch::Tensor w = module.get("w");
    EXPECT_EQ(w.data_ptr(), memory);
    // The parameter must remain a trainable leaf: it still requires gradients, but the copy has
    // left no grad_fn on it.
    EXPECT_TRUE(w.requires_grad());
    EXPECT_EQ(w.grad_fn(), nullptr);
    EXPECT_TRUE(timbre::test::tensors_identical(w.detach(), torch::tensor({2.0f, 3.0f, 4.0f})));
}

TEST_F(ModuleLoader, MissingStorageRecordFailsTheFill) {
    // The entry itself is fine, but its storage key leads to a record the archive lacks. Unlike a
    // missing entry, this ends the fill instead of skipping the parameter.
    manifest_ = open(R"({"w": {"storage_key": "gone", "shape": [1], "numel": 1}})");
    ASSERT_NE(manifest_, nullptr);
    ParameterTree module(Shapes{{"w", {1}}});
    EXPECT_EQ(fill(manifest_, module), -1);
    EXPECT_EQ(timbre_last_status(), TIMBRE_ERROR_FORMAT);
    EXPECT_EQ(last_error(), "Manifest " + archive_ + " holds no record data/gone");
    // The text kept as the last error is also the one printed, behind the ERROR prefix.
    EXPECT_EQ(log_, "[manifest] ERROR: " + last_error() + "\n");
}

TEST_F(ModuleLoader, ParametersThatCannotTakeARawCopyFailTheFill) {
    manifest_ = open(R"({"w": {"storage_key": "s", "shape": [2, 3], "numel": 6}})");
    ASSERT_NE(manifest_, nullptr);
    // The shape agrees with the entry, so the element type alone causes the failure. Raw float32
    // bytes copied into doubles would give meaningless values.
    ParameterTree doubles(Shapes{{"w", {2, 3}}}, torch::kDouble);
    EXPECT_EQ(fill(manifest_, doubles), -1);
    EXPECT_EQ(timbre_last_status(), TIMBRE_ERROR_MODEL);
    EXPECT_EQ(last_error(), "Module parameter w is Double, but a manifest fills float32 parameters only");
    EXPECT_EQ(doubles.get("w").abs().sum().item<double>(), 0.0);

    ParameterTree strided(Shapes{});
    // Transposing {3, 2} gives the {2, 3} the entry asks for, but with swapped strides. A straight
    // copy would put the floats in the wrong places.
    strided.add("w", torch::zeros({3, 2}).t());
    // Makes sure that registering the parameter kept the strided layout; otherwise the fill below
    // would test nothing.
    ASSERT_FALSE(strided.get("w").is_contiguous());
    EXPECT_EQ(fill(manifest_, strided), -1);
    EXPECT_EQ(timbre_last_status(), TIMBRE_ERROR_MODEL);
    EXPECT_EQ(last_error(), "Module parameter w is not contiguous");
}

TEST_F(ModuleLoader, NullManifestFailsTheFill) {
    ParameterTree module(Shapes{{"w", {1}}});
    EXPECT_EQ(fill(nullptr, module), -1);
    EXPECT_EQ(timbre_last_status(), TIMBRE_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "manifest is NULL");
}

TEST_F(ModuleLoader, RefusedEntriesAreSkipped) {
    // 4294967296 is 2^32 and would turn into a valid-looking 0 if cut to 32 bits. 2147483647 is
    // the largest 32-bit signed integer, so adding the two floats needed would overflow in that
    // type.
    manifest_ = open(R"({"neg": {"storage_key": "s", "offset": -8, "shape": [2], "numel": 2},)"
                     R"( "far": {"storage_key": "s", "offset": 4294967296, "shape": [2], "numel": 2},)"
                     R"( "huge": {"storage_key": "s", "offset": 2147483647, "shape": [2], "numel": 2}})");
    ASSERT_NE(manifest_, nullptr);
    ParameterTree module(Shapes{{"neg", {2}}, {"far", {2}}, {"huge", {2}}});
    EXPECT_EQ(fill(manifest_, module), 0);
    // neg and far count as absent because loading the manifest did not keep them. huge was kept
    // and is turned down only when its span is compared with the 16 floats of the record.
    EXPECT_EQ(log_, "[manifest] WARNING: SKIP: neg -> neg: no such entry\n"
                    "[manifest] WARNING: SKIP: far -> far: no such entry\n"
                    "[manifest] WARNING: SKIP: huge -> huge: needs 2 floats from float 2147483647 of record data/s, "
                    "which holds 16\n"
                    "[manifest] Loaded 0, skipped 3\n");
}

TEST_F(ModuleLoader, HandBuiltBadEntryIsSkippedWithItsReason) {
    write_manifest_archive(archive_, "{}");
    // Filling the struct by hand goes around the checks of manifest_load, so the fill itself has
    // to notice bad entries. The object lives on the stack and is not put in `manifest_`, which
    // TearDown would free.
    ManifestData manifest;
    manifest.path = archive_;
    manifest.entries["w"] = {"s", -2, {2}, {1}, 2};
    // The shape gives 2 elements against a numel of 1000. The log names that disagreement,
    // although 1000 floats would not fit the record either.
    manifest.entries["v"] = {"s", 0, {2}, {1}, 1000};
    ParameterTree module(Shapes{{"w", {2}}, {"v", {2}}});
    EXPECT_EQ(fill(&manifest, module), 0);
    EXPECT_EQ(log_, "[manifest] WARNING: SKIP: w -> w: negative offset -2\n"
                    "[manifest] WARNING: SKIP: v -> v: shape holds 2 elements but numel is 1000\n"
                    "[manifest] Loaded 0, skipped 2\n");
}

} // namespace
