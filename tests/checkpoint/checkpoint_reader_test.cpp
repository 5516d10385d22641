// The checkpoint reader against files written by the framework's Python save
// function (fixtures with expected values), by its C++ pickle_save, and
// against hand-corrupted inputs.
#include <fstream>
#include <map>
#include <sstream>

#include <caffe2/serialize/inline_container.h>
#include <gtest/gtest.h>
#include <torch/serialize.h>
#include <torch/torch.h>

#include "base/status.h"
#include "checkpoint/checkpoint_reader.h"
#include "support/test_support.h"

namespace timbre::checkpoint {
namespace {

using test::fixture_path;
using test::TempDir;
using Kind = Value::Kind;

// Keys come back in stored order, so comparing the result with a vector checks both the order of
// the entries and which ones exist.
std::vector<std::string> dict_keys(const Value& dict) {
    std::vector<std::string> keys;
    for (const auto& entry : dict.entries) {
        keys.push_back(entry.first->text);
    }
    return keys;
}

// Resolves a dotted name through nested dicts whose keys may contain dots
// themselves ("model" -> "0.weight").
const Value* find_dotted(const Value& dict, const std::string& name) {
    // The whole name is tried before any split, so a key that itself contains dots, such as
    // "0.weight", matches as it stands.
    if (const Value* direct = dict.find(name)) {
        return direct;
    }
    // Each dot is tried as the split point from the left. "model.0.weight" splits into "model" and
    // "0.weight", and the recursive call finds the second part as a direct key. A prefix that is
    // no dict, or whose dict lacks the rest, only moves the search on to the next dot.
    for (size_t dot = name.find('.'); dot != std::string::npos; dot = name.find('.', dot + 1)) {
        const Value* inner = dict.find(name.substr(0, dot));
        if (inner && inner->is(Kind::Dict)) {
            if (const Value* found = find_dotted(*inner, name.substr(dot + 1))) {
                return found;
            }
        }
    }
    return nullptr;
}

// The entry under `key`; a missing one fails the test through an exception.
const Value& at_key(const Value& dict, const std::string& key) {
    // gtest's fatal assertions work only in functions returning void, so this helper throws
    // instead. The result refers to the stored entry and is not a copy, so the checkpoint must
    // outlive it.
    const Value* v = dict.find(key);
    if (!v) {
        throw std::runtime_error("no entry '" + key + "'");
    }
    return *v;
}

// One line of the expected-values file. The values are held as 32-bit floats whatever the dtype
// says, because they are compared with the output of load_float.
struct ExpectedTensor {
    std::string file, name, dtype;
    std::vector<int64_t> sizes;
    std::vector<float> values;
};

std::vector<ExpectedTensor> read_expected() {
    // A file that can't be opened gives an empty result and no error here; the caller's minimum
    // count catches that.
    std::ifstream in(fixture_path("checkpoint/expected.txt"));
    std::vector<ExpectedTensor> out;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        ExpectedTensor e;
        std::string sizes;
        // Fields are split on whitespace, so neither a file name nor a tensor name in the list may
        // contain a space.
        words >> e.file >> e.name >> e.dtype >> sizes;
        // A "-" marks a tensor without dimensions: sizes stays empty, and the later reshape to {}
        // then needs exactly one value.
        if (sizes != "-") {
            std::istringstream parts(sizes);
            // "2,3" gives the sizes {2, 3}. A part that is not a number makes stoll throw, which
            // fails the test.
            for (std::string part; std::getline(parts, part, ',');) {
                e.sizes.push_back(std::stoll(part));
            }
        }
        // Whatever remains on the line is the tensor's elements in row-major order, the order in
        // which reshape lays them out.
        for (std::string v; words >> v;) {
            e.values.push_back(std::stof(v));
        }
        out.push_back(std::move(e));
    }
    return out;
}

// The names must be spelled as in the expected-values file. A type without a case falls back to
// c10's own name, such as "Int" for 32-bit integers.
std::string dtype_name(c10::ScalarType t) {
    switch (t) {
    case c10::ScalarType::Float: return "float32";
    case c10::ScalarType::Double: return "float64";
    case c10::ScalarType::Half: return "float16";
    case c10::ScalarType::BFloat16: return "bfloat16";
    case c10::ScalarType::Long: return "int64";
    default: return c10::toString(t);
    }
}

TEST(CheckpointFixtures, EveryTensorMatchesTheSavedValues) {
    const auto expected = read_expected();
    // Without this floor, an empty or shortened list would let the loop pass after checking little
    // or nothing.
    ASSERT_GE(expected.size(), 30u);
    std::map<std::string, std::unique_ptr<Checkpoint>> opened;
    for (const auto& e : expected) {
        SCOPED_TRACE(e.file + " " + e.name);
        // Indexing creates a null pointer at the first mention of a file. The reader opened then
        // is kept, so later tensors of that file are loaded through the same Checkpoint.
        auto& ckpt = opened[e.file];
        if (!ckpt) {
            ckpt = std::make_unique<Checkpoint>(fixture_path("checkpoint/" + e.file));
        }
        const Value* v = find_dotted(ckpt->root(), e.name);
        ASSERT_NE(v, nullptr);
        ASSERT_TRUE(v->is(Kind::Tensor)) << v->kind_name();
        // The dtype is that of the stored tensor, checked before load_float turns the elements
        // into 32-bit floats.
        EXPECT_EQ(dtype_name(v->tensor.dtype), e.dtype);
        EXPECT_EQ(v->tensor.sizes, e.sizes);
        const at::Tensor loaded = ckpt->load_float(v->tensor);
        // torch::tensor makes a flat tensor from the vector, so the number of values must equal
        // the product of the sizes or reshape throws.
        const at::Tensor want = torch::tensor(e.values).reshape(e.sizes);
        EXPECT_TRUE(test::tensors_identical(loaded, want));
    }
    // The map's at() throws for a file that the expected list never named, so these two lines also
    // prove that both formats were covered.
    EXPECT_TRUE(opened.at("main_legacy.pt")->is_legacy_format());
    EXPECT_FALSE(opened.at("main.pt")->is_legacy_format());
}

TEST(CheckpointFixtures, StateDictKeepsOrderAndConfigurationValues) {
    for (const char* file : {"main.pt", "main_legacy.pt", "protocol4.pt"}) {
        SCOPED_TRACE(file);
        Checkpoint ckpt(fixture_path(std::string("checkpoint/") + file));
        const Value& root = ckpt.root();
        ASSERT_TRUE(root.is(Kind::Dict));
        // Vector equality makes this a check of order too: "cfg" has to come before "model".
        EXPECT_EQ(dict_keys(root), (std::vector<std::string>{"cfg", "model"}));
        const Value* model = root.find("model");
        ASSERT_TRUE(model && model->is(Kind::Dict));
        EXPECT_EQ(dict_keys(*model), (std::vector<std::string>{"0.weight", "0.bias", "1.weight", "1.bias",
                                                                "2.weight", "2.bias"}));
        const Value* cfg = root.find("cfg");
        ASSERT_TRUE(cfg && cfg->is(Kind::Dict));
        EXPECT_EQ(at_key(*cfg, "name").text, "tiny");
        const Value* layers = cfg->find("layers");
        ASSERT_TRUE(layers->is(Kind::List));
        ASSERT_EQ(layers->items.size(), 2u);
        EXPECT_EQ(layers->items[0]->integer, 4);
        EXPECT_EQ(layers->items[1]->integer, 3);
        // The kind is checked apart from the number, so that a value of another kind can't pass
        // through a matching field.
        EXPECT_TRUE(at_key(*cfg, "rate").is(Kind::Float));
        // Exact comparison works because 0.5, like -1.25 below, has an exact binary form.
        EXPECT_EQ(at_key(*cfg, "rate").real, 0.5);
        EXPECT_TRUE(at_key(*cfg, "use_bias").is(Kind::Bool));
        EXPECT_TRUE(at_key(*cfg, "use_bias").boolean);
        EXPECT_TRUE(at_key(*cfg, "extra").is(Kind::None));
        const Value* nested = cfg->find("nested");
        ASSERT_TRUE(nested && nested->is(Kind::Dict));
        EXPECT_EQ(at_key(*nested, "depth").integer, 2);
        EXPECT_EQ(at_key(*nested, "scale").real, -1.25);
        EXPECT_EQ(at_key(*nested, "tags").items.at(1)->text, "b");
        // An absent key gives null and no exception; find_dotted and at_key both build on that.
        EXPECT_EQ(root.find("absent"), nullptr);
    }
}

TEST(CheckpointFixtures, LegacyTwinHoldsTheSameTensors) {
    Checkpoint zip(fixture_path("checkpoint/main.pt"));
    Checkpoint legacy(fixture_path("checkpoint/main_legacy.pt"));
    // Both references point into their checkpoint's tree, so zip and legacy must stay alive
    // through the loop.
    const Value& a = *zip.root().find("model");
    const Value& b = *legacy.root().find("model");
    ASSERT_EQ(a.entries.size(), b.entries.size());
    for (size_t i = 0; i < a.entries.size(); ++i) {
        // Tensors are paired by position, not by name, which relies on both formats keeping the
        // same key order.
        EXPECT_TRUE(test::tensors_identical(zip.load_float(a.entries[i].second->tensor),
                                            legacy.load_float(b.entries[i].second->tensor)));
    }
}

TEST(CheckpointFixtures, TensorsSharingOneStorageKeepTheirOffsets) {
    for (const char* file : {"shared.pt", "shared_legacy.pt"}) {
        SCOPED_TRACE(file);
        Checkpoint ckpt(fixture_path(std::string("checkpoint/") + file));
        const TensorRecord& first = at_key(ckpt.root(), "first").tensor;
        const TensorRecord& second = at_key(ckpt.root(), "second").tensor;
        // An equal storage key is what shows that the two tensors are views of one storage and not
        // separate copies.
        EXPECT_EQ(first.storage_key, second.storage_key);
        EXPECT_EQ(first.storage_offset, 0);
        // Offsets count elements, not bytes: the second tensor starts at the sixth element of the
        // shared storage.
        EXPECT_EQ(second.storage_offset, 5);
        EXPECT_EQ(second.sizes, (std::vector<int64_t>{2, 3}));
        // Alternating between the two reuses the cached storage; the numbers stay right.
        const at::Tensor a = ckpt.load_float(first);
        const at::Tensor b = ckpt.load_float(second);
        EXPECT_TRUE(test::tensors_identical(ckpt.load_float(first), a));
        EXPECT_TRUE(test::tensors_identical(ckpt.load_float(second), b));
    }
}

TEST(CheckpointFixtures, BatchedAppendsAndSetitemsFillOneContainer) {
    Checkpoint ckpt(fixture_path("checkpoint/batched.pt"));
    const Value& numbers = at_key(ckpt.root(), "numbers");
    ASSERT_TRUE(numbers.is(Kind::List));
    // Python's pickler writes long lists and dicts in batches of 1000, so 2500 items arrive as
    // 1000, 1000 and 500, all of which must land in the same container.
    ASSERT_EQ(numbers.items.size(), 2500u);
    for (size_t i = 0; i < numbers.items.size(); ++i) {
        // A fatal assertion stops at the first wrong item, where a non-fatal one could report
        // thousands.
        ASSERT_EQ(numbers.items[i]->integer, static_cast<int64_t>(i));
    }
    const Value& table = at_key(ckpt.root(), "table");
    ASSERT_EQ(table.entries.size(), 2500u);
    // Entry 1700 lies in the second batch and "2499" ends the third. Each checked key is text, and
    // 4998 is twice 2499.
    EXPECT_EQ(table.entries[1700].first->text, "1700");
    EXPECT_EQ(at_key(table, "2499").integer, 4998);
}

TEST(CheckpointFixtures, UninterpretedObjectsStayOpaqueBesidePlainValues) {
    Checkpoint ckpt(fixture_path("checkpoint/objects.pt"));
    const Value& root = ckpt.root();
    // argparse.Namespace(lr=0.1, name="x"): NEWOBJ with no arguments, then its state.
    const Value& args = at_key(root, "args");
    ASSERT_TRUE(args.is(Kind::Opaque));
    EXPECT_EQ(args.text, "argparse.Namespace");
    // The first item is the tuple of constructor arguments, empty here, and the second is the
    // state dict with the attributes.
    ASSERT_EQ(args.items.size(), 2u);
    EXPECT_TRUE(args.items[0]->is(Kind::Tuple));
    EXPECT_EQ(at_key(*args.items[1], "lr").real, 0.1);
    EXPECT_EQ(at_key(*args.items[1], "name").text, "x");
    const Value& tags = at_key(root, "tags");
    ASSERT_TRUE(tags.is(Kind::Opaque));
    // Pickle protocol 2 writes the Python 2 module name for builtins, and the reader keeps it as
    // written.
    EXPECT_EQ(tags.text, "__builtin__.set");
    // The three steps go through the argument tuple, the list inside it and that list's first
    // member.
    EXPECT_EQ(tags.items.at(0)->items.at(0)->items.at(0)->text, "a");
    // 2**70 does not fit 64 bits: kept as its little-endian bytes.
    const Value& big = at_key(root, "big");
    ASSERT_TRUE(big.is(Kind::Opaque));
    EXPECT_EQ(big.text, "builtins.int");
    // Bit 70 is bit 6 of byte 8, hence eight zero bytes and then 0x40. The explicit length is
    // needed because a plain literal would end at its first zero byte.
    EXPECT_EQ(big.items.at(0)->text, std::string("\0\0\0\0\0\0\0\0\x40", 9));
    EXPECT_TRUE(at_key(root, "blob").is(Kind::Bytes));
    EXPECT_EQ(at_key(root, "blob").text, std::string("\0\x01", 2));
    const Value& pair = at_key(root, "pair");
    ASSERT_TRUE(pair.is(Kind::Tuple));
    EXPECT_EQ(pair.items.at(0)->integer, 1);
    EXPECT_EQ(pair.items.at(1)->text, "two");
    EXPECT_EQ(at_key(root, "neg").integer, -5);
    // This is too wide for 32 bits but fits 64, so it stays an ordinary integer, unlike "big"
    // above.
    EXPECT_EQ(at_key(root, "wide").integer, int64_t{1} << 40);
    EXPECT_TRUE(test::tensors_identical(ckpt.load_float(at_key(root, "w").tensor), torch::ones({2})));
}

TEST(CheckpointFixtures, TruncatedArchiveFailsNamingTheFile) {
    const std::string path = fixture_path("checkpoint/truncated.pt");
    try {
        Checkpoint ckpt(path);
        FAIL() << "opened a truncated archive";
    } catch (const Error& e) {
        EXPECT_EQ(e.status(), TIMBRE_ERROR_FORMAT);
        // rfind with position 0 can match only at the start, so this tests for a prefix and leaves
        // the detail after the colon open.
        EXPECT_EQ(std::string(e.what()).rfind(path + ": malformed zip archive: ", 0), 0u) << e.what();
    }
}

TEST(CheckpointFiles, NeitherZipNorPickleIsNotACheckpoint) {
    TempDir dir;
    const std::string path = dir.path("notes.txt");
    test::write_text(path, "just some text\n");
    try {
        Checkpoint ckpt(path);
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.status(), TIMBRE_ERROR_FORMAT);
        EXPECT_EQ(std::string(e.what()),
                  path + ": not a checkpoint (neither a zip archive nor a legacy pickle file)");
    }
    // A path that does not exist and a directory are both I/O errors, not format errors, since no
    // content could be read.
    for (const std::string& unreadable : {dir.path("missing.pt"), dir.root()}) {
        try {
            Checkpoint ckpt(unreadable);
            // ADD_FAILURE lets the loop go on to the second path, where FAIL would return from the
            // test.
            ADD_FAILURE() << "opened " << unreadable;
        } catch (const Error& e) {
            EXPECT_EQ(e.status(), TIMBRE_ERROR_IO);
            EXPECT_EQ(std::string(e.what()).rfind(unreadable + ": ", 0), 0u) << e.what();
        }
    }
}

