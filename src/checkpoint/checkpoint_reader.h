// Reader of the framework's checkpoint files (what torch.save writes): the zip
// archive format and the older legacy format. The pickled object graph is read
// by a restricted unpickler that builds plain values and never runs anything;
// tensors come back as descriptions whose numbers are read from the file only
// when asked for, one storage record at a time. Every failure is a
// timbre::Error whose one-line message begins with the file's path:
// TIMBRE_ERROR_IO when the file cannot be read, TIMBRE_ERROR_FORMAT when it is
// damaged or not a checkpoint, TIMBRE_ERROR_UNSUPPORTED for a valid file this
// reader does not read (big-endian, compressed records, newer versions).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <ATen/core/Tensor.h>
#include <c10/core/ScalarType.h>

namespace timbre::checkpoint {

// Where a saved tensor's numbers lie in the file.
struct TensorRecord {
    std::string storage_key;     // the storage's key in the file
    c10::ScalarType dtype = c10::ScalarType::Float; // element type of the storage
    int64_t storage_offset = 0;  // in elements of dtype
    std::vector<int64_t> sizes;
    std::vector<int64_t> strides; // in elements
    int64_t numel() const;
};

// One value of the unpickled object graph.
struct Value {
    enum class Kind { None, Bool, Int, Float, String, Bytes, List, Tuple, Dict, Tensor, Opaque };
    using Ptr = std::shared_ptr<const Value>;

    Kind kind = Kind::None;
    bool boolean = false;
    int64_t integer = 0;
    double real = 0.0;
    std::string text;                          // String, Bytes; for Opaque the class ("module.Name")
    std::vector<Ptr> items;                    // List, Tuple; for Opaque its arguments and state
    std::vector<std::pair<Ptr, Ptr>> entries;  // Dict, in stored order (OrderedDict keeps its order)
    TensorRecord tensor;                       // Tensor

    bool is(Kind k) const { return kind == k; }
    // The entry of a Dict under a string key, or nullptr (also for a non-Dict).
    const Value* find(const std::string& key) const;
    // "dict", "list", "tensor", ... for messages.
    const char* kind_name() const;
};

class Checkpoint {
public:
    // Opens and parses the file: the object graph and the index of its
    // storages, with every tensor's extent checked against its storage.
    // Reads no tensor numbers.
    explicit Checkpoint(const std::string& path);
    ~Checkpoint();
    Checkpoint(const Checkpoint&) = delete;
    Checkpoint& operator=(const Checkpoint&) = delete;

    const Value& root() const;
    uint64_t file_size() const;
    const std::string& path() const;
    bool is_legacy_format() const;

    // Copies the tensor's numbers into `destination`, a contiguous float32
    // or bfloat16 CPU tensor with the tensor's sizes, converting as needed. Reads only the tensor's storage (the last storage read
    // is kept for the next call).
    void copy_into(const TensorRecord& tensor, at::Tensor& destination) const;

    // The tensor's numbers as a new contiguous float32 CPU tensor.
    at::Tensor load_float(const TensorRecord& tensor) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace timbre::checkpoint
