// The process's matrix products share libtorch's OpenMP pool.
#include <gtest/gtest.h>

#include <torch/torch.h>

#include "base/blas_pool.h"

namespace {

using timbre::BlasPool;
using timbre::blas_pool_problem;
using timbre::inspect_blas_pool;

TEST(BlasPool, ThisProcessRunsOneOpenMPPool) {
    // A product large enough to go through the BLAS.
    const auto a = torch::rand({256, 256});
    ASSERT_TRUE(torch::mm(a, a).isfinite().all().item<bool>());

    // Taken after the product, so the pool is inspected once the BLAS has really been used.
    const BlasPool pool = inspect_blas_pool();
    EXPECT_EQ(pool.openmp_runtimes, 1);
#ifdef TIMBRE_OPENMP_OPENBLAS
    // openblas_parallel is 2 for the OpenMP build of OpenBLAS and -1 when no OpenBLAS is loaded,
    // as the other branch expects.
    EXPECT_EQ(pool.openblas_parallel, 2) << "OpenBLAS at " << pool.openblas_file << " is not the OpenMP build";
    EXPECT_NE(pool.openblas_file.find("/openblas-openmp/"), std::string::npos) << pool.openblas_file;
#else
    EXPECT_EQ(pool.openblas_parallel, -1) << "an OpenBLAS is loaded: " << pool.openblas_file;
#endif
    EXPECT_EQ(blas_pool_problem(pool), "");
}

TEST(BlasPool, NamesWhatRunsBesideLibtorchsPool) {
    struct Case {
        const char* what;
        BlasPool pool;
    };
    // Each row gives the OpenBLAS file, its parallel mode and the number of OpenMP runtimes. What
    // counts as a problem depends on the build: mode 2 with one runtime is right under
    // TIMBRE_OPENMP_OPENBLAS and wrong without it, where no OpenBLAS may be loaded.
    const Case cases[] = {
        {"two OpenMP runtimes", {"", -1, 2}},
#ifdef TIMBRE_OPENMP_OPENBLAS
        {"pthreads OpenBLAS", {"/usr/lib/x86_64-linux-gnu/openblas-pthread/libblas.so.3", 1, 1}},
        {"sequential OpenBLAS", {"/opt/libopenblas.so.0", 0, 1}},
        {"another BLAS", {"", -1, 1}},
#else
        {"any OpenBLAS", {"/usr/lib/x86_64-linux-gnu/openblas-openmp/libblas.so.3", 2, 1}},
#endif
    };
    for (const Case& each : cases) {
        const std::string problem = blas_pool_problem(each.pool);
        EXPECT_FALSE(problem.empty()) << each.what;
        // The text must name the offending library's file, so that a reader can find it.
        EXPECT_NE(problem.find(each.pool.openblas_file), std::string::npos) << problem;
    }
}

} // namespace
