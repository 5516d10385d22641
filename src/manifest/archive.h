// Access to the records of a weights archive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <c10/core/Allocator.h>

namespace caffe2::serialize {
class PyTorchStreamReader;
}

namespace timbre::manifest {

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
    Record read(const std::string& name, const std::string& entry = {});

private:
    std::string path_;
    std::unique_ptr<caffe2::serialize::PyTorchStreamReader> reader_;
};

// Name of the record that holds the numbers of storage `key`.
inline std::string storage_record_name(const std::string& key) { return "data/" + key; }

} // namespace timbre::manifest
