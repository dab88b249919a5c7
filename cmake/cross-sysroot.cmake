# What every cross toolchain file shares: libraries and packages come from
# the target's tree TOLVANE_CROSS_SYSROOT (and from the prefix of the
# dependencies cross-built by cmake/arm64-deps.cmake, TOLVANE_CROSS_DEPS),
# never from the host; programs are found on the host.
set(CMAKE_FIND_ROOT_PATH ${TOLVANE_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(TOLVANE_CROSS_DEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH ${TOLVANE_CROSS_DEPS})
  list(APPEND CMAKE_PREFIX_PATH ${TOLVANE_CROSS_DEPS})
endif()

# pkg-config must not hand the host's libraries to the cross linker: only
# the target's own pkg-config folder (TOLVANE_CROSS_PKGCONFIG, if any) and
# the cross-built prefix count.
set(ENV{PKG_CONFIG_LIBDIR} "${TOLVANE_CROSS_PKGCONFIG}${TOLVANE_CROSS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
