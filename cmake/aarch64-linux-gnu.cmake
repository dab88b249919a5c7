# Cross build for 64-bit ARM Linux with Debian's aarch64-linux-gnu compilers.
# Programs run under user-mode emulation: CTest starts every test through
# the emulator below (binfmt_misc is not assumed to be registered).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(TOLVANE_CROSS_SYSROOT /usr/aarch64-linux-gnu)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64;-L;${TOLVANE_CROSS_SYSROOT})

# arm64 multiarch packages count besides the cross-built prefix.
set(TOLVANE_CROSS_PKGCONFIG "/usr/lib/aarch64-linux-gnu/pkgconfig:")
include(${CMAKE_CURRENT_LIST_DIR}/cross-sysroot.cmake)
