// Storage records of one module fill, each read from the archive at most once.
#pragma once

#include <functional>
#include <string>
#include <unordered_map>
#include <utility>

#include "manifest/archive.h"

namespace timbre::manifest {

class StorageCache {
public:
    // `read` fetches the whole record of a storage key.
    using RecordSource = std::function<Record(const std::string& storage_key)>;

    explicit StorageCache(RecordSource read) : read_(std::move(read)) {}

    const Record& get(const std::string& storage_key) {
        auto found = records_.find(storage_key);
        if (found == records_.end()) {
            found = records_.emplace(storage_key, read_(storage_key)).first;
        }
        return found->second;
    }

private:
    RecordSource read_;
    std::unordered_map<std::string, Record> records_;
};

} // namespace timbre::manifest
