// Checkpoint reader fuzz target: the input is written to a file, opened as a
// checkpoint, and every tensor reachable from the root is loaded. A
// CheckpointError is an expected outcome; anything else is a bug.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_set>

#include <unistd.h>

#include "checkpoint/checkpoint_reader.h"

namespace {

using timbre::checkpoint::Checkpoint;
using timbre::checkpoint::CheckpointError;
using timbre::checkpoint::Value;

// Shared values are visited once: a graph of repeated references would
// otherwise take exponential time.
void load_all(const Checkpoint& ckpt, const Value& value, std::unordered_set<const Value*>& seen) {
    if (!seen.insert(&value).second) {
        return;
    }
    if (value.is(Value::Kind::Tensor)) {
        ckpt.load_float(value.tensor);
    }
    for (const auto& item : value.items) {
        load_all(ckpt, *item, seen);
    }
    for (const auto& [key, entry] : value.entries) {
        load_all(ckpt, *key, seen);
        load_all(ckpt, *entry, seen);
    }
}

// A fresh name for the input file, removed again after each input.
std::string temp_path() {
    char path[] = "/tmp/fuzz_checkpoint_XXXXXX";
    const int fd = mkstemp(path);
    if (fd >= 0) {
        close(fd);
        unlink(path);
    }
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = temp_path();
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) {
        return 0;
    }
    const bool written = std::fwrite(data, 1, size, file) == size;
    std::fclose(file);
    if (!written) {
        return 0;
    }
    try {
        Checkpoint ckpt(path);
        std::unordered_set<const Value*> seen;
        load_all(ckpt, ckpt.root(), seen);
    } catch (const CheckpointError&) {
    }
    unlink(path.c_str());
    return 0;
}
