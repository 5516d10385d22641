#include "torchscript/archive_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <stdexcept>
#include <vector>

#include <caffe2/serialize/inline_container.h>
#include <torch/csrc/jit/mobile/file_format.h>

#include "base/crc32.h"

namespace timbre {
namespace {

constexpr uint32_t kEndOfDirectory = 0x06054b50;
constexpr uint32_t kZip64Locator = 0x07064b50;
constexpr uint32_t kZip64EndOfDirectory = 0x06064b50;
constexpr uint32_t kCentralHeader = 0x02014b50;
constexpr uint32_t kLocalHeader = 0x04034b50;
constexpr uint64_t kEndOfDirectoryBytes = 22;
constexpr uint64_t kZip64LocatorBytes = 20;
constexpr uint64_t kZip64EndOfDirectoryBytes = 56;
constexpr uint64_t kCentralHeaderBytes = 46;
constexpr uint64_t kLocalHeaderBytes = 30;
constexpr uint64_t kMaxCommentBytes = 0xffff;
constexpr uint32_t kStored = 0;
// Deflate cannot expand data by more than this factor (258 bytes from one
// 2-bit code, in the best case).
constexpr uint64_t kMaxDeflateRatio = 1032;

struct Refusal : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void refuse(const std::string& why) { throw Refusal(why); }

uint64_t little_endian(const uint8_t* bytes, int count) {
    uint64_t value = 0;
    for (int i = count; i-- > 0;) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

class OpenFile {
public:
    explicit OpenFile(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        struct stat status {};
        if (fd_ < 0 || ::fstat(fd_, &status) != 0 || !S_ISREG(status.st_mode)) {
            refuse("not a readable regular file");
        }
        size_ = static_cast<uint64_t>(status.st_size);
    }
    ~OpenFile() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    uint64_t size() const { return size_; }

    // `count` bytes at `offset`; refuses a range that leaves the file.
    std::vector<uint8_t> read(uint64_t offset, uint64_t count, const char* what) const {
        if (offset > size_ || count > size_ - offset) {
            refuse(std::string(what) + " lies outside the file");
        }
        std::vector<uint8_t> bytes(count);
        uint64_t done = 0;
        while (done < count) {
            const ssize_t got = ::pread(fd_, bytes.data() + done, count - done, static_cast<off_t>(offset + done));
            if (got <= 0) {
                refuse(std::string("cannot read ") + what);
            }
            done += static_cast<uint64_t>(got);
        }
        return bytes;
    }

    // CRC-32 of `count` bytes at `offset`, read in blocks.
    uint32_t checksum(uint64_t offset, uint64_t count) const {
        constexpr uint64_t kBlockBytes = 1 << 20;
        Crc32 crc;
        for (uint64_t done = 0; done < count;) {
            const uint64_t block = std::min(kBlockBytes, count - done);
            const std::vector<uint8_t> bytes = read(offset + done, block, "record data");
            crc.add(bytes.data(), bytes.size());
            done += block;
        }
        return crc.value();
    }

private:
    int fd_;
    uint64_t size_ = 0;
};

struct Directory {
    uint64_t entries = 0;
    uint64_t offset = 0;
    uint64_t size = 0;
};

// The end-of-directory record nearest the end of the file, as the archive
// reader finds it, with a zip64 record overriding it when one precedes it.
Directory locate_directory(const OpenFile& file) {
    if (file.size() < kEndOfDirectoryBytes) {
        refuse("too short for a zip archive");
    }
    const uint64_t tail_bytes = std::min(file.size(), kEndOfDirectoryBytes + kMaxCommentBytes);
    const uint64_t tail_start = file.size() - tail_bytes;
    const std::vector<uint8_t> tail = file.read(tail_start, tail_bytes, "end of archive");
    uint64_t at = tail_bytes - kEndOfDirectoryBytes + 1;
    do {
        if (at-- == 0) {
            refuse("no zip end-of-directory record");
        }
    } while (little_endian(&tail[at], 4) != kEndOfDirectory);
    const uint8_t* end = &tail[at];
    const uint64_t end_position = tail_start + at;
    if (little_endian(end + 4, 2) != 0 || little_endian(end + 6, 2) != 0) {
        refuse("multi-disk zip archive");
    }
    uint64_t entries_here = little_endian(end + 8, 2);
    Directory directory{little_endian(end + 10, 2), little_endian(end + 16, 4), little_endian(end + 12, 4)};

    if (end_position >= kZip64LocatorBytes) {
        const std::vector<uint8_t> locator =
            file.read(end_position - kZip64LocatorBytes, kZip64LocatorBytes, "zip64 locator");
        if (little_endian(locator.data(), 4) == kZip64Locator) {
            if (little_endian(&locator[4], 4) != 0 || little_endian(&locator[16], 4) > 1) {
                refuse("multi-disk zip archive");
            }
            const std::vector<uint8_t> record =
                file.read(little_endian(&locator[8], 8), kZip64EndOfDirectoryBytes, "zip64 end-of-directory record");
            if (little_endian(record.data(), 4) != kZip64EndOfDirectory) {
                refuse("damaged zip64 end-of-directory record");
            }
            if (little_endian(&record[16], 4) != 0 || little_endian(&record[20], 4) != 0) {
                refuse("multi-disk zip archive");
            }
            entries_here = little_endian(&record[24], 8);
            directory = Directory{little_endian(&record[32], 8), little_endian(&record[48], 8),
                                  little_endian(&record[40], 8)};
        }
    }
    if (entries_here != directory.entries) {
        refuse("multi-disk zip archive");
    }
    if (directory.entries == 0) {
        refuse("empty zip archive");
    }
    if (directory.offset > end_position || directory.size > end_position - directory.offset) {
        refuse("central directory lies outside the file");
    }
    if (directory.entries > directory.size / kCentralHeaderBytes) {
        refuse("central directory too small for its entries");
    }
    return directory;
}

struct Sizes {
    uint32_t crc32;
    uint64_t compressed;
    uint64_t uncompressed;
    uint64_t local_offset;
};

// Fields saturated at 0xffffffff in the central header come from the zip64
// extra field, in this order, as many as are saturated.
void apply_zip64_extra(const uint8_t* extra, uint64_t bytes, Sizes& sizes) {
    uint64_t at = 0;
    while (bytes - at >= 4) {
        const uint64_t id = little_endian(extra + at, 2);
        const uint64_t field_bytes = little_endian(extra + at + 2, 2);
        if (field_bytes > bytes - at - 4) {
            refuse("damaged zip extra field");
        }
        if (id == 1) {
            const uint8_t* field = extra + at + 4;
            uint64_t left = field_bytes;
            for (uint64_t* value : {&sizes.uncompressed, &sizes.compressed, &sizes.local_offset}) {
                if (*value == 0xffffffff) {
                    if (left < 8) {
                        refuse("damaged zip64 extra field");
                    }
                    *value = little_endian(field, 8);
                    field += 8;
                    left -= 8;
                }
            }
        }
        at += 4 + field_bytes;
    }
}

// Checks that the record's local header is where the directory says, that
// its data, as large as stated, ends inside the file and that stored data is
// what was written: the loader itself checks no checksum, so a damaged record
// would reach its parsers.
void check_record_data(const OpenFile& file, const std::string& name, uint32_t method, const Sizes& sizes) {
    const std::vector<uint8_t> local = file.read(sizes.local_offset, kLocalHeaderBytes, "a local zip header");
    if (little_endian(local.data(), 4) != kLocalHeader) {
        refuse("record " + name + " has no local header");
    }
    const uint64_t data_start =
        sizes.local_offset + kLocalHeaderBytes + little_endian(&local[26], 2) + little_endian(&local[28], 2);
    if (data_start > file.size() || sizes.compressed > file.size() - data_start) {
        refuse("record " + name + " runs past the end of the file");
    }
    const bool size_possible = method == kStored
                                   ? sizes.uncompressed == sizes.compressed
                                   : sizes.uncompressed / kMaxDeflateRatio <= sizes.compressed;
    if (!size_possible) {
        refuse("record " + name + " states an impossible size");
    }
    if (method == kStored && file.checksum(data_start, sizes.compressed) != sizes.crc32) {
        refuse("record " + name + " is damaged (checksum mismatch)");
    }
}

struct Record {
    std::string name;
    uint32_t method;
    uint32_t crc32;
};

// All records in directory order, each checked against the file.
std::vector<Record> check_records(const OpenFile& file, const Directory& directory) {
    const std::vector<uint8_t> bytes = file.read(directory.offset, directory.size, "central directory");
    std::vector<Record> records;
    uint64_t at = 0;
    for (uint64_t i = 0; i < directory.entries; ++i) {
        if (bytes.size() - at < kCentralHeaderBytes || little_endian(&bytes[at], 4) != kCentralHeader) {
            refuse("damaged central directory entry " + std::to_string(i));
        }
        const uint8_t* header = &bytes[at];
        const uint64_t name_bytes = little_endian(header + 28, 2);
        const uint64_t extra_bytes = little_endian(header + 30, 2);
        const uint64_t comment_bytes = little_endian(header + 32, 2);
        const uint64_t entry_bytes = kCentralHeaderBytes + name_bytes + extra_bytes + comment_bytes;
        if (bytes.size() - at < entry_bytes) {
            refuse("central directory entry " + std::to_string(i) + " runs past the directory");
        }
        const std::string name(reinterpret_cast<const char*>(header + kCentralHeaderBytes), name_bytes);
        Sizes sizes{static_cast<uint32_t>(little_endian(header + 16, 4)), little_endian(header + 20, 4),
                    little_endian(header + 24, 4), little_endian(header + 42, 4)};
        apply_zip64_extra(header + kCentralHeaderBytes + name_bytes, extra_bytes, sizes);
        const auto method = static_cast<uint32_t>(little_endian(header + 10, 2));
        check_record_data(file, name, method, sizes);
        records.push_back(Record{name, method, sizes.crc32});
        at += entry_bytes;
    }
    return records;
}

// The archive's top folder (that of its first record), with its slash.
std::string top_folder(const std::vector<Record>& records) {
    const std::size_t slash = records.front().name.find('/');
    if (slash == std::string::npos) {
        refuse("first zip record is not inside a folder");
    }
    return records.front().name.substr(0, slash + 1);
}

// The records the loader always reads.
void check_required_records(const std::vector<Record>& records, const std::string& folder) {
    std::set<std::string> names;
    for (const Record& record : records) {
        names.insert(record.name);
    }
    for (const char* record : {"data.pkl", "constants.pkl"}) {
        if (names.count(folder + record) == 0) {
            refuse("archive holds no " + folder + record);
        }
    }
    if (names.count(folder + "version") == 0 && names.count(folder + ".data/version") == 0) {
        refuse("archive holds no " + folder + "version");
    }
}

// Compressed records (the framework deflates its code records) are checked
// after inflating them with the archive reader, whose stated sizes are now
// known to be bounded by the file. Records outside the top folder are never
// read by the loader.
void check_compressed_records(const std::string& path, const std::vector<Record>& records,
                              const std::string& folder) {
    std::unique_ptr<caffe2::serialize::PyTorchStreamReader> reader;
    for (const Record& record : records) {
        if (record.method == kStored || record.name.compare(0, folder.size(), folder) != 0) {
            continue;
        }
        if (!reader) {
            reader = std::make_unique<caffe2::serialize::PyTorchStreamReader>(path);
        }
        const auto [data, size] = reader->getRecord(record.name.substr(folder.size()));
        Crc32 crc;
        crc.add(static_cast<const uint8_t*>(data.get()), size);
        if (crc.value() != record.crc32) {
            refuse("record " + record.name + " is damaged (checksum mismatch)");
        }
    }
}

} // namespace

std::string torchscript_archive_problem(const std::string& path) {
    // The loader tells its formats apart by their first bytes. Its reader of
    // the flatbuffer format follows the offsets in the file unchecked, so a
    // damaged file crashes it: that format is refused whole. Files of no
    // known format are the loader's to refuse.
    switch (torch::jit::getFileFormat(path)) {
    case torch::jit::FileFormat::ZipFileFormat:
        break;
    case torch::jit::FileFormat::FlatbufferFileFormat:
        return "flatbuffer model files are not supported";
    default:
        return {};
    }
    try {
        const OpenFile file(path);
        const Directory directory = locate_directory(file);
        const std::vector<Record> records = check_records(file, directory);
        const std::string folder = top_folder(records);
        check_required_records(records, folder);
        check_compressed_records(path, records, folder);
    } catch (const Refusal& refusal) {
        return refusal.what();
    }
    return {};
}

} // namespace timbre
