# Cross build for 32-bit Windows with Debian's MinGW-w64 compilers (the
# posix thread model, which std::thread and std::mutex need). Programs run
# under Wine: CTest starts every test through the emulator below.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)

set(TOLVANE_CROSS_SYSROOT /usr/i686-w64-mingw32)
if(NOT TOLVANE_WINE)
  set(TOLVANE_WINE /usr/lib/wine/wine64)
  if(NOT EXISTS ${TOLVANE_WINE})
    set(TOLVANE_WINE wine)
  endif()
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${TOLVANE_WINE})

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

# The C and C++ run-times are linked in: tolvane.dll and the programs need
# no DLL beyond those of the system.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")

# pkg-config must not hand the host's libraries to the cross linker.
set(ENV{PKG_CONFIG_LIBDIR} "${TOLVANE_CROSS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
