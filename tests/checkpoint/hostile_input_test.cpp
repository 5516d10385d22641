// Hand-corrupted checkpoints: each must fail with a timbre::Error of its
// status whose message says what is wrong, never crash or allocate beyond the
// file. Damage to the zip structure itself is the zip reader's table
// (tests/zip).
#include <cstring>
#include <functional>

#include <caffe2/serialize/inline_container.h>
#include <gtest/gtest.h>

#include "base/status.h"
#include "checkpoint/checkpoint_reader.h"
#include "support/test_support.h"

namespace timbre::checkpoint {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds pickle byte strings opcode by opcode.
struct Pickle {
    // Each builder starts with the PROTO opcode and protocol number 2, so a case adds only what
    // follows.
    Bytes bytes{0x80, 0x02};

    Pickle& op(uint8_t code) {
        bytes.push_back(code);
        return *this;
    }
    Pickle& raw(const std::string& s) {
        bytes.insert(bytes.end(), s.begin(), s.end());
        return *this;
    }
    // BINUNICODE: a four-byte little-endian length in bytes, then the text. "w" becomes 'X', 01 00
    // 00 00, 'w'.
    Pickle& str(const std::string& s) {
        op('X');
        test::put_u32(bytes, static_cast<uint32_t>(s.size()));
        return raw(s);
    }
    // BININT is a signed four-byte integer. The cast keeps the two's complement bits, so -1 is
    // written as four 0xff bytes, which the negative-size cases depend on.
    Pickle& i32(int32_t v) {
        op('J');
        test::put_u32(bytes, static_cast<uint32_t>(v));
        return *this;
    }
    // GLOBAL takes its module and name as two lines, each ended by a newline, and has no length
    // field.
    Pickle& global(const std::string& module, const std::string& name) { return op('c').raw(module + "\n" + name + "\n"); }
    // MARK and TUPLE enclose the values, so the same code serves any number of dimensions.
    Pickle& ints(const std::vector<int32_t>& values) {
        op('(');
        for (int32_t v : values) {
            i32(v);
        }
        return op('t');
    }
    // {'w': _rebuild_tensor_v2(storage '0' of `numel` floats, offset, sizes, strides)}
    Pickle& tensor_dict(int32_t numel, int32_t offset, const std::vector<int32_t>& sizes,
                        const std::vector<int32_t>& strides) {
        // The first MARK belongs to the closing 'u' (SETITEMS), which stores the key and value
        // above it into the empty dict. The second opens the argument tuple of the rebuild
        // function.
        op('}').op('(').str("w").global("torch._utils", "_rebuild_tensor_v2").op('(');
        // This inner tuple is the persistent id: 't' closes only the innermost MARK, and 'Q'
        // (BINPERSID) replaces the tuple with the storage it names.
        op('(').str("storage").global("torch", "FloatStorage").str("0").str("cpu").i32(numel).op('t').op('Q');
        // After offset, sizes and strides come False (0x89) for requires_grad and an empty
        // OrderedDict, made by calling the class with no arguments, for the backward hooks.
        i32(offset).ints(sizes).ints(strides).op(0x89).global("collections", "OrderedDict").op(')').op('R');
        return op('t').op('R').op('u');
    }
    // STOP goes onto a copy, so the builder's own bytes stay without it; the "missing stop" case
    // uses those directly.
    Bytes stop() {
        Bytes out = bytes;
        out.push_back('.');
        return out;
    }
};

// A zip checkpoint archive with the given pickle and one storage record "0";
// a non-empty `version` replaces the writer's own version record.
Bytes archive(const Bytes& pickle, const Bytes& storage, const std::string& version = "") {
    // out is declared before the writer because the writer's callback appends to it by reference.
    Bytes out;
    caffe2::serialize::PyTorchStreamWriter writer([&](const void* data, size_t size) {
        const auto* p = static_cast<const uint8_t*>(data);
        out.insert(out.end(), p, p + size);
        // The callback reports how many bytes it took; returning the full size tells the writer
        // that the write succeeded.
        return size;
    });
    writer.writeRecord("data.pkl", pickle.data(), pickle.size());
    // The record name ends in the storage key, so "0" in the pickle's persistent id leads to this
    // data.
    writer.writeRecord("data/0", storage.data(), storage.size());
    if (!version.empty()) {
        writer.writeRecord("version", version.data(), version.size());
    }
    // This appends the central directory, so every record must be written before it, and out is
    // not a complete zip until it returns.
    writer.writeEndOfFile();
    return out;
}

// A legacy-format file: magic number, protocol version, system info, the
// object pickle, the storage key list ["0"], then storage "0" as an element
// count followed by `storage`.
Bytes legacy(const Bytes& object, int64_t count, const Bytes& storage) {
    Pickle magic;
    // LONG1 with a byte count of ten: the number is too wide for the fixed-size integer opcodes,
    // so its bytes follow, least significant first.
    magic.op(0x8a).op(10);
    for (uint8_t b : {0x6c, 0xfc, 0x9c, 0x46, 0xf9, 0x20, 0x6a, 0xa8, 0x50, 0x19}) {
        magic.op(b);
    }
    Pickle protocol;
    // BININT2 holds two little-endian bytes: 0xe9 + 0x03 * 256 = 233 + 768 = 1001, the legacy
    // protocol version.
    protocol.op('M').op(0xe9).op(0x03);
    Pickle info;
    info.op('}').str("little_endian").op(0x88).op('s');
    Pickle keys;
    keys.op(']').str("0").op('a');
    Bytes out;
    // These are five complete pickles back to back, each with its own PROTO and STOP. The object
    // passed in must therefore already end in STOP.
    for (const Bytes& part : {magic.stop(), protocol.stop(), info.stop(), object, keys.stop()}) {
        out.insert(out.end(), part.begin(), part.end());
    }
    for (int i = 0; i < 8; ++i) {
        // The count is written as eight little-endian bytes. The unsigned cast makes -1 come out
        // as eight 0xff bytes. It is independent of the storage's real length, so a case can make
        // the two disagree.
        out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(count) >> (8 * i)));
    }
    out.insert(out.end(), storage.begin(), storage.end());
    return out;
}

