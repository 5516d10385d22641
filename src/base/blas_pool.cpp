/*
 * Finds out which OpenBLAS and how many OpenMP runtimes the process has loaded, and warns when
 * they may compete for threads. inspect_blas_pool gathers the facts without judging them, and
 * blas_pool_problem turns them into a sentence according to the build's TIMBRE_OPENMP_OPENBLAS
 * setting. warn_once_about_blas_pool chains the two and logs a non-empty result.
 */
#include "base/blas_pool.h"

#include <dlfcn.h>
#include <link.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

#include "base/log.h"

namespace timbre {
namespace {

int count_openmp_runtimes() {
    std::set<std::string> runtimes;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            const char* slash = std::strrchr(info->dlpi_name, '/');
            const std::string name = slash != nullptr ? slash + 1 : info->dlpi_name;
            for (const char* runtime : {"libgomp", "libiomp", "libomp"}) {
                // Matches the start of the file name and stores the bare prefix, so libgomp.so.1
                // and a renamed libgomp-abc.so.1 count as one runtime.
                if (name.rfind(runtime, 0) == 0) {
                    static_cast<std::set<std::string>*>(data)->insert(runtime);
                }
            }
            // Zero tells dl_iterate_phdr to go on to the next loaded object; any other value would
            // end the walk.
            return 0;
        },
        &runtimes);
    return static_cast<int>(runtimes.size());
}

} // namespace

BlasPool inspect_blas_pool() {
    BlasPool pool;
    pool.openmp_runtimes = count_openmp_runtimes();
    void* symbol = dlsym(RTLD_DEFAULT, "openblas_get_parallel");
    // Without the symbol the defaults stay: an empty file name and -1, which blas_pool_problem
    // reads as no OpenBLAS.
    if (symbol == nullptr) {
        return pool;
    }
    Dl_info where{};
    if (dladdr(symbol, &where) != 0 && where.dli_fname != nullptr) {
        pool.openblas_file = where.dli_fname;
    }
    pool.openblas_parallel = reinterpret_cast<int (*)()>(symbol)();
    return pool;
}

std::string blas_pool_problem(const BlasPool& pool) {
    // Tested ahead of the build-specific cases, so it hides any OpenBLAS finding.
    if (pool.openmp_runtimes > 1) {
        return "this process holds more than one OpenMP runtime; libtorch and its BLAS may run on two thread pools";
    }
#ifdef TIMBRE_OPENMP_OPENBLAS
    if (pool.openblas_parallel == 2) {
        return "";
    }
    if (pool.openblas_parallel == -1) {
        return "the BLAS loaded in this process is not OpenBLAS; matrix products may run on a thread pool of their own";
    }
    const char* kind = pool.openblas_parallel == 1 ? "its own pthreads pool" : "one thread";
    return "matrix products run on the OpenBLAS in " + pool.openblas_file + ", which uses " + kind +
           " rather than libtorch's OpenMP pool; it was loaded before this library";
#else
    if (pool.openblas_parallel == -1) {
        return "";
    }
    return "an OpenBLAS (" + pool.openblas_file + ") is loaded in this process beside libtorch's own BLAS and may take "
           "over its calls";
#endif
}

void warn_once_about_blas_pool() {
    static std::once_flag once;
    // Describes the libraries loaded at the first call; one loaded later is not noticed. Threads
    // arriving during that call wait for it to finish.
    std::call_once(once, [] {
        const std::string problem = blas_pool_problem(inspect_blas_pool());
        if (!problem.empty()) {
            log_line(TIMBRE_LOG_WARNING, "[torch_wrapper] WARN: %s", problem.c_str());
        }
    });
}

} // namespace timbre
