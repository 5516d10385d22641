/*
 * Checks the .npy reader and writer, first through the C++ functions, which throw timbre::Error,
 * then through the exported C functions, which return -1 and leave a status and text behind.
 * Well-formed arrays go through a write and a read and are compared value by value. Faulty files
 * are put together byte by byte by npy_bytes, and refusal stores them and turns the reader's
 * exception into a status and a text to compare. Each test has a temporary folder of its own, in
 * which the same path is written over from case to case.
 */
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "base/npy_file.h"
#include "base/status.h"
#include "support/test_support.h"
#include "timbre.h"

namespace {

using timbre::test::TempDir;

// An .npy file of `version` whose header holds `dict` as it is, followed by `data_bytes` bytes.
std::vector<uint8_t> npy_bytes(const std::string& dict, size_t data_bytes, int version = 1) {
    // Six magic bytes, then the major and the minor version. The header length follows,
    // little-endian: two bytes in version 1, four in the later ones. A dictionary of more than
    // 65535 bytes therefore needs version 2 or 3 here, as the cast would cut its length.
    std::vector<uint8_t> bytes = {0x93, 'N', 'U', 'M', 'P', 'Y', static_cast<uint8_t>(version), 0};
    if (version == 1) {
        timbre::test::put_u16(bytes, static_cast<uint16_t>(dict.size()));
    } else {
        timbre::test::put_u32(bytes, static_cast<uint32_t>(dict.size()));
    }
    // The dictionary goes in without padding or a closing newline, so a caller that wants either
    // puts it into `dict`.
    bytes.insert(bytes.end(), dict.begin(), dict.end());
    bytes.resize(bytes.size() + data_bytes, 0);
    return bytes;
}

// The status and text with which read_npy refuses `bytes`, or TIMBRE_OK.
std::pair<TimbreStatus, std::string> refusal(const TempDir& dir, const std::vector<uint8_t>& bytes) {
    const std::string path = dir.path("array.npy");
    timbre::test::write_bytes(path, bytes);
    try {
        timbre::read_npy(path);
    } catch (const timbre::Error& e) {
        return {e.status(), e.what()};
    }
    // Reached only when read_npy returned, so a file wrongly accepted shows up as a status
    // mismatch in the caller.
    return {TIMBRE_OK, ""};
}

TEST(NpyFile, ArraysComeBackAsWritten) {
    TempDir dir;
    // The empty shape is a scalar: its product has no factors and stays 1, so one value is
    // written. A size of 0 anywhere, as in {2, 0, 4}, gives no values but must keep the other
    // sizes.
    const std::vector<std::vector<int64_t>> shapes = {{}, {0}, {3}, {2, 3}, {2, 0, 4}, {1, 1, 1, 5}};
    for (const auto& shape : shapes) {
        int64_t count = 1;
        for (int64_t size : shape) {
            count *= size;
        }
        std::vector<float> values(static_cast<size_t>(count));
        for (size_t i = 0; i < values.size(); ++i) {
            // Multiples of 0.25 this small are exact in a float, so the arrays can be compared for
            // equality below.
            values[i] = 0.25f * static_cast<float>(i) - 1.0f;
        }
        const std::string path = dir.path("array.npy");
        timbre::write_npy(path, values.data(), shape);
        const auto bytes = timbre::test::read_bytes(path);
        const std::string header = timbre::npy_header(shape);
        // Nothing may stand between header and data or after them: {2, 3} takes the header and 24
        // bytes.
        ASSERT_EQ(bytes.size(), header.size() + values.size() * sizeof(float));
        EXPECT_EQ(header.size() % 64, 0u);
        EXPECT_EQ(header.back(), '\n');
        const timbre::NpyArray array = timbre::read_npy(path);
        EXPECT_EQ(array.shape, shape);
        EXPECT_EQ(array.values, values);
    }
}

TEST(NpyFile, HeaderIsNumPysText) {
    const std::string header = timbre::npy_header({2, 3});
    // The length 8 is given because the literal ends in a zero byte, at which a plain C string
    // would stop.
    EXPECT_EQ(header.compare(0, 8, std::string("\x93NUMPY\x01\x00", 8)), 0);
    // The bytes go through unsigned char because a plain char may be signed, and a byte from 0x80
    // up would then spoil the sum. A header of 128 bytes in all stores 118, as 0x76 0x00.
    const size_t length = static_cast<unsigned char>(header[8]) | static_cast<unsigned char>(header[9]) << 8;
    EXPECT_EQ(length, header.size() - 10);
    EXPECT_EQ(header.find("{'descr': '<f4', 'fortran_order': False, 'shape': (2, 3), }"), 10u);
    // A tuple of one element needs its trailing comma in Python; (7) would be a plain number.
    EXPECT_NE(timbre::npy_header({7}).find("'shape': (7,), }"), std::string::npos);
    EXPECT_NE(timbre::npy_header({}).find("'shape': (), }"), std::string::npos);
}

// Headers of any length are read in one pass: a long one once crashed the reader.
TEST(NpyFile, LongHeadersAreRead) {
    TempDir dir;
    std::string ones;
    // Twenty thousand ones and a final 2 make 20001 dimensions whose product is 2, so 8 bytes of
    // data are enough.
    for (int i = 0; i < 20000; ++i) {
        ones += "1, ";
    }
    const std::string path = dir.path("long.npy");
    timbre::test::write_bytes(path,
                              npy_bytes("{'descr': '<f4', 'fortran_order': False, 'shape': (" + ones + "2), }", 8, 2));
    const timbre::NpyArray array = timbre::read_npy(path);
    EXPECT_EQ(array.shape.size(), 20001u);
    EXPECT_EQ(array.values.size(), 2u);

    // Over 200000 bytes of header do not fit a two-byte length, so the four-byte field is really
    // used here, in version 3.
    const std::string padded =
        "{'descr': '<f4', 'fortran_order': False, 'shape': (3,), }" + std::string(200000, ' ') + "\n";
    timbre::test::write_bytes(path, npy_bytes(padded, 12, 3));
    EXPECT_EQ(timbre::read_npy(path).shape, std::vector<int64_t>{3});

    // Here the blanks stand inside the shape, on both sides of its only number, where the parser
    // of the tuple has to pass them.
    const std::string spaced = "{'descr': '<f4', 'fortran_order': False, 'shape': (" + std::string(100000, ' ') + "4" +
                               std::string(100000, ' ') + ",)}";
    timbre::test::write_bytes(path, npy_bytes(spaced, 16, 2));
    EXPECT_EQ(timbre::read_npy(path).shape, std::vector<int64_t>{4});
}

TEST(NpyFile, OtherSpellingsOfTheSameHeaderAreRead) {
    TempDir dir;
    const std::string path = dir.path("array.npy");
    // The spellings differ in key order, quotes, blanks, trailing comma and closing newline. None
    // is padded to a multiple of 64, so the reader must not insist on that.
    for (const std::string dict : {"{'shape': (2,), 'fortran_order': False, 'descr': '<f4'}",
                                   "{\"descr\": \"<f4\", \"fortran_order\": False, \"shape\": (2, )}\n",
                                   "{ 'descr':'<f4','fortran_order':False,'shape':(2,),}   \n"}) {
        timbre::test::write_bytes(path, npy_bytes(dict, 8));
        EXPECT_EQ(timbre::read_npy(path).shape, std::vector<int64_t>{2}) << dict;
    }
}

TEST(NpyFile, RefusalsNameTheFileAndTheFault) {
    TempDir dir;
    const std::string good = "{'descr': '<f4', 'fortran_order': False, 'shape': (2,), }";
    std::vector<uint8_t> version4 = npy_bytes(good, 8);
    // Byte 6 is the major version. It is changed afterwards because npy_bytes would write a
    // four-byte length for 4; this way the file differs from a good one in that byte alone.
    version4[6] = 4;
    // Each `text` is only a part of the message expected. The absurd shape asks for 2^20 x 2^20
    // values of 4 bytes, 2^42 = 4398046511104 bytes, and is measured against the 8 that are there.
    // The endless size does not fit in 64 bits, so only the end of its message is checked.
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        TimbreStatus status;
        std::string text;
    } cases[] = {
        {"text", {'h', 'e', 'l', 'l', 'o'}, TIMBRE_ERROR_FORMAT, "is not a NumPy .npy file"},
        {"empty", {}, TIMBRE_ERROR_FORMAT, "is not a NumPy .npy file"},
        {"version 4", version4, TIMBRE_ERROR_UNSUPPORTED, ".npy version 4 is not one this library reads"},
        {"header cut short",
         [&] {
             auto bytes = npy_bytes(good, 0);
             // No data follows the header, so dropping three bytes cuts the dictionary itself,
             // while the length field still promises the whole of it.
             bytes.resize(bytes.size() - 3);
             return bytes;
         }(),
         TIMBRE_ERROR_FORMAT, "the .npy header is cut short"},
        {"float64", npy_bytes("{'descr': '<f8', 'fortran_order': False, 'shape': (2,), }", 16),
         TIMBRE_ERROR_UNSUPPORTED, "holds <f8, not C-order float32 ('<f4')"},
        {"Fortran order", npy_bytes("{'descr': '<f4', 'fortran_order': True, 'shape': (2,), }", 8),
         TIMBRE_ERROR_UNSUPPORTED, "holds <f4 in Fortran order, not C-order float32"},
        {"big-endian", npy_bytes("{'descr': '>f4', 'fortran_order': False, 'shape': (2,), }", 8),
         TIMBRE_ERROR_UNSUPPORTED, "holds >f4, not C-order float32"},
        {"data short", npy_bytes(good, 7), TIMBRE_ERROR_FORMAT, "shape (2,) needs 8 bytes of data, the file holds 7"},
        {"data long", npy_bytes(good, 12), TIMBRE_ERROR_FORMAT, "needs 8 bytes of data, the file holds 12"},
        {"absurd shape", npy_bytes("{'descr': '<f4', 'fortran_order': False, 'shape': (1048576, 1048576), }", 8),
         TIMBRE_ERROR_FORMAT, "needs 4398046511104 bytes of data, the file holds 8"},
        {"endless size", npy_bytes("{'descr': '<f4', 'fortran_order': False, 'shape': (99999999999999999999,), }", 8),
         TIMBRE_ERROR_FORMAT, "the file holds 8"},
    };
    for (const auto& c : cases) {
        const auto [status, text] = refusal(dir, c.bytes);
        EXPECT_EQ(status, c.status) << c.name << ": " << text;
        // Position 0 means that the message opens with the path of the file.
        EXPECT_EQ(text.find(dir.path("array.npy")), 0u) << c.name << ": " << text;
        EXPECT_NE(text.find(c.text), std::string::npos) << c.name << ": " << text;
    }
}