// Every element equals its index, so a loaded value shows which storage position it came from.
// Four floats take 16 bytes.
Bytes floats(size_t count) {
    Bytes out(count * 4);
    for (size_t i = 0; i < count; ++i) {
        const float v = static_cast<float>(i);
        std::memcpy(&out[i * 4], &v, 4);
    }
    return out;
}

Bytes legacy_file() { return test::read_bytes(test::fixture_path("checkpoint/main_legacy.pt")); }

// Works on its own copy and takes bytes off the end. drop must not exceed the size, or the
// unsigned subtraction wraps round.
Bytes cut(Bytes b, size_t drop) {
    b.resize(b.size() - drop);
    return b;
}

// Finds `needle` in `haystack` (the first time), for patching real files.
size_t offset_of(const Bytes& haystack, const std::string& needle) {
    // The needle is a std::string with its own length, so it may contain zero bytes. Finding
    // nothing throws, so that no case goes on to patch the wrong place.
    auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end());
    if (it == haystack.end()) {
        throw std::runtime_error("pattern not found");
    }
    return static_cast<size_t>(it - haystack.begin());
}

Bytes deep_marks() {
    Pickle p;
    // Nothing closes these MARKs, so the reader's limit on nesting has to stop them before STOP is
    // reached.
    for (int i = 0; i < 5000; ++i) {
        p.op('(');
    }
    return archive(p.stop(), floats(1));
}

Bytes cyclic_list() {
    Pickle p;
    // The list is stored as memo entry 0, pushed a second time from there and then appended to
    // itself. A cycle like this would keep a recursive walk such as load_all from ending.
    p.op(']').op('q').op(0).op('h').op(0).op('a');
    return archive(p.stop(), floats(1));
}

Bytes deep_tuples() {
    Pickle p;
    p.op('N');
    for (int i = 0; i < 100000; ++i) {
        // TUPLE1 wraps the top value in a one-element tuple, giving 100000 levels from as many
        // bytes. Anything that recurses over the values would go just as deep, hence the reader's
        // limit of 256.
        p.op(0x85);
    }
    return archive(p.stop(), floats(1));
}

Bytes huge_memo_index() {
    Pickle p;
    // LONG_BINGET reads a memo entry by four-byte index. A table sized to reach this one would
    // need over four billion slots.
    p.op('N').op('j');
    test::put_u32(p.bytes, 0xfffffff0u);
    return archive(p.stop(), floats(1));
}

Bytes legacy_without_magic() {
    Pickle p;
    // This is a well-formed pickle of the number 5, so the file is recognised as a pickle and
    // fails on its content, not as an unknown kind of file.
    p.op('K').op(5);
    return p.stop();
}

