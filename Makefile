# Set-up, build and the main jobs. Every target installs what it is missing
# (Debian packages, as root or through sudo), configures and builds first.

BUILD_DIR ?= build
BUILD_TYPE ?= Release
JOBS ?= $(shell nproc)
CMAKE_ARGS ?=

BUILD_PACKAGES = cmake make g++ libtorch-dev libopenblas0-pthread libgtest-dev
DEMO_PACKAGES = espeak-ng

.PHONY: all deps build test demo clean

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

clean:
	rm -rf $(BUILD_DIR)
