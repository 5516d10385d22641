# Set-up, build and the main jobs. Every target installs what it is missing
# (Debian packages as root or through sudo, PyTorch with pip into .venv),
# configures and builds first.
#
# TORCH picks the libtorch: pip (default; the libtorch inside the pinned
# PyTorch 2 wheel in .venv, built in build/) or debian (Debian's libtorch-dev
# 1.13 on the OpenMP OpenBLAS, built in build-debian/). The default is the one
# that make bench measured faster (bench/results.md).

TORCH ?= pip
BUILD_TYPE ?= Release
JOBS ?= $(shell nproc)
CMAKE_ARGS ?=
VENV ?= .venv

COMMON_PACKAGES = cmake make g++ libgtest-dev pkg-config libsndfile1-dev libsoxr-dev libcurl4-openssl-dev libssl-dev zlib1g-dev portaudio19-dev
TORCH_PACKAGES_pip = python3-venv
TORCH_PACKAGES_debian = libtorch-dev libopenblas0-openmp libdnnl-dev
TORCH_CMAKE_ARGS_pip = -DTIMBRE_TORCH_PYTHON=$(abspath $(VENV))/bin/python
TORCH_CMAKE_ARGS_debian =
BUILD_DIR_debian = build-debian
BUILD_DIR_pip = build

ifeq ($(filter $(TORCH),pip debian),)
$(error TORCH must be pip or debian, not '$(TORCH)')
endif
OTHER_TORCH = $(if $(filter debian,$(TORCH)),pip,debian)
BUILD_DIR ?= $(BUILD_DIR_$(TORCH))
OTHER_BUILD_DIR = $(BUILD_DIR_$(OTHER_TORCH))

DEMO_PACKAGES = espeak-ng
FUZZ_PACKAGES = clang libclang-rt-14-dev
FUZZ_SECONDS ?= 60

# $(call configure,TORCH,DIR): install what that libtorch needs, then configure DIR once.
define configure
	@scripts/install-deps.sh $(COMMON_PACKAGES) $(TORCH_PACKAGES_$(1))
	$(if $(filter pip,$(1)),@scripts/install-torch.sh $(VENV))
	@[ -f $(2)/CMakeCache.txt ] || cmake -S . -B $(2) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(TORCH_CMAKE_ARGS_$(1)) $(CMAKE_ARGS)
endef

.PHONY: all deps build build-other wheel test test-wheel demo fuzz test-asan bench bench-long bench-machine clean

all: build

deps:
	$(call configure,$(TORCH),$(BUILD_DIR))

build: deps
	cmake --build $(BUILD_DIR) -j $(JOBS)

build-other:
	$(call configure,$(OTHER_TORCH),$(OTHER_BUILD_DIR))
	cmake --build $(OTHER_BUILD_DIR) -j $(JOBS)

# The Python wheel: the package with the library and the tool inside, built
# by scikit-build-core through this CMake project against the libtorch of the
# pinned PyTorch in .venv (whatever TORCH says), into dist/. Its CMake tree
# stays in build/wheel, so a rebuild compiles only what changed.
WHEEL_BUILD_DIR = $(BUILD_DIR_pip)/wheel

wheel:
	@scripts/install-deps.sh $(COMMON_PACKAGES) $(TORCH_PACKAGES_pip)
	@scripts/install-torch.sh $(VENV)
	@$(VENV)/bin/python -c 'import scikit_build_core' 2>/dev/null || $(VENV)/bin/python -m pip install -q scikit-build-core
	rm -f dist/timbre-*.whl
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(VENV)/bin/python -m pip wheel -q --no-build-isolation --no-deps \
		--config-settings=build-dir=$(abspath $(WHEEL_BUILD_DIR)) -w dist ./python

