// Hand-made weights archives for the manifest tests.
#pragma once

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <caffe2/serialize/inline_container.h>

namespace timbre::test {

using ArchiveRecords = std::vector<std::pair<std::string, std::string>>;

// Writes an archive holding `records` (name, bytes) in the order given.
inline void write_archive(const std::string& path, const ArchiveRecords& records) {
    caffe2::serialize::PyTorchStreamWriter writer(path);
    for (const auto& [name, bytes] : records) {
        writer.writeRecord(name, bytes.data(), bytes.size());
    }
    writer.writeEndOfFile();
}

// The raw little-endian bytes of `values`.
inline std::string float_bytes(const std::vector<float>& values) {
    std::string bytes(values.size() * sizeof(float), '\0');
    if (!values.empty()) {
        std::memcpy(bytes.data(), values.data(), bytes.size());
    }
    return bytes;
}

// Floats 0, 1, 2, ... as a storage record.
inline std::string counting_floats(size_t count) {
    std::vector<float> values(count);
    for (size_t i = 0; i < count; ++i) {
        values[i] = static_cast<float>(i);
    }
    return float_bytes(values);
}

// An archive with one manifest text and one storage record "data/s".
inline void write_manifest_archive(const std::string& path, const std::string& manifest_text,
                                   const std::string& storage = counting_floats(16)) {
    write_archive(path, {{"manifest.json", manifest_text}, {"data/s", storage}});
}

} // namespace timbre::test
