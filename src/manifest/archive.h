// Access to the records of a weights archive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <c10/core/Allocator.h>

#include "zip/directory.h"
#include "zip/input_file.h"

namespace caffe2::serialize {
class PyTorchStreamReader;
}

namespace timbre::manifest {

// The most bytes a deflated record may inflate to: the manifest record is
// text of some kilobytes, storage records of a network's largest tensor.
constexpr uint64_t kMaxManifestRecordBytes = uint64_t{64} << 20;
constexpr uint64_t kMaxStorageRecordBytes = uint64_t{1} << 30;

// One record read whole; `size` is the byte count the archive reports.
struct Record {
    at::DataPtr data;
    size_t size = 0;
    const uint8_t* bytes() const { return static_cast<const uint8_t*>(data.get()); }
};

// One archive file, open for reading.
class Archive {
public:
    // Throws timbre::Error: TIMBRE_ERROR_IO when the file cannot be opened
    // (absent, unreadable, a directory), TIMBRE_ERROR_FORMAT when it is not an
    // archive.
    explicit Archive(const std::string& path);
    ~Archive();
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;

    const std::string& path() const { return path_; }
    std::vector<std::string> record_names();
    // TIMBRE_ERROR_FORMAT when the archive lacks the record or it is damaged;
    // the message names `entry` when given (the entry whose numbers it holds).
    // A deflated record is inflated here, at most `limit` bytes
    // (zip/inflate.h); a stored one lies within the file.
    Record read(const std::string& name, const std::string& entry = {},
                uint64_t limit = kMaxStorageRecordBytes);

private:
    std::string path_;
    std::unique_ptr<caffe2::serialize::PyTorchStreamReader> reader_;
    std::unique_ptr<zip::InputFile> file_;
    std::string folder_;                      // the records' top folder, with its slash
    std::vector<zip::Entry> deflated_;        // the deflated entries, by full name
};

// Name of the record that holds the numbers of storage `key`.
inline std::string storage_record_name(const std::string& key) { return "data/" + key; }

} // namespace timbre::manifest
