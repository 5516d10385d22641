#include "base/thread_count.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>

#include <omp.h>

#include <ATen/Parallel.h>

#include "base/core_count.h"
#include "base/status.h"

namespace timbre {
namespace {

std::atomic<int> g_count{0}; // 0 until chosen or defaulted
std::mutex g_choosing;       // keeps the stored count and the BLAS pool's alike

using SetBlasThreads = void (*)(int);
using SetLocalBlasThreads = int (*)(int);

// A function of the BLAS when it is loaded, else NULL. A host that opened this
// library with RTLD_LOCAL keeps the BLAS out of the global scope; the
// library's own dependencies still reach it.
void* blas_function(const char* name) {
    if (void* found = ::dlsym(RTLD_DEFAULT, name)) {
        return found;
    }
    Dl_info self{};
    if (::dladdr(reinterpret_cast<void*>(&blas_function), &self) == 0 || self.dli_fname == nullptr) {
        return nullptr;
    }
    void* library = ::dlopen(self.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    if (library == nullptr) {
        return nullptr;
    }
    void* found = ::dlsym(library, name);
    ::dlclose(library); // only the reference NOLOAD added; the library stays
    return found;
}

// OpenBLAS's setter when OpenBLAS is loaded. libtorch sizes MKL itself.
SetBlasThreads openblas_setter() {
    return reinterpret_cast<SetBlasThreads>(blas_function("openblas_set_num_threads"));
}

// MKL's count for the calling thread alone (returning the one it replaces;
// 0 stands for MKL's global count), where libtorch carries MKL. MKL follows
// that count, not OpenMP's; OpenBLAS and oneDNN follow OpenMP's. The C entry
// point: the lower-case name is MKL's Fortran one, which takes a pointer.
SetLocalBlasThreads mkl_local_setter() {
    static const auto setter = reinterpret_cast<SetLocalBlasThreads>(blas_function("MKL_Set_Num_Threads_Local"));
    return setter;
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

// libtorch's own setter would also clear its oneDNN primitive cache and
// resize its other pools on every call, and change the count that threads
// starting meanwhile take: the per-thread counts alone are changed here.
SmallStageThreads::SmallStageThreads() : openmp_before_(omp_get_max_threads()), mkl_before_(0) {
    omp_set_num_threads(kSmallStageThreads);
    if (const SetLocalBlasThreads set_mkl = mkl_local_setter()) {
        mkl_before_ = set_mkl(kSmallStageThreads);
    }
}

SmallStageThreads::~SmallStageThreads() {
    if (const SetLocalBlasThreads set_mkl = mkl_local_setter()) {
        set_mkl(mkl_before_);
    }
    omp_set_num_threads(openmp_before_);
}

} // namespace timbre