TEST(NpyFile, DamagedHeadersAreRefused) {
    TempDir dir;
    // Each text departs from a readable header in its own way: a key missing, repeated or unknown,
    // a bracket or quote left open, a comma left out, a negative size. All are followed by the 8
    // bytes that shape (2,) needs, so a wrong amount of data is not what gets them refused.
    const char* dicts[] = {
        "",
        "'descr': '<f4', 'fortran_order': False, 'shape': (2,)",
        "{'descr': '<f4', 'fortran_order': False}",
        "{'descr': '<f4', 'fortran_order': False, 'shape': (2,), 'shape': (2,)}",
        "{'descr': '<f4', 'fortran_order': False, 'shape': (2,), 'extra': 1}",
        "{'descr': '<f4', 'fortran_order': False, 'shape': (2,)",
        "{'descr': '<f4', 'fortran_order': False, 'shape': (2,}",
        "{'descr': '<f4', 'fortran_order': False, 'shape': (1 2)}",
        "{'descr': '<f4', 'fortran_order': False, 'shape': (-2,)}",
        "{'descr': '<f4', 'fortran_order': false, 'shape': (2,)}",
        "{'descr': '<f4 , 'fortran_order': False, 'shape': (2,)}",
        "{'descr': '<f4', 'fortran_order': False 'shape': (2,)}",
        "{'descr': '<f4', 'fortran_order': False, 'shape': (2,)} junk",
        "{'descr': '<f4', 'fortran_order': False, 'shape': [2]}",
    };
    for (const char* dict : dicts) {
        const auto [status, text] = refusal(dir, npy_bytes(dict, 8));
        EXPECT_EQ(status, TIMBRE_ERROR_FORMAT) << dict << ": " << text;
        EXPECT_NE(text.find("the .npy header is damaged"), std::string::npos) << dict << ": " << text;
    }
}

