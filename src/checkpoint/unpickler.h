// A restricted unpickler: it understands the opcodes the framework's save
// functions write and builds plain values from them. Globals are only names;
// nothing is imported or called. A few known constructors (OrderedDict, the
// tensor rebuild functions) are interpreted, every other object becomes an
// Opaque value holding its arguments and state.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "checkpoint/byte_source.h"
#include "checkpoint/checkpoint_reader.h"

namespace timbre::checkpoint {

// A storage named by the persistent ids of a pickle.
struct StorageInfo {
    std::string key;
    c10::ScalarType dtype = c10::ScalarType::Float;
    int64_t numel = 0; // in elements of dtype
};

// The storages a pickle refers to, in the order they first appear.
class StorageTable {
public:
    const StorageInfo* find(const std::string& key) const;
    // Adds a storage, or checks that a repeated key describes the same one.
    const StorageInfo& add(const StorageInfo& info, const std::string& context);
    const std::vector<StorageInfo>& all() const { return storages_; }

private:
    std::vector<StorageInfo> storages_;
    std::unordered_map<std::string, size_t> index_;
};

// Reads one pickle up to its STOP opcode. Persistent ids are storage
// references recorded in `storages`; with `storages` null they are an error.
// `context` starts every error message (the file and the pickle's name).
Value::Ptr unpickle(ByteSource& source, const std::string& context, StorageTable* storages);

// Checks a tensor description against a storage of `storage_numel` elements:
// sizes, strides and offset non-negative and every element inside.
void check_tensor_extent(const TensorRecord& tensor, int64_t storage_numel, const std::string& context);

// The element type of a storage class such as "torch.FloatStorage", or
// false for a class that is not a known storage.
bool storage_class_dtype(const std::string& class_name, c10::ScalarType& dtype);

} // namespace timbre::checkpoint