Bytes compressed_record() {
    Bytes zip = archive(Pickle().tensor_dict(4, 0, {4}, {1}).stop(), floats(4));
    // Method field of the first central directory entry.
    const size_t central = offset_of(zip, std::string("PK\x01\x02", 4));
    // The compression method sits 10 bytes into a central directory entry, and 8 means deflate.
    // The first entry is data.pkl, since archive() writes that record first. The data itself stays
    // stored; only the label changes.
    zip[central + 10] = 8;
    return zip;
}

// The archive with one byte of its version record's data changed.
Bytes damaged_version() {
    Bytes zip = archive(Pickle().op('N').stop(), floats(1));
    // The record the reader takes: ".data/version" when the writer adds one.
    const bool dotted = std::search(zip.begin(), zip.end(), std::begin(".data/version"), std::end(".data/version") - 1) !=
                        zip.end();
    const std::string name = dotted ? "archive/.data/version" : "archive/version";
    // A local header has 30 fixed bytes before the name. It comes ahead of the central directory,
    // so the first match of the name lies in the local header.
    const size_t header = offset_of(zip, name) - 30;
    // The extra field's length is a little-endian pair at offset 28. It has to be skipped because
    // the record's data begins only after the name and that field.
    const size_t extra = zip[header + 28] | (zip[header + 29] << 8);
    // Flipping one bit leaves the recorded CRC-32 as it was, so the data no longer agrees with its
    // checksum.
    zip[header + 30 + name.size() + extra] ^= 0x01;
    return zip;
}

// make is a function so that the bytes are built when the test runs. message only has to occur
// somewhere in the error text, and most rows leave status at its default.
struct HostileCase {
    const char* name;
    std::function<Bytes()> make;
    const char* message;
    TimbreStatus status = TIMBRE_ERROR_FORMAT;
};

