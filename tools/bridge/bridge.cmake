# Included by tools/CMakeLists.txt: adds `tolvane bridge out|in` (NATS
# JetStream relay) to the tool when the NATS C client is installed.
# Debian's CMake package for it names a static library it does not ship:
# go through pkg-config instead.
# The message format, used by the relay and its tests alike: built once.
add_library(tolvane_bridge_wire STATIC ${CMAKE_CURRENT_LIST_DIR}/wire.cpp)
target_include_directories(tolvane_bridge_wire PUBLIC ${CMAKE_CURRENT_LIST_DIR} ${PROJECT_SOURCE_DIR}/include)

find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(NATS QUIET IMPORTED_TARGET GLOBAL libnats)
endif()
if(NOT NATS_FOUND)
  message(STATUS "tolvane bridge: NATS C client (libnats-dev) not found, bridge commands left out")
  return()
endif()
# User keys as text, Ed25519 through OpenSSL: for the relay and its tests.
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
add_library(tolvane_bridge_nkey STATIC ${CMAKE_CURRENT_LIST_DIR}/nkey.cpp)
target_include_directories(tolvane_bridge_nkey PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tolvane_bridge_nkey PUBLIC OpenSSL::Crypto)
if(NOT TOLVANE_TOOL_TARGET)
  set(TOLVANE_TOOL_TARGET tolvane_tool)
endif()
target_sources(${TOLVANE_TOOL_TARGET} PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/cli.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bridge_out.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bridge_in.cpp
  ${CMAKE_CURRENT_LIST_DIR}/natsutil.cpp
  ${CMAKE_CURRENT_LIST_DIR}/puller.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sink.cpp
  ${CMAKE_CURRENT_LIST_DIR}/source.cpp
  ${CMAKE_CURRENT_LIST_DIR}/publisher.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spoolfiles.cpp
  ${CMAKE_CURRENT_LIST_DIR}/durable.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lease.cpp)
target_link_libraries(${TOLVANE_TOOL_TARGET} PRIVATE PkgConfig::NATS tolvane_bridge_wire tolvane_bridge_nkey)
target_compile_definitions(${TOLVANE_TOOL_TARGET} PRIVATE TOLVANE_HAVE_BRIDGE)
