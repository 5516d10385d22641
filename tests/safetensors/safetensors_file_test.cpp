// The safetensors reader: well-formed files read back in every float type
// and precision, in place where it can; damaged ones refused with their
// status and a text that names the file and the tensor, without allocating
// more than the file holds.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <torch/torch.h>

#include "base/status.h"
#include "safetensors/safetensors_file.h"
#include "support/test_support.h"

// The largest single request made through operator new while armed, for the
// damaged-file table's allocation bound.
namespace {
std::atomic<bool> g_tracking{false};
std::atomic<std::size_t> g_largest{0};
} // namespace

void* operator new(std::size_t size) {
    if (g_tracking.load(std::memory_order_relaxed)) {
        std::size_t seen = g_largest.load(std::memory_order_relaxed);
        while (size > seen && !g_largest.compare_exchange_weak(seen, size)) {
        }
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace timbre::safetensors {
namespace {

using Bytes = std::vector<uint8_t>;

void put_u64(Bytes& out, uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

// A file of `header` (its length announced as `announced`, or its own) and
// `data_bytes` bytes of data counting 0, 1, 2, ...
Bytes file_bytes(const std::string& header, std::size_t data_bytes, uint64_t announced = UINT64_MAX) {
    Bytes out;
    put_u64(out, announced == UINT64_MAX ? header.size() : announced);
    out.insert(out.end(), header.begin(), header.end());
    for (std::size_t i = 0; i < data_bytes; ++i) {
        out.push_back(static_cast<uint8_t>(i));
    }
    return out;
}

// A well-formed file of named float tensors, each stored in `type`, the
// header padded so the data starts at a multiple of 8.
Bytes tensors_file(const std::vector<std::pair<std::string, torch::Tensor>>& tensors, const std::string& type) {
    const torch::ScalarType scalar = type == "F32" ? torch::kFloat : type == "F16" ? torch::kHalf : torch::kBFloat16;
    std::string header = "{\"__metadata__\":{\"format\":\"pt\"}";
    Bytes data;
    for (const auto& [name, tensor] : tensors) {
        const torch::Tensor stored = tensor.to(scalar).contiguous();
        const auto* p = static_cast<const uint8_t*>(stored.data_ptr());
        const std::size_t begin = data.size();
        data.insert(data.end(), p, p + stored.nbytes());
        std::string shape;
        for (const int64_t size : stored.sizes()) {
            shape += (shape.empty() ? "" : ",") + std::to_string(size);
        }
        header += ",\"" + name + "\":{\"dtype\":\"" + type + "\",\"shape\":[" + shape + "],\"data_offsets\":[" +
                  std::to_string(begin) + "," + std::to_string(data.size()) + "]}";
    }
    header += "}";
    while ((8 + header.size()) % 8 != 0) {
        header += ' ';
    }
    Bytes out = file_bytes(header, 0);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

TEST(SafetensorsFile, ReadsEachFloatTypeInEachPrecision) {
    test::TempDir dir;
    const torch::Tensor weight = torch::randn({3, 5});
    const torch::Tensor bias = torch::randn({5});
    for (const std::string type : {"F32", "F16", "BF16"}) {
        const std::string path = dir.path(type + ".safetensors");
        test::write_bytes(path, tensors_file({{"layer.weight", weight}, {"layer.bias", bias}}, type));
        const File file(path);
        ASSERT_EQ(file.tensors().size(), 2u);
        ASSERT_EQ(file.metadata().size(), 1u);
        EXPECT_EQ(file.metadata()[0].second, "pt");
        for (const torch::ScalarType precision : {torch::kFloat, torch::kBFloat16}) {
            const TensorEntry* entry = file.find("layer.weight");
            ASSERT_NE(entry, nullptr);
            const torch::Tensor loaded = file.load(*entry, precision);
            EXPECT_EQ(loaded.scalar_type(), precision);
            const torch::ScalarType stored = type == "F32"   ? torch::kFloat
                                             : type == "F16" ? torch::kHalf
                                                             : torch::kBFloat16;
            // What the framework makes of the same values in the same two steps.
            EXPECT_TRUE(test::tensors_identical(loaded, weight.to(stored).to(precision))) << type;
        }
    }
}

TEST(SafetensorsFile, UsesTheMappedBytesInPlaceWhenTheTypeMatches) {
    test::TempDir dir;
    const std::string path = dir.path("w.safetensors");
    const torch::Tensor weight = torch::randn({4, 4});
    test::write_bytes(path, tensors_file({{"w", weight}}, "F32"));
    torch::Tensor in_place;
    {
        const File file(path);
        in_place = file.load(*file.find("w"), torch::kFloat);
        // Converted: a tensor of its own.
        const torch::Tensor converted = file.load(*file.find("w"), torch::kBFloat16);
        EXPECT_NE(converted.data_ptr(), in_place.data_ptr());
    }
    // The mapping outlives the file object, and a write stays in this process.
    in_place.add_(1.0f);
    EXPECT_TRUE(test::tensors_identical(in_place, weight + 1.0f));
    const File again(path);
    EXPECT_TRUE(test::tensors_identical(again.load(*again.find("w"), torch::kFloat), weight));
}

// Kilobytes of the file's mapping resident in this process (its Rss line in
// /proc/self/smaps), or -1 when it is not mapped.
long mapped_resident_kb(const std::string& path) {
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool ours = false;
    long total = -1;
    while (std::getline(smaps, line)) {
        if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ')) {
            ours = line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0;
        } else if (ours && line.rfind("Rss:", 0) == 0) {
            total = std::max(total, 0L) + std::stol(line.substr(4));
        }
    }
    return total;
}

TEST(SafetensorsFile, AnEntrysPagesLeaveWithItsLastTensorInPlace) {
    test::TempDir dir;
    const std::string path = dir.path("big.safetensors");
    // Two tensors of 4 MiB each: "a" read in place twice, "b" read and written to.
    const torch::Tensor a = torch::randn({1024, 1024});
    const torch::Tensor b = torch::randn({1024, 1024});
    test::write_bytes(path, tensors_file({{"a", a}, {"b", b}}, "F32"));
    const long mib = 1024;
    const File file(path);
    torch::Tensor first = file.load(*file.find("a"), torch::kFloat);
    torch::Tensor second = file.load(*file.find("a"), torch::kFloat);
    torch::Tensor neighbour = file.load(*file.find("b"), torch::kFloat);
    neighbour.add_(1.0f);
    // Mapped in when loaded, before anything reads them.
    EXPECT_GE(mapped_resident_kb(path), 8 * mib);
    first = torch::Tensor();
    EXPECT_GE(mapped_resident_kb(path), 8 * mib) << "pages left while a tensor of the entry was alive";
    EXPECT_TRUE(test::tensors_identical(second, a));
    second = torch::Tensor();
    const long left = mapped_resident_kb(path);
    EXPECT_LT(left, 5 * mib) << "the entry's pages stayed";
    EXPECT_GE(left, 4 * mib) << "the neighbour's pages went";
    // The neighbour's written values, on the pages it shares with "a" too.
    EXPECT_TRUE(test::tensors_identical(neighbour, b + 1.0f));
    // A converted read leaves no page of its own behind.
    const torch::Tensor converted = file.load(*file.find("a"), torch::kBFloat16);
    EXPECT_TRUE(test::tensors_identical(converted, a.to(torch::kBFloat16)));
    EXPECT_LT(mapped_resident_kb(path), 5 * mib);
}

TEST(SafetensorsFile, RefusesAnEntryOfAnotherFile) {
    test::TempDir dir;
    const std::string path = dir.path("w.safetensors");
    test::write_bytes(path, tensors_file({{"w", torch::randn({2})}}, "F32"));
    const File file(path);
    const File other(path);
    try {
        file.load(*other.find("w"), torch::kFloat);
        FAIL() << "read through another file's entry";
    } catch (const Error& e) {
        EXPECT_EQ(e.status(), TIMBRE_ERROR_INVALID_ARGUMENT);
        EXPECT_NE(std::string(e.what()).find("\"w\""), std::string::npos) << e.what();
    }
}

TEST(SafetensorsFile, CopiesATensorWhoseBytesAreNotAligned) {
    test::TempDir dir;
    const std::string path = dir.path("odd.safetensors");
    // An 8 + 61-byte header and a one-byte tensor first: the float tensor starts at an odd address.
    const torch::Tensor w = torch::randn({3});
    std::string header = "{\"a\":{\"dtype\":\"U8\",\"shape\":[1],\"data_offsets\":[0,1]},"
                         "\"w\":{\"dtype\":\"F32\",\"shape\":[3],\"data_offsets\":[1,13]}}";
    Bytes bytes = file_bytes(header, 0);
    bytes.push_back(7);
    const auto* p = static_cast<const uint8_t*>(w.data_ptr());
    bytes.insert(bytes.end(), p, p + 12);
    test::write_bytes(path, bytes);
    const File file(path);
    EXPECT_TRUE(test::tensors_identical(file.load(*file.find("w"), torch::kFloat), w));
}

TEST(SafetensorsFile, ReadsEmptyAndScalarTensorsAndOrdersByData) {
    test::TempDir dir;
    const std::string path = dir.path("shapes.safetensors");
    test::write_bytes(path, file_bytes("{\"s\":{\"dtype\":\"F32\",\"shape\":[],\"data_offsets\":[4,8]},"
                                       "\"e\":{\"dtype\":\"F32\",\"shape\":[0,3],\"data_offsets\":[4,4]},"
                                       "\"f\":{\"dtype\":\"F32\",\"shape\":[1],\"data_offsets\":[0,4]}}",
                                       8));
    const File file(path);
    ASSERT_EQ(file.tensors().size(), 3u);
    EXPECT_EQ(file.tensors()[0].name, "f");
    EXPECT_EQ(file.load(*file.find("s"), torch::kFloat).dim(), 0);
    EXPECT_EQ(file.load(*file.find("e"), torch::kFloat).numel(), 0);
}

struct Damage {
    const char* name;
    Bytes bytes;
    TimbreStatus status;
    std::string tensor; // the tensor the text must name (in quotes), if any
};

std::string entry(const std::string& name, const std::string& type, const std::string& shape, uint64_t begin,
                  uint64_t end) {
    return "\"" + name + "\":{\"dtype\":\"" + type + "\",\"shape\":[" + shape + "],\"data_offsets\":[" +
           std::to_string(begin) + "," + std::to_string(end) + "]}";
}

std::vector<Damage> damaged_files() {
    const std::string w = entry("w", "F32", "2", 0, 8);
    return {
        {"header size past the file", file_bytes("{" + w + "}", 8, 50'000'000), TIMBRE_ERROR_FORMAT, ""},
        {"header longer than the bound", file_bytes("{" + w + "}", 8, kMaxHeaderBytes + 1), TIMBRE_ERROR_FORMAT, ""},
        {"shorter than a header length", Bytes{1, 0, 0}, TIMBRE_ERROR_FORMAT, ""},
        {"offsets past the data", file_bytes("{" + entry("w", "F32", "2", 4, 12) + "}", 8), TIMBRE_ERROR_FORMAT, "w"},
        {"offsets reversed", file_bytes("{" + entry("w", "F32", "0", 8, 0) + "}", 8), TIMBRE_ERROR_FORMAT, "w"},
        {"offsets overlapping", file_bytes("{" + w + "," + entry("v", "F32", "2", 4, 12) + "}", 12),
         TIMBRE_ERROR_FORMAT, "v"},
        {"size not shape times type", file_bytes("{" + entry("w", "F32", "3", 0, 8) + "}", 8), TIMBRE_ERROR_FORMAT,
         "w"},
        {"shape overflowing 64 bits", file_bytes("{" + entry("w", "F32", "4294967296,4294967296", 0, 0) + "}", 8),
         TIMBRE_ERROR_FORMAT, "w"},
        {"unknown type", file_bytes("{" + entry("w", "F33", "2", 0, 8) + "}", 8), TIMBRE_ERROR_FORMAT, "w"},
        {"duplicate names", file_bytes("{" + w + "," + w + "}", 8), TIMBRE_ERROR_FORMAT, "w"},
        {"non-UTF-8 name", file_bytes("{" + entry("w\xff", "F32", "2", 0, 8) + "}", 8), TIMBRE_ERROR_FORMAT, "w\\xFF"},
        {"missing field", file_bytes("{\"w\":{\"dtype\":\"F32\",\"shape\":[2]}}", 8), TIMBRE_ERROR_FORMAT, "w"},
        {"unknown field", file_bytes("{\"w\":{\"dtype\":\"F32\",\"shape\":[2],\"data_offsets\":[0,8],\"x\":1}}", 8),
         TIMBRE_ERROR_FORMAT, "w"},
        {"negative offset", file_bytes("{\"w\":{\"dtype\":\"F32\",\"shape\":[2],\"data_offsets\":[-1,8]}}", 8),
         TIMBRE_ERROR_FORMAT, "w"},
        {"trailing comma", file_bytes("{" + w + ",}", 8), TIMBRE_ERROR_FORMAT, ""},
        {"text after the header's object", file_bytes("{" + w + "}x", 8), TIMBRE_ERROR_FORMAT, ""},
        {"header not an object", file_bytes("[1]", 8), TIMBRE_ERROR_FORMAT, ""},
        {"metadata not text", file_bytes("{\"__metadata__\":{\"epochs\":3}," + w + "}", 8), TIMBRE_ERROR_FORMAT, ""},
        {"string not closed", file_bytes("{\"w", 8), TIMBRE_ERROR_FORMAT, ""},
    };
}

class DamagedSafetensors : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedSafetensors, RefusedWithStatusFileAndTensor) {
    const Damage& damage = GetParam();
    test::TempDir dir;
    const std::string path = dir.path("damaged.safetensors");
    test::write_bytes(path, damage.bytes);
    TimbreStatus status = TIMBRE_OK;
    std::string text;
    g_largest = 0;
    g_tracking = true;
    try {
        const File file(path);
        for (const TensorEntry& entry : file.tensors()) {
            file.load(entry, torch::kFloat);
        }
    } catch (const Error& e) {
        g_tracking = false;
        status = e.status();
        text = e.what();
    }
    g_tracking = false;
    EXPECT_EQ(status, damage.status) << text;
    EXPECT_NE(text.find(path), std::string::npos) << text;
    if (!damage.tensor.empty()) {
        EXPECT_NE(text.find("\"" + damage.tensor + "\""), std::string::npos) << text;
    }
    // Room for the texts beside the file's own bytes, never what a header claims.
    EXPECT_LE(g_largest.load(), damage.bytes.size() + 4096);
}

INSTANTIATE_TEST_SUITE_P(Table, DamagedSafetensors, ::testing::ValuesIn(damaged_files()),
                         [](const ::testing::TestParamInfo<Damage>& info) { return test::test_name(info.param.name); });

TEST(SafetensorsFile, RefusesToLoadATensorThatIsNotFloat) {
    test::TempDir dir;
    const std::string path = dir.path("ints.safetensors");
    test::write_bytes(path, file_bytes("{" + entry("steps", "I64", "1", 0, 8) + "}", 8));
    const File file(path);
    try {
        file.load(*file.find("steps"), torch::kFloat);
        FAIL() << "an I64 tensor was loaded as float";
    } catch (const Error& e) {
        EXPECT_EQ(e.status(), TIMBRE_ERROR_UNSUPPORTED);
        EXPECT_NE(std::string(e.what()).find("\"steps\""), std::string::npos) << e.what();
    }
}

TEST(SafetensorsFile, MissingFileAndFolderAreInputErrors) {
    test::TempDir dir;
    for (const std::string& path : {dir.path("absent.safetensors"), dir.root()}) {
        try {
            const File file(path);
            FAIL() << path;
        } catch (const Error& e) {
            EXPECT_EQ(e.status(), TIMBRE_ERROR_IO);
            EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
        }
    }
}

} // namespace
} // namespace timbre::safetensors
