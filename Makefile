# Set-up, build and the main jobs. Every target installs what it is missing
# (Debian packages, as root or through sudo), configures and builds first.

BUILD_DIR ?= build
BUILD_TYPE ?= Release
JOBS ?= $(shell nproc)
CMAKE_ARGS ?=

BUILD_PACKAGES = cmake make g++ libtorch-dev libopenblas0-pthread libgtest-dev
DEMO_PACKAGES = espeak-ng
FUZZ_PACKAGES = clang libclang-rt-14-dev
FUZZ_SECONDS ?= 60

.PHONY: all deps build test demo fuzz test-asan bench bench-long clean

all: build

deps:
	@scripts/install-deps.sh $(BUILD_PACKAGES)

$(BUILD_DIR)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_ARGS)

build: deps $(BUILD_DIR)/CMakeCache.txt
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

demo: build
	@scripts/install-deps.sh $(DEMO_PACKAGES)
	@scripts/demo.sh $(BUILD_DIR)

# Every fuzz target for FUZZ_SECONDS each, from its committed seed corpus.
fuzz: deps
	@scripts/install-deps.sh $(FUZZ_PACKAGES)
	cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
		-DCMAKE_CXX_COMPILER=clang++ -DTIMBRE_FUZZ=ON -DTIMBRE_BUILD_TESTS=OFF $(CMAKE_ARGS)
	cmake --build build-fuzz -j $(JOBS)
	scripts/run-fuzzers.sh build-fuzz $(FUZZ_SECONDS)

# The suite under AddressSanitizer and UndefinedBehaviorSanitizer, full-size
# networks excepted. libtorch itself is not instrumented, so container
# annotations cannot be checked across its boundary; and the resident-memory
# plateau tests are left out, since the sanitizer's quarantine grows memory
# on purpose (leaks are what LeakSanitizer checks here instead).
ASAN_EXCLUDED_TESTS = ResidentMemory|FreeVCMemory.RepeatedConversions

test-asan: deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTIMBRE_SANITIZE=ON $(CMAKE_ARGS)
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_container_overflow=0:detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --test-dir build-asan --output-on-failure -j $(JOBS) -LE slow -E '$(ASAN_EXCLUDED_TESTS)'

# Ours against the same networks in Python PyTorch eager mode on the same
# libtorch and weights (bench/results.md); bench-long adds 60 and 300 s inputs.
BENCH_PACKAGES = python3-torch python3-numpy
BENCH_ARGS ?=

bench bench-long: deps
	@scripts/install-deps.sh $(BENCH_PACKAGES)
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release $(CMAKE_ARGS)
	cmake --build $(BUILD_DIR) --target timbre_cli timbre_bench -j $(JOBS)
	/usr/bin/python3 bench/run_bench.py --build-dir $(BUILD_DIR) $(if $(filter bench-long,$@),--long) $(BENCH_ARGS)

clean:
	rm -rf $(BUILD_DIR) build-fuzz build-asan
