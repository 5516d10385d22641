// The OpenMP runtime's idle threads spin for about 3 ms before they sleep,
// after every parallel region. On a machine where other processes hold cores
// that spinning takes the cores our own late threads need, and a wait turns
// into burnt time. The runtime reads its wait settings once, as it loads,
// before any initialiser of this program runs; only an executable's
// pre-initialisers run earlier, so the short wait is set from one, and only
// where the user set none of the runtime's variables.
#include <cstdlib>

namespace {

// Spins before a thread sleeps (libgomp's default is 300000, about 3 ms).
constexpr const char* kSpinCount = "10000";

void shorten_openmp_waits(int, char**, char**) {
    if (std::getenv("OMP_WAIT_POLICY") == nullptr && std::getenv("GOMP_SPINCOUNT") == nullptr) {
        ::setenv("GOMP_SPINCOUNT", kSpinCount, /*overwrite=*/0);
    }
}

} // namespace

__attribute__((section(".preinit_array"), used)) static void (*const kShortenOpenmpWaits)(int, char**, char**) =
    shorten_openmp_waits;
