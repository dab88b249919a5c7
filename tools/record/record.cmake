# Included by tools/CMakeLists.txt: the recorder component (a static library
# that any consumer may link: the command line, a control endpoint) and the
# `record` / `replay` commands. Left out without the HDF5 C library.
# HDF5's finder asks the host's h5cc, which names host libraries: a cross
# build leaves the recorder out.
if(NOT CMAKE_CROSSCOMPILING)
  find_package(HDF5 COMPONENTS C HL QUIET)
endif()
if(NOT HDF5_FOUND)
  message(STATUS "tolvane record: HDF5 C library (libhdf5-dev) not found, record/replay left out")
  return()
endif()
find_package(fmt REQUIRED)
add_library(tolvane_recorder STATIC
  ${CMAKE_CURRENT_LIST_DIR}/recorder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/h5file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/chunk_pool.cpp
  ${CMAKE_CURRENT_LIST_DIR}/blosc_filter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/replayer.cpp)
target_include_directories(tolvane_recorder PUBLIC ${CMAKE_CURRENT_LIST_DIR} PRIVATE ${HDF5_INCLUDE_DIRS})
target_compile_definitions(tolvane_recorder PRIVATE TOLVANE_RECORDER_VERSION="${PROJECT_VERSION}")
find_package(Threads REQUIRED)
# Compressed chunks are made on our side: zlib streams from libdeflate,
# Blosc buffers (LZ4 inside) from libblosc.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBDEFLATE REQUIRED IMPORTED_TARGET libdeflate)
pkg_check_modules(BLOSC REQUIRED IMPORTED_TARGET blosc)
# Dimension scales come from HDF5's high-level library; the block test from the toolkit.
target_link_libraries(tolvane_recorder PUBLIC tolvane PRIVATE ${HDF5_HL_LIBRARIES} ${HDF5_C_LIBRARIES} tolvane_toolkit PkgConfig::LIBDEFLATE
  PkgConfig::BLOSC fmt::fmt Threads::Threads)
set_target_properties(tolvane_recorder PROPERTIES POSITION_INDEPENDENT_CODE ON)

if(NOT TOLVANE_TOOL_TARGET)
  set(TOLVANE_TOOL_TARGET tolvane_tool)
endif()
target_sources(${TOLVANE_TOOL_TARGET} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/cli.cpp)
target_link_libraries(${TOLVANE_TOOL_TARGET} PRIVATE tolvane_recorder)
target_compile_definitions(${TOLVANE_TOOL_TARGET} PRIVATE TOLVANE_HAVE_RECORD)
