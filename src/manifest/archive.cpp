#include "manifest/archive.h"

#include <caffe2/serialize/inline_container.h>

namespace timbre::manifest {

std::unique_ptr<ArchiveReader> open_archive(const std::string& path) {
    return std::make_unique<ArchiveReader>(path);
}

Record read_record(ArchiveReader& reader, const std::string& name) {
    auto [data, size] = reader.getRecord(name);
    return Record{std::move(data), size};
}

} // namespace timbre::manifest
