# Front door. Every target installs what it needs (apt-get, only what is
# missing), configures and builds before it runs anything.
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# Every tree compiles through ccache where it is installed, so a rebuild
# (and another checkout of the same sources) compiles only what changed.
CCACHE := $(shell command -v ccache 2>/dev/null)
LAUNCH = $(if $(CCACHE),-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
export CCACHE_BASEDIR ?= $(CURDIR)

.PHONY: all deps build test test-plain test-asan test-tsan test-arm64 test-arm64-if-available windows test-windows \
        test-windows-if-available demo bench fuzz install clean

all: build

deps:
	@bash scripts/deps.sh

# Everything: the library, the tool with all its commands, the tests, the
# benchmarks (also in a folder that `make demo` configured lean).
EVERYTHING = -DTOLVANE_BUILD_TESTS=ON -DTOLVANE_BUILD_BENCH=ON \
  -DTOLVANE_WITH_SERVE=ON -DTOLVANE_WITH_BRIDGE=ON -DTOLVANE_WITH_RECORD=ON
build: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo $(EVERYTHING) $(LAUNCH) $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS)

test-plain: build
	ctest --test-dir build --output-on-failure -j $(JOBS)

# The whole suite once more under AddressSanitizer + UndefinedBehaviorSanitizer.
test-asan: deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DTOLVANE_SANITIZE=address,undefined -DTOLVANE_BUILD_BENCH=OFF $(LAUNCH)
	cmake --build build-asan -j $(JOBS)
	ctest --test-dir build-asan --output-on-failure -j $(JOBS) -LE nosan

# The concurrency tests under ThreadSanitizer.
test-tsan: deps
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DTOLVANE_SANITIZE=thread -DTOLVANE_BUILD_BENCH=OFF -DTOLVANE_BUILD_TOOLS=OFF $(LAUNCH)
	cmake --build build-tsan -j $(JOBS)
	ctest --test-dir build-tsan --output-on-failure -j $(JOBS) -L concurrency

test: test-plain test-asan test-tsan fuzz test-arm64-if-available test-windows-if-available

# The library, the tool and the tests cross-built for aarch64 in build-arm64/
# and run under user-mode emulation: CTest starts each test through
# qemu-aarch64, and tests start their helper programs through
# TOLVANE_TEST_EMULATOR.
ARM64_DEPS = $(CURDIR)/build-arm64/deps
# Left out under user-mode emulation: the host's python and compiler cannot
# load or build arm64 code, the demo and the deep-ring C check start arm64
# programs themselves, which only a binfmt_misc handler could run, and a
# process under the emulator carries the emulator's command name, which the
# slot tables of info and watch show; the emulator refuses the prctl that
# makes the forked-reader test its orphans' reaper.
ARM64_LEFT_OUT = python_binding|python_offline_install|install_and_consume|deep_reader_eighteen_only|Tool\.DemoRunsToCompletionAndCleansUp|Tool\.InfoDecodesAStreamWithKnownContents|Tool\.WatchWarnsAboutASlotNearlyLapped|SlotHandedDown\.AReaderHandedToAForkedChildKeepsItsSlotAfterItsParentLeft
ARM64_TOOLCHAIN = $(CURDIR)/cmake/aarch64-linux-gnu.cmake
test-arm64: deps
	cmake -DPREFIX=$(ARM64_DEPS) -DTOOLCHAIN=$(ARM64_TOOLCHAIN) -DJOBS=$(JOBS) -P cmake/arm64-deps.cmake
	cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=$(ARM64_TOOLCHAIN) -DTOLVANE_CROSS_DEPS=$(ARM64_DEPS) \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVANE_BUILD_BENCH=OFF $(LAUNCH) $(CMAKE_FLAGS)
	cmake --build build-arm64 -j $(JOBS)
	TOLVANE_TEST_EMULATOR="qemu-aarch64 -L /usr/aarch64-linux-gnu" \
	  ctest --test-dir build-arm64 --output-on-failure -j $(JOBS) -E '^($(ARM64_LEFT_OUT))$$'

test-arm64-if-available: deps
	@if command -v aarch64-linux-gnu-g++ >/dev/null && command -v qemu-aarch64 >/dev/null; then \
	  $(MAKE) --no-print-directory test-arm64; \
	else echo "aarch64 cross compiler or qemu-user not installed: aarch64 tests left out"; fi

# tolvane.dll, its import library tolvane.lib and the tests cross-built with
# MinGW-w64 for 64-bit (build-windows/x64) and 32-bit (build-windows/x86)
# Windows. GoogleTest is cross-built from its Debian sources.
# A tree whose programs Wine cannot start here (32-bit code the kernel
# refuses) has nothing to run: it is built without the tool, and its tests
# (tests/windows/windows.cmake) are then only the exports check of its DLL.
WINDOWS_ARCHS = x64 x86
windows: deps
	@for a in $(WINDOWS_ARCHS); do \
	  loader=/usr/lib/wine/wine64; [ $$a = x86 ] && loader=/usr/lib/wine/wine; \
	  tool=ON; $$loader --version >/dev/null 2>&1 || tool=OFF; \
	  cmake -DPREFIX=$(CURDIR)/build-windows/$$a/deps -DTOOLCHAIN=$(CURDIR)/cmake/mingw-$$a.cmake -DJOBS=$(JOBS) \
	    -P cmake/arm64-deps.cmake && \
	  cmake -S . -B build-windows/$$a -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-$$a.cmake \
	    -DTOLVANE_CROSS_DEPS=$(CURDIR)/build-windows/$$a/deps -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DTOLVANE_BUILD_BENCH=OFF -DTOLVANE_BUILD_TOOLS=$$tool -DTOLVANE_BUILD_TESTS=ON $(LAUNCH) \
	    -DTOLVANE_LINUX_TOOL=$(CURDIR)/build/tools/tolvane $(CMAKE_FLAGS) && \
	  cmake --build build-windows/$$a -j $(JOBS) || exit 1; \
	done

# Runs them under Wine (64-bit here; 32-bit where the machine can run
# 32-bit code, else only its exports are checked). The Linux tool of
# build/ reads and writes the same stream files as the Windows build.
test-windows: build windows
	@for a in $(WINDOWS_ARCHS); do \
	  ctest --test-dir build-windows/$$a --output-on-failure -j $(JOBS) || exit 1; \
	done

test-windows-if-available: deps
	@if command -v x86_64-w64-mingw32-g++-posix >/dev/null && command -v i686-w64-mingw32-g++-posix >/dev/null \
	    && { [ -x /usr/lib/wine/wine64 ] || command -v wine64 >/dev/null; }; then \
	  $(MAKE) --no-print-directory test-windows; \
	else echo "MinGW-w64 or Wine not installed: Windows tests left out"; fi

# libFuzzer targets (clang, ASan + UBSan) in build-fuzz/, for FUZZ_SECONDS.
FUZZ_SECONDS ?= 60
fuzz: deps
	bash fuzz/run.sh $(FUZZ_SECONDS)

# Only the library and the tool's own commands, and only the packages they
# need, so that a first demo on a fresh clone starts soon; a folder
# configured before keeps its choices.
demo:
	@bash scripts/deps.sh demo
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
	rm -rf build build-asan build-tsan build-fuzz build-arm64 build-windows