// The tensor rows follow from offset + sum of (size - 1) * stride. "offset past storage" gives 8 +
// 1 * 2 + 1 * 1 = 11 with 10 elements stored. "stride overflow" gives 2 * 2147483647 = 4294967294,
// which needs 64-bit arithmetic. With zero strides the sum stays 0 however large the sizes are, so
// only the element count can catch that row.
const HostileCase kCases[] = {
    {"bad opcode", [] { return archive(Pickle().op(0xff).stop(), floats(1)); }, "unsupported pickle opcode 0xff"},
    {"huge string length",
     [] {
         Pickle p;
         p.op('X');
         // The string claims 2147483647 bytes while just the STOP byte follows, so the length must
         // be compared with what is left before memory is set aside.
         test::put_u32(p.bytes, 0x7fffffff);
         return archive(p.stop(), floats(1));
     },
     "truncated pickle (2147483647 bytes needed"},
    {"huge bytes8 length",
     [] {
         Pickle p;
         p.op(0x8e);
         for (int i = 0; i < 8; ++i) {
             // BINBYTES8 with all eight length bytes set claims 2^64 - 1 bytes; adding that to a
             // read position would wrap, so it must be compared with the bytes left.
             p.bytes.push_back(0xff);
         }
         return archive(p.stop(), floats(1));
     },
     "truncated pickle"},
    {"stack underflow", [] { return archive(Pickle().op('a').stop(), floats(1)); }, "pickle stack underflow"},
    {"empty stack at stop", [] { return archive(Pickle().stop(), floats(1)); }, "STOP with 0 values"},
    {"pop below mark", [] { return archive(Pickle().op('N').op('(').op('0').stop(), floats(1)); },
     "pickle stack underflow"},
    {"memo read before write", [] { return archive(Pickle().op('h').op(3).stop(), floats(1)); },
     "memo entry 3 used before it was stored"},
    {"huge memo index", huge_memo_index, "memo entry"},
    {"missing stop", [] { return archive(Pickle().op('N').bytes, floats(1)); }, "truncated pickle"},
    {"deep marks", deep_marks, "MARKs nested deeper than"},
    {"deep tuples", deep_tuples, "values nested deeper than 256"},
    {"cyclic list", cyclic_list, "APPEND on a value already placed inside another"},
    {"setitem on a list", [] { return archive(Pickle().op(']').op('N').op('N').op('s').stop(), floats(1)); },
     "SETITEM on a list, not a dict"},
    {"reduce on a non-callable",
     [] { return archive(Pickle().op('N').op(')').op('R').stop(), floats(1)); },
     "REDUCE on a none that is not a class or function"},
    {"persistent id not a storage", [] { return archive(Pickle().op('N').op('Q').stop(), floats(1)); },
     "persistent id is not a ('storage', ...) tuple"},
    {"storage record too short", [] { return archive(Pickle().tensor_dict(10, 0, {10}, {1}).stop(), floats(4)); },
     "storage '0' record holds 16 bytes, fewer than its 10 elements of Float need"},
    {"extent past storage", [] { return archive(Pickle().tensor_dict(10, 0, {20}, {1}).stop(), floats(10)); },
     "tensor on storage '0' reaches element 19 but the storage holds 10 elements"},
    {"offset past storage", [] { return archive(Pickle().tensor_dict(10, 8, {2, 2}, {2, 1}).stop(), floats(10)); },
     "reaches element 11"},
    {"stride overflow",
     [] { return archive(Pickle().tensor_dict(10, 0, {3}, {0x7fffffff}).stop(), floats(10)); },
     "reaches element 4294967294"},
    {"negative size", [] { return archive(Pickle().tensor_dict(10, 0, {-1}, {1}).stop(), floats(10)); },
     "negative size or stride in dimension 0"},
    {"negative stride", [] { return archive(Pickle().tensor_dict(10, 0, {2, 2}, {2, -1}).stop(), floats(10)); },
     "negative size or stride in dimension 1"},
    {"negative offset", [] { return archive(Pickle().tensor_dict(10, -3, {2}, {1}).stop(), floats(10)); },
     "negative offset -3"},
    {"negative storage size", [] { return archive(Pickle().tensor_dict(-4, 0, {2}, {1}).stop(), floats(10)); },
     "storage '0' has negative size -4"},
    {"zero stride repeats",
     [] { return archive(Pickle().tensor_dict(4, 0, {1000000, 1000}, {0, 0}).stop(), floats(4)); },
     "has 1000000000 elements, more than the storage's 4"},
    {"sizes and strides differ", [] { return archive(Pickle().tensor_dict(10, 0, {2, 2}, {1}).stop(), floats(10)); },
     "has 2 sizes but 1 strides"},
    {"compressed record", compressed_record, "record archive/data.pkl is compressed (only stored records are read)",
     TIMBRE_ERROR_UNSUPPORTED},
    {"no data.pkl",
     [] {
         // Renamed in the local header and in the central directory.
         Bytes zip = archive(Pickle().op('N').stop(), floats(1));
         // The two identical lines change different places: the first alters the name in the local
         // header, after which the search finds the copy in the central directory.
         zip[offset_of(zip, "data.pkl")] = 'X';
         zip[offset_of(zip, "data.pkl")] = 'X';
         return zip;
     },
     "not a checkpoint archive (no data.pkl record)"},
    {"version not a number", [] { return archive(Pickle().op('N').stop(), floats(1), "3x"); },
     "archive version record is not a number"},
    {"version too new", [] { return archive(Pickle().op('N').stop(), floats(1), "99"); },
     "unsupported archive version 99", TIMBRE_ERROR_UNSUPPORTED},
    {"version record with a changed byte", damaged_version, "version is damaged: its data has checksum"},
    // Inputs the fuzzer found. Besides a changed version byte, this one's
    // local header lost its name.
    {"fuzz: version record with a bad checksum",
     [] { return test::read_bytes(test::fixture_path("checkpoint/regression_bad_version.pt")); },
     "malformed zip archive: entry transposed/version has a local header at byte 624 for another name"},
    {"fuzz: zip64 end record with no entries",
     [] { return test::read_bytes(test::fixture_path("checkpoint/regression_zip64_no_records.pt")); },
     "not a checkpoint archive (the zip archive holds no entries)"},
    {"legacy truncated storage", [] { return cut(legacy_file(), 3); }, "is truncated"},
    {"legacy huge element count",
     [] { return legacy(Pickle().tensor_dict(4, 0, {4}, {1}).stop(), INT64_MAX, floats(4)); }, "is truncated"},
    {"legacy negative element count",
     [] { return legacy(Pickle().tensor_dict(4, 0, {4}, {1}).stop(), -1, floats(4)); }, "is truncated"},
    {"legacy storage shorter than its tensors",
     [] { return legacy(Pickle().tensor_dict(4, 0, {4}, {1}).stop(), 3, floats(3)); },
     "legacy storage '0' holds 3 elements, fewer than its 4"},
    {"legacy storage cut short", [] { return legacy(Pickle().tensor_dict(4, 0, {4}, {1}).stop(), 4, floats(3)); },
     "legacy storage '0' is truncated (4 elements at byte"},
    {"legacy without magic", legacy_without_magic, "a pickle file without the legacy magic number"},
    {"legacy cut inside the pickle", [] { return cut(legacy_file(), legacy_file().size() - 200); },
     "truncated pickle"},
};