TEST(CheckpointCopy, DestinationMustMatchSizesAndType) {
    Checkpoint ckpt(fixture_path("checkpoint/plain_dict.pt"));
    const TensorRecord& weight = at_key(ckpt.root(), "weight").tensor;
    // {3, 2} has the same six elements as {2, 3}, so comparing element counts alone would let it
    // through.
    at::Tensor wrong_shape = torch::zeros({3, 2});
    try {
        ckpt.copy_into(weight, wrong_shape);
        FAIL();
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("has sizes [2, 3], the destination [3, 2]"), std::string::npos)
            << e.what();
    }
    // The shape is right here and only the type differs: copy_into refuses it and does not
    // convert.
    at::Tensor wrong_type = torch::zeros({2, 3}, torch::kFloat64);
    EXPECT_THROW(ckpt.copy_into(weight, wrong_type), Error);
    at::Tensor right = torch::zeros({2, 3});
    ckpt.copy_into(weight, right);
    EXPECT_TRUE(test::tensors_identical(right, ckpt.load_float(weight)));

    // The record is altered after parsing, so load_float has to check the record it is handed
    // against the storage and can't rely on checks made while opening.
    TensorRecord forged = weight;
    forged.storage_offset = 1000;
    EXPECT_THROW(ckpt.load_float(forged), Error);
    // Starting again from the intact record leaves the unknown key as the only reason to throw.
    forged = weight;
    forged.storage_key = "nope";
    EXPECT_THROW(ckpt.load_float(forged), Error);
}

