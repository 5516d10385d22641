#include "base/thread_count.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>

#include <ATen/Parallel.h>

#include "base/core_count.h"
#include "base/status.h"

namespace timbre {
namespace {

std::atomic<int> g_count{0}; // 0 until chosen or defaulted
std::mutex g_choosing;       // keeps the stored count and the BLAS pool's alike

using SetBlasThreads = void (*)(int);

// OpenBLAS's setter when OpenBLAS is loaded. libtorch sizes MKL itself. A
// host that opened this library with RTLD_LOCAL keeps OpenBLAS out of the
// global scope; the library's own dependencies still reach it.
SetBlasThreads openblas_setter() {
    const char* const name = "openblas_set_num_threads";
    if (void* found = ::dlsym(RTLD_DEFAULT, name)) {
        return reinterpret_cast<SetBlasThreads>(found);
    }
    Dl_info self{};
    if (::dladdr(reinterpret_cast<void*>(&openblas_setter), &self) == 0 || self.dli_fname == nullptr) {
        return nullptr;
    }
    void* library = ::dlopen(self.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    if (library == nullptr) {
        return nullptr;
    }
    void* found = ::dlsym(library, name);
    ::dlclose(library); // only the reference NOLOAD added; the library stays
    return reinterpret_cast<SetBlasThreads>(found);
}

// Holds g_choosing.
void apply(int count) {
    static const SetBlasThreads set_blas_threads = openblas_setter();
    g_count.store(count);
    at::set_num_threads(count);
    if (set_blas_threads != nullptr) {
        set_blas_threads(count);
    }
}

} // namespace

void choose_thread_count(int count) {
    // Every thread takes a stack and a share of each pool's buffers: a count
    // far past the processors only exhausts memory.
    const long processors = std::max(1L, ::sysconf(_SC_NPROCESSORS_CONF));
    const long most = std::max(kMinThreadLimit, kThreadsPerProcessor * processors);
    if (count > most) {
        fail(TIMBRE_ERROR_INVALID_ARGUMENT,
             "Thread count %d is more than the %ld this machine runs (%ld per processor of its %ld, and at least %ld)",
             count, most, kThreadsPerProcessor, processors, kMinThreadLimit);
    }
    const int chosen = count > 0 ? count : process_default_thread_count();
    const std::lock_guard<std::mutex> lock(g_choosing);
    apply(chosen);
}

int thread_count_in_force() {
    const int count = g_count.load();
    return count > 0 ? count : process_default_thread_count();
}

void follow_thread_count() {
    int count = g_count.load();
    if (count == 0) {
        const std::lock_guard<std::mutex> lock(g_choosing);
        count = g_count.load();
        if (count == 0) {
            count = process_default_thread_count();
            apply(count);
        }
    }
    if (at::get_num_threads() != count) {
        at::set_num_threads(count);
    }
}

} // namespace timbre