TEST(NpyFile, UnreadableFileIsAnInputOutputFailure) {
    TempDir dir;
    try {
        timbre::read_npy(dir.path("absent.npy"));
        FAIL() << "read";
    } catch (const timbre::Error& e) {
        // A file that cannot be opened is told apart from one whose content is wrong, which gives
        // TIMBRE_ERROR_FORMAT.
        EXPECT_EQ(e.status(), TIMBRE_ERROR_IO);
        EXPECT_NE(std::string(e.what()).find(dir.path("absent.npy")), std::string::npos) << e.what();
    }
}

TEST(NpyFile, WriterRefusesImpossibleShapesAndKeepsTheOldFile) {
    TempDir dir;
    const std::string path = dir.path("array.npy");
    timbre::test::write_text(path, "earlier");
    const float value = 1.0f;
    // The third shape asks for 2^41 values, 2^43 bytes, and the product of the last overflows
    // int64_t. Only one float stands behind &value, so the writer has to refuse from the shape
    // alone, before it reads any values.
    for (const std::vector<int64_t>& shape : std::vector<std::vector<int64_t>>{
             {-1}, {2, -3}, {int64_t{1} << 20, int64_t{1} << 21}, {std::numeric_limits<int64_t>::max(), 2}}) {
        try {
            timbre::write_npy(path, &value, shape);
            ADD_FAILURE() << "written: shape of " << shape.size();
        } catch (const timbre::Error& e) {
            EXPECT_EQ(e.status(), TIMBRE_ERROR_INVALID_ARGUMENT) << e.what();
        }
    }
    // The seven bytes of "earlier" are still there: a refused write must not have truncated or
    // replaced the file.
    EXPECT_EQ(timbre::test::read_bytes(path).size(), 7u);
}

