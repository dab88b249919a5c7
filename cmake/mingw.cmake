# Cross build for Windows with Debian's MinGW-w64 compilers (the posix
# thread model, which std::thread and std::mutex need), for the target
# triple TOLVANE_MINGW_TRIPLE set by mingw-x64.cmake or mingw-x86.cmake.
# Programs run under Wine: CTest starts every test through the emulator.
set(CMAKE_SYSTEM_NAME Windows)
if(TOLVANE_MINGW_TRIPLE MATCHES "^x86_64")
  set(CMAKE_SYSTEM_PROCESSOR x86_64)
else()
  set(CMAKE_SYSTEM_PROCESSOR i686)
endif()

set(CMAKE_C_COMPILER ${TOLVANE_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TOLVANE_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TOLVANE_MINGW_TRIPLE}-windres)

set(TOLVANE_CROSS_SYSROOT /usr/${TOLVANE_MINGW_TRIPLE})
if(NOT TOLVANE_WINE)
  set(TOLVANE_WINE /usr/lib/wine/wine64)
  if(NOT EXISTS ${TOLVANE_WINE})
    set(TOLVANE_WINE wine)
  endif()
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${TOLVANE_WINE})

include(${CMAKE_CURRENT_LIST_DIR}/cross-sysroot.cmake)

# The C and C++ run-times are linked in: tolvane.dll and the programs need
# no DLL beyond those of the system.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
