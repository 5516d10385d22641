// Which BLAS the process's matrix products run on. libtorch's own operators
// run on its OpenMP pool; a BLAS with a thread pool of its own beside it makes
// the two pools spin against each other.
#pragma once

#include <string>

namespace timbre {

struct BlasPool {
    // File of the loaded OpenBLAS, or empty when the process holds none.
    std::string openblas_file;
    // openblas_get_parallel(): 0 sequential, 1 pthreads, 2 OpenMP; -1 without OpenBLAS.
    int openblas_parallel = -1;
    // Number of distinct OpenMP runtimes (libgomp, libiomp, libomp) loaded.
    int openmp_runtimes = 0;
};

// What the process holds right now.
BlasPool inspect_blas_pool();

// Empty when the matrix products share libtorch's OpenMP pool as this build
// intends, else one line saying what was found instead.
std::string blas_pool_problem(const BlasPool& pool);

// At the first call only: writes blas_pool_problem as a warning line to stderr
// when there is one. Loading goes on either way.
void warn_once_about_blas_pool();

} // namespace timbre
