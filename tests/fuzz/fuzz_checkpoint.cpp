// Checkpoint reader fuzz target: the input is written to a file, opened as a
// checkpoint, and every tensor reachable from the root is loaded. A refusal
// that blames the file (FORMAT or UNSUPPORTED) is an expected outcome;
// anything else is a bug.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_set>

#include "base/status.h"
#include "checkpoint/checkpoint_reader.h"
#include "fuzz_input_file.h"

namespace {

using timbre::checkpoint::Checkpoint;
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* path = timbre::fuzz::input_as_file(data, size);
    if (path == nullptr) {
        return 0;
    }
    try {
        Checkpoint ckpt(path);
        std::unordered_set<const Value*> seen;
        load_all(ckpt, ckpt.root(), seen);
    } catch (const timbre::Error& error) {
        if (error.status() != TIMBRE_ERROR_FORMAT && error.status() != TIMBRE_ERROR_UNSUPPORTED) {
            std::abort();
        }
    }
    return 0;
}