# The whole suite on this build; on the other libtorch every test but the
# full-size networks (the interface, equality and fidelity tests among them).
# Then the Python package from its source folder, in a virtual environment
# that sees the system's NumPy, pytest and Dask, against each build's library
# the same way (the full-size test networks kept in the build folder); on
# this build with the wheel's own test too (test-wheel, below), on the wheel
# built once for the run. That environment also gets resemblyzer and librosa
# for the speaker encoder's trained-weights test
# (scripts/install-voice-reference.sh).
PYTHON_TEST_PACKAGES = python3-pytest python3-numpy python3-venv python3-dask python3-distributed python3-tqdm
PYTHON_TEST_VENV = $(BUILD_DIR)/python-venv
PYTHON_TEST = PYTHONPATH=$(abspath python) TIMBRE_TEST_MODELS=$(abspath $(BUILD_DIR))/test-models \
	$(PYTHON_TEST_VENV)/bin/python -m pytest -q

# The audio tests make their files of every format with sox, the speech tests
# their speech with espeak-ng.
TEST_PACKAGES = sox libsox-fmt-all espeak-ng

test: build build-other wheel
	@scripts/install-deps.sh $(TEST_PACKAGES)
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)
	ctest --test-dir $(OTHER_BUILD_DIR) --output-on-failure -j $(JOBS) -LE slow
	@scripts/install-deps.sh $(PYTHON_TEST_PACKAGES)
	@[ -x $(PYTHON_TEST_VENV)/bin/python ] || /usr/bin/python3 -m venv --system-site-packages $(PYTHON_TEST_VENV)
	@scripts/install-voice-reference.sh $(PYTHON_TEST_VENV)
	TIMBRE_LIBRARY=$(abspath $(BUILD_DIR))/libtimbre.so $(PYTHON_TEST_WHEEL) python/tests
	TIMBRE_LIBRARY=$(abspath $(OTHER_BUILD_DIR))/libtimbre.so $(PYTHON_TEST) -m "not slow and not wheel" python/tests

# The wheel installed as a user would: into a fresh virtual environment
# without the system's site packages (PyTorch and Dask from pip's index),
# then features, a conversion, the bundled tool and a corpus job on a
# two-worker Dask cluster, with no variable naming the library. make test
# runs it among the rest; this target runs it alone.
PYTHON_TEST_WHEEL = TIMBRE_WHEEL=$$(ls $(abspath dist)/timbre-*.whl) $(PYTHON_TEST)

test-wheel: build wheel
	@scripts/install-deps.sh $(PYTHON_TEST_PACKAGES)
	@[ -x $(PYTHON_TEST_VENV)/bin/python ] || /usr/bin/python3 -m venv --system-site-packages $(PYTHON_TEST_VENV)
	$(PYTHON_TEST_WHEEL) -m wheel python/tests

demo: build
	@scripts/install-deps.sh $(DEMO_PACKAGES)
	@scripts/demo.sh $(BUILD_DIR)

# Every fuzz target for FUZZ_SECONDS each, from its committed seed corpus.
fuzz: deps
	@scripts/install-deps.sh $(FUZZ_PACKAGES)
	cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
		-DCMAKE_CXX_COMPILER=clang++ -DTIMBRE_FUZZ=ON -DTIMBRE_BUILD_TESTS=OFF $(TORCH_CMAKE_ARGS_$(TORCH)) $(CMAKE_ARGS)
	cmake --build build-fuzz -j $(JOBS)
	scripts/run-fuzzers.sh build-fuzz $(FUZZ_SECONDS)

# The suite under AddressSanitizer and UndefinedBehaviorSanitizer, full-size
# networks excepted. libtorch itself is not instrumented, so container
# annotations cannot be checked across its boundary; and the resident-memory
# plateau tests are left out, since the sanitizer's quarantine grows memory
# on purpose (leaks are what LeakSanitizer checks here instead).
ASAN_EXCLUDED_TESTS = ResidentMemory|FreeVCMemory.RepeatedConversions

test-asan: deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTIMBRE_SANITIZE=ON $(TORCH_CMAKE_ARGS_$(TORCH)) $(CMAKE_ARGS)
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_container_overflow=0:detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --test-dir build-asan --output-on-failure -j $(JOBS) -LE slow -E '$(ASAN_EXCLUDED_TESTS)'