// Returns a reference into the checkpoint's tree, so the checkpoint must outlive it.
const TensorRecord& at_w(const Checkpoint& ckpt) {
    const Value* w = ckpt.root().find("w");
    if (!w || !w->is(Value::Kind::Tensor)) {
        throw std::runtime_error("no tensor 'w'");
    }
    return w->tensor;
}

class HostileInput : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileInput, FailsWithAClearMessage) {
    test::TempDir dir;
    const std::string path = dir.path("hostile.pt");
    test::write_bytes(path, GetParam().make());
    try {
        // The error may come from opening the file or from a later load, so both lie inside the
        // try block.
        Checkpoint ckpt(path);
        // A description that passed must still be safe to load.
        std::function<void(const Value&)> load_all = [&](const Value& v) {
            // std::function lets the lambda call itself. The walk covers sequence items and dict
            // values but not keys, and it ends because the reader refuses cycles and deep nesting.
            if (v.is(Value::Kind::Tensor)) {
                ckpt.load_float(v.tensor);
            }
            for (const auto& item : v.items) {
                load_all(*item);
            }
            for (const auto& entry : v.entries) {
                load_all(*entry.second);
            }
        };
        load_all(ckpt.root());
        // Reached only when neither opening nor loading threw, which means the damaged file was
        // accepted.
        FAIL() << "accepted";
    } catch (const Error& e) {
        const std::string message = e.what();
        EXPECT_EQ(e.status(), GetParam().status) << message;
        EXPECT_NE(message.find(GetParam().message), std::string::npos) << message;
        // The message must begin with the path, so that the failing file is named first.
        EXPECT_EQ(message.rfind(path, 0), 0u) << message;
        EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, HostileInput, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<HostileCase>& info) {
                             // gtest allows only letters, digits and underscores in these names,
                             // while the table's names have spaces and colons. The converted names
                             // must also stay distinct.
                             return test::test_name(info.param.name);
                         });

// Valid inputs built the same way load, so the table's failures come from
// the corruption alone.
TEST(HostileInputBaseline, TheUncorruptedLegacyBuilderOutputLoads) {
    test::TempDir dir;
    const std::string path = dir.path("fine_legacy.pt");
    // Storage 0, 1, 2, 3 read from offset 1 with three elements gives 1, 2, 3; a reader that
    // ignored the offset would return 0, 1, 2.
    test::write_bytes(path, legacy(Pickle().tensor_dict(4, 1, {3}, {1}).stop(), 4, floats(4)));
    Checkpoint ckpt(path);
    EXPECT_TRUE(ckpt.is_legacy_format());
    EXPECT_TRUE(test::tensors_identical(ckpt.load_float(at_w(ckpt)), torch::tensor({1.f, 2.f, 3.f})));
}

TEST(HostileInputBaseline, TheUncorruptedBuilderOutputLoads) {
    test::TempDir dir;
    const std::string path = dir.path("fine.pt");
    // Strides {1, 2} make the first index the fastest, so the strides must be applied to get the
    // right order. The furthest element is 2 + 1 * 1 + 2 * 2 = 7, inside the 10 stored.
    test::write_bytes(path, archive(Pickle().tensor_dict(10, 2, {2, 3}, {1, 2}).stop(), floats(10)));
    Checkpoint ckpt(path);
    const Value* w = ckpt.root().find("w");
    ASSERT_TRUE(w && w->is(Value::Kind::Tensor));
    const at::Tensor t = ckpt.load_float(w->tensor);
    // Element (i, j) is storage[2 + i + 2 j] = 2 + i + 2 j.
    const at::Tensor want = torch::tensor({2.f, 4.f, 6.f, 3.f, 5.f, 7.f}).reshape({2, 3});
    EXPECT_TRUE(test::tensors_identical(t, want));
}

} // namespace
} // namespace timbre::checkpoint
