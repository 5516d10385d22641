// The zip reader against a table of damaged archives, each with the failure
// it must give, and against sound archives of the framework's writer and of
// every layout the rules allow.
#include <functional>
#include <string>
#include <vector>

#include <caffe2/serialize/inline_container.h>
#include <gtest/gtest.h>

#include "base/status.h"
#include "support/test_support.h"
#include "zip/checksum.h"
#include "zip/directory.h"
#include "zip/input_file.h"
#include "zip_builder.h"

namespace timbre::test {
namespace {

// The pattern starts 1, 8, 15 and wraps at 256. Since 7 is odd, 256 consecutive bytes are all
// different, so data read from a slightly wrong offset does not compare equal.
Bytes counting(size_t count) {
    Bytes out(count);
    for (size_t i = 0; i < count; ++i) {
        out[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    return out;
}

// The archive every damaged case starts from: two stored entries, one with
// its sizes in a zip64 extra field, and zip64 end records.
ZipPlan standard_plan() {
    // Entry 2 alone carries the zip64 extra field, and build_zip writes it in the central
    // directory only; the local header keeps the real sizes. The names are 12, 11 and 10 bytes
    // long. Offsets and messages in the damaged table depend on these lengths and on the data
    // sizes, so a change here moves them all.
    ZipPlan plan;
    plan.entries = {{"net/data.pkl", counting(40)}, {"net/version", {'3', '\n'}}, {"net/data/0", counting(16)}};
    plan.entries[2].zip64 = true;
    return plan;
}

// The standard archive with one change.
std::function<Bytes()> changed(const std::function<void(Bytes&, const ZipLayout&)>& change) {
    // The change is captured by value, since the returned function runs long after the caller's
    // argument is gone. It gets finished bytes, and checksums and offsets are not computed again
    // afterwards. The layout describes the archive before the change, so an edit that inserts or
    // removes bytes should use its offsets first.
    return [change] {
        ZipLayout layout;
        Bytes bytes = build_zip(standard_plan(), &layout);
        change(bytes, layout);
        return bytes;
    };
}

// An archive of another layout.
std::function<Bytes()> built(const std::function<void(ZipPlan&)>& change) {
    // The plan is altered before building, so lengths, checksums and offsets agree with the
    // alteration. This suits cases where a name or an extra field grows, which would shift
    // everything behind it if patched in afterwards.
    return [change] {
        ZipPlan plan = standard_plan();
        change(plan);
        return build_zip(plan);
    };
}

std::function<Bytes()> fixture(const std::string& name) {
    return [name] { return read_bytes(fixture_path(name)); };
}

// Reads the directory and checks every stored entry, as the readers do.
void read_all(const std::string& path) {
    // Either step may throw: opening the file, reading its directory, or checking an entry.
    // Entries of another method pass with only their directory fields examined, so these tests can
    // mark plain bytes as deflated.
    const zip::InputFile file(path);
    for (const zip::Entry& entry : zip::read_directory(file)) {
        if (entry.method == zip::kStored) {
            zip::check_stored_checksum(file, entry);
        }
    }
}

// The bytes are made when the test runs, not when the table is initialised. The message needs to
// be only a part of the text, which lets a case leave out a checksum or an offset that is not its
// point.
struct DamagedCase {
    const char* name;
    std::function<Bytes()> make;
    TimbreStatus status;
    const char* message; // a part of the text after "<path>: "
};

// Counted from the start of a central entry. The fixed part takes 46 bytes, then come the name and
// the extra fields. For entry 2, with its 10-byte name, the zip64 field's id lies at 46 + 10 = 56,
// its length at 58, and its 24 bytes of values from 60 on.
constexpr size_t kCentralSizes = 20; // compressed, then uncompressed at 24

// In the standard archive the local headers begin at 0, 82 and 125, and the directory at 181. Its
// entries take 58, 57 and 84 bytes, 199 together, so it ends at 380. There the zip64 end record
// begins, followed by the locator at 436 and the end record at 456; the file is 478 bytes long.
// Messages quoting 82, 181, 199 or 380 follow from this. A case must leave intact whatever the
// reader checks before the fault it aims at, or another message comes first.
const DamagedCase kCases[] = {
    {"file too short", [] { return Bytes(10, 'P'); }, TIMBRE_ERROR_FORMAT,
     "malformed zip archive: the file of 10 bytes is too short for an end-of-directory record"},
    {"end record cut off", changed([](Bytes& b, const ZipLayout&) { b.resize(b.size() - 30); }), TIMBRE_ERROR_FORMAT,
     "no end-of-directory record ends the file"},
    {"bytes after the end record", changed([](Bytes& b, const ZipLayout&) { b.insert(b.end(), 5, 0); }),
     TIMBRE_ERROR_FORMAT, "no end-of-directory record ends the file"},
    {"end record names disk 1", changed([](Bytes& b, const ZipLayout& l) { set_le(b, l.end + 4, 1, 2); }),
     TIMBRE_ERROR_FORMAT, "the archive spans several disks (end-of-directory record names disk 1)"},
    {"zip64 locator counts no disk", changed([](Bytes& b, const ZipLayout& l) { set_le(b, l.locator + 16, 0, 4); }),
     TIMBRE_ERROR_FORMAT, "the archive spans several disks (zip64 locator counts 0 disks, names disk 0)"},
    {"zip64 locator counts two disks",
     changed([](Bytes& b, const ZipLayout& l) { set_le(b, l.locator + 16, 2, 4); }), TIMBRE_ERROR_FORMAT,
     "the archive spans several disks (zip64 locator counts 2 disks"},
    {"zip64 end record names disk 1",
     changed([](Bytes& b, const ZipLayout& l) { set_le(b, l.zip64_end + 20, 1, 4); }), TIMBRE_ERROR_FORMAT,
     "the archive spans several disks (zip64 end-of-directory record names disk 1)"},
    {"entries on other disks",
     changed([](Bytes& b, const ZipLayout& l) { set_le(b, l.zip64_end + 24, 2, 8); }), TIMBRE_ERROR_FORMAT,
     "the archive spans several disks (2 of its 3 entries on this one)"},
    {"zip64 end record outside the file",
     changed([](Bytes& b, const ZipLayout& l) { set_le(b, l.locator + 8, 0x7fffffff0, 8); }), TIMBRE_ERROR_FORMAT,
     "zip64 end-of-directory record of 56 bytes at byte 34359738352 runs past byte"},
    {"zip64 end record damaged", changed([](Bytes& b, const ZipLayout& l) { b[l.zip64_end + 1] ^= 0x01; }),
     TIMBRE_ERROR_FORMAT, "no zip64 end-of-directory record at byte"},
    {"zip64 end record of a wrong size",
     changed([](Bytes& b, const ZipLayout& l) { set_le(b, l.zip64_end + 4, 10, 8); }), TIMBRE_ERROR_FORMAT,
     "zip64 end-of-directory record states 10 bytes; 44 to 44 fit"},
    {"saturated end record without zip64",
     [] {
         // Both zip64 switches are turned off, so the builder writes a plain end record with no
         // locator before it. The directory offset, 16 bytes into that record, is then saturated
         // by hand, which the builder would do only together with a real zip64 record.
         ZipPlan plan = standard_plan();
         plan.entries[2].zip64 = false;
         plan.zip64_end = false;
         ZipLayout layout;
         Bytes bytes = build_zip(plan, &layout);
         set_le(bytes, layout.end + 16, 0xffffffff, 4);
         return bytes;
     },
     TIMBRE_ERROR_FORMAT, "the end-of-directory record defers to a zip64 record, and there is none"},
    {"directory beyond the file",
     changed([](Bytes& b, const ZipLayout& l) { set_le(b, l.zip64_end + 48, 0x7ffffff0, 8); }), TIMBRE_ERROR_FORMAT,
     "central directory of 199 bytes at byte 2147483632 runs past byte 380, where the end records begin"},
    {"more entries than the directory holds",
     changed([](Bytes& b, const ZipLayout& l) {
         // The count for this disk (at 24) and the total (at 32) are raised together. If they
         // differed, the archive would be reported as spanning several disks, as in the case that
         // sets only the first. A central entry takes at least 46 bytes, so 1000 of them need
         // 46000, far more than 199.
         set_le(b, l.zip64_end + 24, 1000, 8);
         set_le(b, l.zip64_end + 32, 1000, 8);
     }),
     TIMBRE_ERROR_FORMAT, "1000 entries cannot fit a central directory of 199 bytes"},
    {"directory entry without signature", changed([](Bytes& b, const ZipLayout& l) { b[l.central[1]] ^= 0x01; }),
     TIMBRE_ERROR_FORMAT, "central directory entry 1 is damaged (no signature at byte"},
    {"directory entry past the directory",
     changed([](Bytes& b, const ZipLayout& l) { set_le(b, l.central[2] + 32, 0xffff, 2); }), TIMBRE_ERROR_FORMAT,
     "central directory entry 2 runs past the directory"},
    {"entry without a name", built([](ZipPlan& s) { s.entries[1].name = ""; }), TIMBRE_ERROR_FORMAT,
     "central directory entry 1 has no name"},
    {"entry twice", built([](ZipPlan& s) { s.entries[1].name = "net/data.pkl"; }), TIMBRE_ERROR_FORMAT,
     "entry net/data.pkl appears twice"},
    {"entry on another disk", changed([](Bytes& b, const ZipLayout& l) { set_le(b, l.central[0] + 34, 1, 2); }),
     TIMBRE_ERROR_FORMAT, "entry net/data.pkl lies on disk 1; the archive has one"},
    {"encrypted entry", changed([](Bytes& b, const ZipLayout& l) { set_le(b, l.central[0] + 8, 1, 2); }),
     TIMBRE_ERROR_FORMAT, "entry net/data.pkl is encrypted or patch data (flags 0001)"},
    {"patch data entry", changed([](Bytes& b, const ZipLayout& l) { set_le(b, l.central[1] + 8, 0x20, 2); }),
     TIMBRE_ERROR_FORMAT, "entry net/version is encrypted or patch data (flags 0020)"},
    {"folder entry by name", built([](ZipPlan& s) { s.entries[1] = {"net/code/", {}}; }), TIMBRE_ERROR_FORMAT,
     "entry net/code/ is a folder, not a file"},
    {"unknown compression", changed([](Bytes& b, const ZipLayout& l) { set_le(b, l.central[0] + 10, 12, 2); }),
     TIMBRE_ERROR_FORMAT, "entry net/data.pkl is compressed with method 12; only stored and deflated entries are read"},
    {"stored entry whose sizes disagree",
     changed([](Bytes& b, const ZipLayout& l) { set_le(b, l.central[0] + 24, 0x40000000, 4); }), TIMBRE_ERROR_FORMAT,
     "entry net/data.pkl is stored but states 40 bytes, and 1073741824 uncompressed"},
    {"deflated entry stating an impossible size",
     built([](ZipPlan& s) {
         // The size stated is 41 * 1032 = 42312 for 40 bytes of data. The sound layouts below
         // state 40 * 1032 = 41280 for the same data and must be accepted, so the two cases hold
         // the limit from both sides.
         s.entries[0].method = 8;
         s.entries[0].stated_size = 40 * 1032 + 1032;
     }),
     TIMBRE_ERROR_FORMAT, "entry net/data.pkl states 42312 bytes inflated from 40, more than deflate can give"},
    {"entry past the end of the file",
     changed([](Bytes& b, const ZipLayout& l) {
         // Both sizes get the same value, because a stored entry whose sizes differ fails with
         // another message. The value stays below 0xffffffff, which would defer the size to a
         // zip64 field this entry lacks. The data begins at 0 + 30 + 12 = 42, the offset in the
         // message.
         set_le(b, l.central[0] + kCentralSizes, 0x7fffffff, 4);
         set_le(b, l.central[0] + kCentralSizes + 4, 0x7fffffff, 4);
     }),
     TIMBRE_ERROR_FORMAT, "entry net/data.pkl of 2147483647 bytes at byte 42 runs past byte"},
    {"extra field past its area",
     changed([](Bytes& b, const ZipLayout& l) { set_le(b, l.central[2] + 46 + 10 + 2, 200, 2); }),
     TIMBRE_ERROR_FORMAT, "entry net/data/0 has a damaged extra field (field 0001 of 200 bytes, 24 left)"},
    {"stray extra bytes", built([](ZipPlan& s) { s.entries[1].extra = {0x99, 0x99}; }), TIMBRE_ERROR_FORMAT,
     "entry net/version has a damaged extra field (2 stray bytes at its end)"},
    {"zip64 extra too short for its sizes",
     changed([](Bytes& b, const ZipLayout& l) { set_le(b, l.central[2] + 46 + 10 + 2, 16, 2); }),
     TIMBRE_ERROR_FORMAT, "entry net/data/0 has a damaged zip64 extra field (16 bytes, 24 needed)"},
    {"zip64 extra missing",
     changed([](Bytes& b, const ZipLayout& l) { set_le(b, l.central[2] + 46 + 10, 0x9999, 2); }),
     TIMBRE_ERROR_FORMAT, "entry net/data/0 defers its sizes to a zip64 extra field it lacks"},
    {"two zip64 extras", built([](ZipPlan& s) { s.entries[2].extra = {1, 0, 0, 0}; }), TIMBRE_ERROR_FORMAT,
     "entry net/data/0 has two zip64 extra fields"},
    {"no local header", changed([](Bytes& b, const ZipLayout& l) { b[l.local[1]] ^= 0x01; }), TIMBRE_ERROR_FORMAT,
     "entry net/version has no local header at byte 82"},
    {"local header of another name", changed([](Bytes& b, const ZipLayout& l) { b[l.local[0] + 30] = 'N'; }),
     TIMBRE_ERROR_FORMAT, "entry net/data.pkl has a local header at byte 0 for another name"},
    {"local header inside the directory",
     changed([](Bytes& b, const ZipLayout& l) { set_le(b, l.central[0] + 42, l.directory, 4); }),
     TIMBRE_ERROR_FORMAT, "entry net/data.pkl has its local header at byte 181, past byte 181 where the central directory begins"},
    {"changed stored byte", changed([](Bytes& b, const ZipLayout& l) { b[l.local[0] + 30 + 12 + 2] ^= 0x01; }),
     TIMBRE_ERROR_FORMAT, "entry net/data.pkl is damaged: its data has checksum"},
    // Archives the fuzzer made of framework-written ones.
    {"fuzz: folder entry by its attributes", fixture("checkpoint/regression_directory_entry.pt"),
     TIMBRE_ERROR_FORMAT, "entry transposed/version is a folder, not a file"},
    // Besides its patch-data flag, an entry's offset names another's local header.
    {"fuzz: entry flagged as patch data", fixture("checkpoint/regression_patch_flag.pt"), TIMBRE_ERROR_FORMAT,
     "entry main/data/2 has a local header at byte 1116 for another name"},
    {"archive cut in half", fixture("checkpoint/truncated.pt"), TIMBRE_ERROR_FORMAT,
     "no end-of-directory record ends the file"},
};

class DamagedZip : public ::testing::TestWithParam<DamagedCase> {};

// Each archive is written to a file of its own and read as a whole, directory first and then
// checksums. Only an Error is caught here; an exception of another type fails the test through the
// test framework.
TEST_P(DamagedZip, FailsWithItsStatusAndReason) {
    TempDir dir;
    const std::string path = dir.path("damaged.zip");
    write_bytes(path, GetParam().make());
    try {
        read_all(path);
        // FAIL records the failure and returns, so an archive that reads without an error cannot
        // pass by skipping the checks in the handler.
        FAIL() << "accepted";
    } catch (const Error& e) {
        const std::string message = e.what();
        EXPECT_EQ(e.status(), GetParam().status) << message;
        // rfind with position 0 matches only at the start, so the message must begin with the path
        // and not merely contain it.
        EXPECT_EQ(message.rfind(path + ": ", 0), 0u) << message;
        EXPECT_NE(message.find(GetParam().message), std::string::npos) << message;
        // The reason must stay on one line, even where it quotes a name taken from the archive.
        EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
}

// The case names hold spaces and punctuation, which the test framework does not allow in test
// names, so test_name converts them. The results must differ from one another, since a suite
// refuses duplicate names.
INSTANTIATE_TEST_SUITE_P(Table, DamagedZip, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<DamagedCase>& info) {
                             return test_name(info.param.name);
                         });

// A file that cannot be read at all gives the I/O status, where a damaged one gives the format
// status. The whole message is compared here, unlike in the table above.
TEST(ZipInput, UnreadableFilesAreInputFailures) {
    TempDir dir;
    struct Case {
        std::string path;
        std::string message;
    };
    // The paths depend on the temporary folder, so these cases are built inside the test. The
    // first names a file that was never created, the second the folder itself.
    const std::vector<Case> cases = {
        {dir.path("missing.zip"), dir.path("missing.zip") + ": cannot open: No such file or directory"},
        {dir.root(), dir.root() + ": is a folder, not a file"},
    };
    for (const Case& c : cases) {
        try {
            read_all(c.path);
            // ADD_FAILURE does not return, so the remaining case still runs.
            ADD_FAILURE() << "opened " << c.path;
        } catch (const Error& e) {
            EXPECT_EQ(e.status(), TIMBRE_ERROR_IO);
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

// The entries a plan describes, as the reader must give them.
void expect_entries(const std::vector<zip::Entry>& entries, const ZipPlan& plan, const ZipLayout& layout) {
    // A differing count ends this function at once, so the loop below can index both lists with
    // the same i.
    ASSERT_EQ(entries.size(), plan.entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(plan.entries[i].name);
        EXPECT_EQ(entries[i].name, plan.entries[i].name);
        EXPECT_EQ(entries[i].method, plan.entries[i].method);
        // The builder writes the data unchanged whatever the method, so its length is the
        // compressed size even for an entry marked as deflated.
        EXPECT_EQ(entries[i].compressed_size, plan.entries[i].data.size());
        // The builder's local headers are 30 bytes and the name, with no extra field. Entry 1 of
        // the standard plan begins at 82 and has an 11-byte name, so its data lies at 82 + 30 + 11
        // = 123.
        EXPECT_EQ(entries[i].data_offset, layout.local[i] + 30 + plan.entries[i].name.size());
    }
}

// Each case alters the standard plan, builds it, and compares what the reader returns with the
// plan and the layout. The size is compared here and not in expect_entries, because a plan may
// state one that differs from its data.
TEST(ZipDirectory, ReadsEveryLayoutTheRulesAllow) {
    struct Case {
        const char* name;
        std::function<void(ZipPlan&)> change;
    };
    const std::vector<Case> cases = {
        {"zip64 end records and a zip64 entry", [](ZipPlan&) {}},
        {"every entry in zip64 fields", [](ZipPlan& s) {
             // This also covers entries that follow one with an extra field: each central entry
             // grows by 28 bytes, and the reader must step over them to find the next.
             for (auto& entry : s.entries) {
                 entry.zip64 = true;
             }
         }},
        {"plain end record", [](ZipPlan& s) {
             // Both must go: clearing zip64_end alone would leave entry 2 with its zip64 field.
             // The end record then holds the real count, size and offset instead of saturated
             // values.
             s.entries[2].zip64 = false;
             s.zip64_end = false;
         }},
        {"a comment holding an end record's signature", [](ZipPlan& s) { s.comment = std::string("PK\x05\x06", 4) + "xyz"; }},
        {"a deflated entry", [](ZipPlan& s) {
             // The 40 bytes are no real deflate stream. That does not matter here, as the
             // directory is read without inflating and the checksum is checked for stored entries
             // only.
             s.entries[0].method = 8;
             s.entries[0].stated_size = 40 * 1032;
         }},
        {"names with bytes above 0x7f", [](ZipPlan& s) {
             // The byte 0xff never occurs in valid UTF-8, so the reader must return names byte for
             // byte, without decoding or rejecting them.
             s.entries[0].name = "caf\xc3\xa9 \xff/data.pkl";
             s.entries[1].name = "caf\xc3\xa9 \xff/version";
         }},
        {"no entries", [](ZipPlan& s) { s.entries.clear(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZipPlan plan = standard_plan();
        c.change(plan);
        ZipLayout layout;
        // A new folder for each case lets them all use the same file name.
        TempDir dir;
        const std::string path = dir.path("sound.zip");
        write_bytes(path, build_zip(plan, &layout));
        const zip::InputFile file(path);
        const std::vector<zip::Entry> entries = zip::read_directory(file);
        expect_entries(entries, plan, layout);
        for (size_t i = 0; i < entries.size(); ++i) {
            const uint64_t stated = plan.entries[i].stated_size;
            // UINT64_MAX marks a plan entry that states no size of its own; its data's length is
            // then expected.
            EXPECT_EQ(entries[i].size, stated != UINT64_MAX ? stated : plan.entries[i].data.size());
            if (entries[i].method == zip::kStored) {
                // There is nothing to compare: a wrong checksum throws, and the exception fails
                // the test.
                zip::check_stored_checksum(file, entries[i]);
            }
        }
    }
}

// The framework's own reader finds every record where ours does.
TEST(ZipDirectory, AgreesWithTheFrameworksReaderOnItsWritersArchives) {
    TempDir dir;
    const std::string path = dir.path("written.pt");
    {
        // The writer lives in its own block, so it is finished and destroyed before either reader
        // opens the file.
        caffe2::serialize::PyTorchStreamWriter writer(path);
        // The temporary vector lives until the end of the full expression, so the pointer stays
        // valid throughout the call.
        writer.writeRecord("data.pkl", counting(100).data(), 100);
        writer.writeRecord("data/0", counting(4096).data(), 4096);
        writer.writeRecord("data/1", counting(3).data(), 3);
        writer.writeEndOfFile();
    }
    const zip::InputFile file(path);
    const std::vector<zip::Entry> entries = zip::read_directory(file);
    caffe2::serialize::PyTorchStreamReader reader(path);
    const std::vector<std::string> records = reader.getAllRecords();
    ASSERT_EQ(entries.size(), records.size());
    for (const zip::Entry& entry : entries) {
        SCOPED_TRACE(entry.name);
        // The writer puts its records in a top folder, while its reader takes names without it:
        // "written/data/0" becomes "data/0". A name without a slash stays whole, because npos + 1
        // wraps to 0.
        const std::string record = entry.name.substr(entry.name.find('/') + 1);
        // The framework pads its local headers to align the data, so this offset cannot be worked
        // out from the name's length as in the built archives. It shows that the local header's
        // own extra length is counted.
        EXPECT_EQ(entry.data_offset, reader.getRecordOffset(record));
        const auto [data, size] = reader.getRecord(record);
        EXPECT_EQ(entry.size, size);
        // The bytes at our offset are compared with the record the framework returns, so equal
        // offsets and sizes are backed by equal content.
        EXPECT_EQ(file.read(entry.data_offset, entry.size),
                  Bytes(static_cast<const uint8_t*>(data.get()), static_cast<const uint8_t*>(data.get()) + size));
        zip::check_stored_checksum(file, entry);
    }
}

} // namespace
} // namespace timbre::test