// The exported functions: the arrays are the caller's, to free with timbre_free_array.
TEST(NpyInterface, ReadAndWriteThroughTheCFunctions) {
    TempDir dir;
    const std::string path = dir.path("array.npy");
    const float values[] = {1.0f, -2.0f, 3.5f, 0.0f, 5.0f, -6.25f};
    const int64_t shape[] = {3, 2};
    ASSERT_EQ(timbre_write_npy(path.c_str(), values, shape, 2), 0) << timbre_last_error();
    TimbreArray array{};
    ASSERT_EQ(timbre_read_npy(path.c_str(), &array), 0) << timbre_last_error();
    ASSERT_EQ(array.ndim, 2);
    EXPECT_EQ(array.shape[0], 3);
    EXPECT_EQ(array.shape[1], 2);
    ASSERT_EQ(array.count, 6);
    // Compares all 24 bytes, so the values must return in the same order and with the same bits.
    EXPECT_EQ(std::memcmp(array.values, values, sizeof values), 0);
    timbre_free_array(&array);
    EXPECT_EQ(array.values, nullptr);
    EXPECT_EQ(array.shape, nullptr);
    EXPECT_EQ(array.count, 0);
    // Freeing resets the record, which makes a second call on it harmless; a null pointer is
    // accepted as well.
    timbre_free_array(&array);
    timbre_free_array(nullptr);

    // A scalar and an empty array: blocks to free all the same.
    ASSERT_EQ(timbre_write_npy(path.c_str(), values, nullptr, 0), 0) << timbre_last_error();
    ASSERT_EQ(timbre_read_npy(path.c_str(), &array), 0);
    EXPECT_EQ(array.ndim, 0);
    EXPECT_EQ(array.count, 1);
    // The shape block exists even with no dimensions, so a null pointer always means a record that
    // holds nothing.
    EXPECT_NE(array.shape, nullptr);
    EXPECT_EQ(array.values[0], 1.0f);
    timbre_free_array(&array);
    const int64_t empty[] = {0, 4};
    // With a size of 0 there is nothing to read, so null values are allowed here, while the shape
    // {1} below makes them an error.
    ASSERT_EQ(timbre_write_npy(path.c_str(), nullptr, empty, 2), 0) << timbre_last_error();
    ASSERT_EQ(timbre_read_npy(path.c_str(), &array), 0);
    EXPECT_EQ(array.count, 0);
    EXPECT_NE(array.values, nullptr);
    timbre_free_array(&array);
}

