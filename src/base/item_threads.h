// Independent items of work shared out over libtorch's OpenMP pool, for the
// steps of a network load: copies and conversions of whole tensors, bound by
// memory and page faults. libtorch's operators would split each tensor over
// the pool instead, and every one of their steps waits for all its threads:
// on a busy machine that made a load ten times slower than on one thread.
// Here one parallel region takes the items, each thread the next one when it
// is done with one, running libtorch's operators on itself alone.
#pragma once

#include <cstdint>
#include <functional>

namespace timbre {

// The most threads the items take, measured fastest for a load (bench/
// model_load.py): with more, their page faults contend in the one address
// space.
constexpr int kMostItemThreads = 4;

// Calls work(0) ... work(count - 1), each once, on up to `threads` threads
// of the pool (at most kMostItemThreads; the calling one among them, alone
// for threads <= 1 or one item), in no set order, each with the caller's
// libtorch thread-local state (gradient mode, ...), and returns when all are
// done. The first exception thrown stops the items not yet begun and is
// rethrown here.
void run_items_on_threads(int64_t count, int threads, const std::function<void(int64_t item)>& work);

} // namespace timbre
