// Access to the records of a weights archive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <c10/core/Allocator.h>

namespace caffe2::serialize {
class PyTorchStreamReader;
}

namespace timbre::manifest {

using ArchiveReader = caffe2::serialize::PyTorchStreamReader;

// One record read whole; `size` is the byte count the archive reports.
struct Record {
    at::DataPtr data;
    size_t size = 0;
    const uint8_t* bytes() const { return static_cast<const uint8_t*>(data.get()); }
};

// Opens the archive at `path`. Throws on a file that is not a readable archive.
std::unique_ptr<ArchiveReader> open_archive(const std::string& path);

Record read_record(ArchiveReader& reader, const std::string& name);

// Name of the record that holds the numbers of storage `key`.
inline std::string storage_record_name(const std::string& key) { return "data/" + key; }

} // namespace timbre::manifest
