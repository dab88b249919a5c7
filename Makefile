# Front door. Every target installs what it needs (apt-get, only what is
# missing), configures and builds before it runs anything.
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps build test test-plain test-asan test-tsan test-arm64 test-arm64-if-available demo bench fuzz install clean

all: build

deps:
	@bash scripts/deps.sh

# Everything: the library, the tool with all its commands, the tests, the
# benchmarks (also in a folder that `make demo` configured lean).
EVERYTHING = -DTOLVANE_BUILD_TESTS=ON -DTOLVANE_BUILD_BENCH=ON \
  -DTOLVANE_WITH_SERVE=ON -DTOLVANE_WITH_BRIDGE=ON -DTOLVANE_WITH_RECORD=ON
build: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo $(EVERYTHING) $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS)

test-plain: build
	ctest --test-dir build --output-on-failure -j $(JOBS)

# The whole suite once more under AddressSanitizer + UndefinedBehaviorSanitizer.
test-asan: deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DTOLVANE_SANITIZE=address,undefined -DTOLVANE_BUILD_BENCH=OFF
	cmake --build build-asan -j $(JOBS)
	ctest --test-dir build-asan --output-on-failure -j $(JOBS) -LE nosan

# The concurrency tests under ThreadSanitizer.
test-tsan: deps
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DTOLVANE_SANITIZE=thread -DTOLVANE_BUILD_BENCH=OFF -DTOLVANE_BUILD_TOOLS=OFF
	cmake --build build-tsan -j $(JOBS)
	ctest --test-dir build-tsan --output-on-failure -j $(JOBS) -L concurrency

test: test-plain test-asan test-tsan fuzz test-arm64-if-available

# The library, the tool and the tests cross-built for aarch64 in build-arm64/
# and run under user-mode emulation: CTest starts each test through
# qemu-aarch64, and tests start their helper programs through
# TOLVANE_TEST_EMULATOR.
ARM64_DEPS = $(CURDIR)/build-arm64/deps
# Left out under user-mode emulation: the host's python and compiler cannot
# load or build arm64 code, and the demo re-executes the arm64 tool itself,
# which only a binfmt_misc handler could start.
ARM64_LEFT_OUT = python_binding|install_and_consume|Tool\.DemoRunsToCompletionAndCleansUp
ARM64_TOOLCHAIN = $(CURDIR)/cmake/aarch64-linux-gnu.cmake
test-arm64: deps
	cmake -DPREFIX=$(ARM64_DEPS) -DTOOLCHAIN=$(ARM64_TOOLCHAIN) -DJOBS=$(JOBS) -P cmake/arm64-deps.cmake
	cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=$(ARM64_TOOLCHAIN) -DTOLVANE_CROSS_DEPS=$(ARM64_DEPS) \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVANE_BUILD_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build build-arm64 -j $(JOBS)
	TOLVANE_TEST_EMULATOR="qemu-aarch64 -L /usr/aarch64-linux-gnu" \
	  ctest --test-dir build-arm64 --output-on-failure -j $(JOBS) -E '^($(ARM64_LEFT_OUT))$$'

test-arm64-if-available: deps
	@if command -v aarch64-linux-gnu-g++ >/dev/null && command -v qemu-aarch64 >/dev/null; then \
	  $(MAKE) --no-print-directory test-arm64; \
	else echo "aarch64 cross compiler or qemu-user not installed: aarch64 tests left out"; fi

# libFuzzer targets (clang, ASan + UBSan) in build-fuzz/, for FUZZ_SECONDS.
FUZZ_SECONDS ?= 60
fuzz: deps
	bash fuzz/run.sh $(FUZZ_SECONDS)

# Only the library and the tool's own commands, so that a first demo on a
# fresh clone starts soon; a folder configured before keeps its choices.
demo: deps
	@test -f build/CMakeCache.txt || cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DTOLVANE_BUILD_TESTS=OFF -DTOLVANE_BUILD_BENCH=OFF \
	  -DTOLVANE_WITH_SERVE=OFF -DTOLVANE_WITH_BRIDGE=OFF -DTOLVANE_WITH_RECORD=OFF $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS) --target tolvane_tool
	./build/tools/tolvane demo

bench: build
	bash bench/run.sh

install: build
	cmake --install build

clean:
	rm -rf build build-asan build-tsan build-fuzz build-arm64
