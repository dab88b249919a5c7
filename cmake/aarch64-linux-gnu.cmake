# Cross build for 64-bit ARM Linux with Debian's aarch64-linux-gnu compilers.
# Programs run under user-mode emulation: CTest starts every test through
# the emulator below (binfmt_misc is not assumed to be registered).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(TOLVANE_CROSS_SYSROOT /usr/aarch64-linux-gnu)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64;-L;${TOLVANE_CROSS_SYSROOT})

# Libraries and packages come from the target's tree (and from the prefix
# of cross-built dependencies given in CMAKE_PREFIX_PATH), never from the host.
set(CMAKE_FIND_ROOT_PATH ${TOLVANE_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Prefix of the dependencies cross-built by cmake/arm64-deps.cmake.
if(TOLVANE_CROSS_DEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH ${TOLVANE_CROSS_DEPS})
  list(APPEND CMAKE_PREFIX_PATH ${TOLVANE_CROSS_DEPS})
endif()

# pkg-config must not hand the host's x86-64 libraries to the cross linker:
# only arm64 multiarch packages and the cross-built prefix count.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:${TOLVANE_CROSS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