// Files the framework's C++ side writes.
TEST(CheckpointPickleSave, ReadsWhatTheCxxPicklerWrites) {
    // A fixed seed makes a failure repeat with the same numbers.
    torch::manual_seed(7);
    const at::Tensor plain = torch::randn({3, 4});
    // The transposed view has sizes {5, 4} and strides {1, 5}, so its elements do not lie in
    // row-major order in the storage and the reader must honour the strides.
    const at::Tensor transposed = torch::randn({4, 5}).t();
    const at::Tensor half = torch::randn({6}).to(torch::kHalf);
    const at::Tensor dbl = torch::randn({2, 2}, torch::kFloat64);
    c10::Dict<std::string, at::Tensor> model;
    model.insert("plain", plain);
    model.insert("transposed", transposed);
    model.insert("half", half);
    model.insert("double", dbl);
    // The value type is Any because the root mixes a dict, numbers, a string and a list.
    c10::impl::GenericDict root(c10::StringType::get(), c10::AnyType::get());
    root.insert("model", model);
    root.insert("step", int64_t{12});
    root.insert("lr", 0.25);
    root.insert("tag", std::string("run"));
    root.insert("sizes", c10::List<int64_t>({1, 2, 3}));
    const std::vector<char> bytes = torch::pickle_save(root);

    TempDir dir;
    const std::string path = dir.path("saved.pt");
    test::write_bytes(path, std::vector<uint8_t>(bytes.begin(), bytes.end()));
    Checkpoint ckpt(path);
    const Value& r = ckpt.root();
    EXPECT_EQ(at_key(r, "step").integer, 12);
    EXPECT_EQ(at_key(r, "lr").real, 0.25);
    EXPECT_EQ(at_key(r, "tag").text, "run");
    ASSERT_EQ(at_key(r, "sizes").items.size(), 3u);
    EXPECT_EQ(at_key(r, "sizes").items[2]->integer, 3);
    const Value* m = r.find("model");
    ASSERT_TRUE(m && m->is(Kind::Dict));
    EXPECT_TRUE(test::tensors_identical(ckpt.load_float(at_key(*m, "plain").tensor), plain));
    // contiguous() lays the transposed view out in row-major order for the comparison with the
    // loaded tensor.
    EXPECT_TRUE(test::tensors_identical(ckpt.load_float(at_key(*m, "transposed").tensor), transposed.contiguous()));
    // Widening from half to float is exact. The double tensor below is rounded, so its expected
    // values go through the same conversion.
    EXPECT_TRUE(test::tensors_identical(ckpt.load_float(at_key(*m, "half").tensor), half.to(torch::kFloat)));
    EXPECT_TRUE(test::tensors_identical(ckpt.load_float(at_key(*m, "double").tensor), dbl.to(torch::kFloat)));
}

} // namespace
} // namespace timbre::checkpoint