TEST(NpyInterface, BadArgumentsAreRefusedAndFailuresLeaveTheRecordEmpty) {
    TempDir dir;
    const std::string path = dir.path("array.npy");
    const float value = 1.0f;
    const int64_t one[] = {1};
    // The calls run while the table is being built, one after the other, so the loop can check
    // only their results; the last status would belong to the final call.
    const struct {
        const char* name;
        int32_t result;
    } writes[] = {
        {"NULL path", timbre_write_npy(nullptr, &value, one, 1)},
        {"NULL values", timbre_write_npy(path.c_str(), nullptr, one, 1)},
        {"NULL shape", timbre_write_npy(path.c_str(), &value, nullptr, 1)},
        {"negative ndim", timbre_write_npy(path.c_str(), &value, one, -1)},
        {"65 dimensions", timbre_write_npy(path.c_str(), &value, std::vector<int64_t>(65, 1).data(), 65)},
    };
    for (const auto& write : writes) {
        EXPECT_EQ(write.result, -1) << write.name;
    }
    // The same path and value pass with one dimension, which leaves the 65 dimensions as the
    // reason for the next refusal.
    EXPECT_EQ(timbre_write_npy(path.c_str(), &value, one, 1), 0);
    EXPECT_EQ(timbre_write_npy(path.c_str(), &value, std::vector<int64_t>(65, 1).data(), 65), -1);
    EXPECT_EQ(timbre_last_status(), TIMBRE_ERROR_INVALID_ARGUMENT);

    TimbreArray array{};
    EXPECT_EQ(timbre_read_npy(nullptr, &array), -1);
    EXPECT_EQ(timbre_last_status(), TIMBRE_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(timbre_read_npy(path.c_str(), nullptr), -1);
    EXPECT_EQ(timbre_last_status(), TIMBRE_ERROR_INVALID_ARGUMENT);
    timbre::test::write_text(path, "not an array");
    float stale = 0.0f;
    // The record is made to look used, with a pointer to a local variable. A failed read must
    // overwrite these fields without freeing them, since freeing a stack address is undefined; a
    // caller can then pass the record to timbre_free_array whatever the result.
    array.values = &stale;
    array.count = 9;
    EXPECT_EQ(timbre_read_npy(path.c_str(), &array), -1);
    EXPECT_EQ(timbre_last_status(), TIMBRE_ERROR_FORMAT);
    EXPECT_EQ(std::string(timbre_last_error()).find(path), 0u) << timbre_last_error();
    EXPECT_EQ(array.values, nullptr);
    EXPECT_EQ(array.count, 0);
}

} // namespace