# Ours against the same networks in Python PyTorch (eager, and compiled on
# PyTorch 2) of the build's libtorch version, on the same weights, at 1, 4 and
# all threads and with the thread variables unset (bench/results.md);
# bench-long adds 60 and 300 s inputs (bench/results-long.md), and the CLI on
# 60 and 300 s of speech against the sgemm peak, with a profile (bench/long_attention.py,
# bench/results-long-cli.md). BENCH_ARGS
# passes options through, e.g. BENCH_ARGS="--runs 3" or "--other" (measures
# the other libtorch's build, OTHER_BUILD_DIR, instead; built here first).
# bench then measures the same build against the machine (oneDNN's float32 and
# bfloat16 peak), against ONNX Runtime and OpenVINO on the peer networks
# exported to ONNX, and per stage (bench/machine_bench.py,
# bench/results-machine.md); bench-machine runs that part alone.
# MACHINE_BENCH_ARGS passes options to it, e.g. "--busy" (every job with the
# other cores loaded by CPU burners) or "--jobs peak,stages".
# bench also times the speaker embedding at 1, 4 and all threads, idle and
# beside a CPU burner it starts itself (bench/speaker_embedding/results.md).
BENCH_PACKAGES = python3-torch python3-numpy
BENCH_BUILD_DIR = $(if $(filter --other,$(BENCH_ARGS)),$(OTHER_BUILD_DIR),$(BUILD_DIR))
BENCH_ARGS ?=
MACHINE_BENCH_ARGS ?=
# Seconds of input the stream bench converts per setting.
STREAM_BENCH_SECONDS ?= 600
BENCH_ENGINES_DIR = $(BUILD_DIR_pip)/bench-engines

bench bench-long bench-machine: deps $(if $(filter --other,$(BENCH_ARGS)),build-other)
	@scripts/install-deps.sh $(BENCH_PACKAGES) $(if $(filter bench-long,$@),$(DEMO_PACKAGES))
	$(if $(and $(filter-out bench-long,$@),$(wildcard $(VENV)/bin/python)),@scripts/install-bench-engines.sh $(abspath $(VENV))/bin/python $(BENCH_ENGINES_DIR))
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release $(CMAKE_ARGS)
	cmake --build $(BENCH_BUILD_DIR) --target timbre_cli timbre_bench speaker_embedding_bench timbre_stream_bench -j $(JOBS)
	$(if $(filter-out bench-machine,$@),/usr/bin/python3 bench/run_bench.py --build-dir $(BUILD_DIR) $(if $(filter bench-long,$@),--long) $(BENCH_ARGS))
	$(if $(filter-out bench-long,$@),/usr/bin/python3 bench/machine_bench.py --build-dir $(BUILD_DIR) $(filter --other,$(BENCH_ARGS)) \
		--engine-python $(abspath $(VENV))/bin/python --engine-packages $(abspath $(BENCH_ENGINES_DIR)) $(MACHINE_BENCH_ARGS))
	$(if $(filter-out bench-machine,$@),/usr/bin/python3 bench/model_load.py --build-dir $(if $(filter --other,$(BENCH_ARGS)),$(OTHER_BUILD_DIR),$(BUILD_DIR)))
	$(if $(filter bench,$@),/usr/bin/python3 bench/speaker_embedding/run.py --build-dir $(BENCH_BUILD_DIR))
	$(if $(filter bench,$@),/usr/bin/python3 bench/stream_runs.py --build-dir $(BENCH_BUILD_DIR) --seconds $(STREAM_BENCH_SECONDS))
	$(if $(filter bench-long,$@),/usr/bin/python3 bench/long_attention.py --build-dir $(BUILD_DIR) --profile --output bench/results-long-cli.md)

clean:
	rm -rf $(BUILD_DIR_pip) $(BUILD_DIR_debian) build-fuzz build-asan dist
