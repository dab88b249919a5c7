# The Windows build's tests (make test-windows). Programs run under Wine in
# a prefix that the fixture "wine_up" makes in a temporary folder, with a
# wineserver it starts; "wine_down" stops it and removes the prefix.
# Where this machine cannot run the target's programs (32-bit code refused
# by the kernel), only what needs no run is checked: the exports.
find_program(TOLVANE_OBJDUMP NAMES ${CMAKE_SYSTEM_PROCESSOR}-w64-mingw32-objdump objdump REQUIRED)
add_test(NAME win_exports
  COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${TOLVANE_OBJDUMP} -DDLL=$<TARGET_FILE:tolvane>
          -DHEADER=${PROJECT_SOURCE_DIR}/include/tolvane.h -P ${CMAKE_CURRENT_SOURCE_DIR}/windows/check_exports.cmake)
set_tests_properties(win_exports PROPERTIES LABELS unit)

# Can this machine run the target's programs? (64-bit Wine cannot start
# 32-bit ones without the 32-bit loader, and some kernels refuse those.)
set(wine_state ${CMAKE_CURRENT_BINARY_DIR}/wine.state)
set(wine ${CMAKE_CURRENT_SOURCE_DIR}/windows/wine.sh)
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(loader /usr/lib/wine/wine)
else()
  set(loader /usr/lib/wine/wine64)
endif()
execute_process(COMMAND ${loader} --version RESULT_VARIABLE wine_rc OUTPUT_QUIET ERROR_QUIET)
if(NOT wine_rc EQUAL 0)
  # Nothing else is built either: the tree is only its DLL.
  message(STATUS "Wine cannot run ${CMAKE_SYSTEM_PROCESSOR} programs here: only the exports are tested")
  return()
endif()

find_package(GTest REQUIRED)

# The engine with its test points, for the cross-process tests.
get_target_property(engine_sources tolvane_objs SOURCES)
list(TRANSFORM engine_sources PREPEND ${PROJECT_SOURCE_DIR}/)
add_library(tolvane_objs_hooked OBJECT ${engine_sources})
target_include_directories(tolvane_objs_hooked PUBLIC ${PROJECT_SOURCE_DIR}/include PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_compile_definitions(tolvane_objs_hooked PRIVATE TOLVANE_BUILDING TOLVANE_TEST_HOOKS)
target_link_libraries(tolvane_objs_hooked PUBLIC pthread)

add_executable(test_win_streams ${CMAKE_CURRENT_SOURCE_DIR}/windows/test_win_streams.cpp)
target_link_libraries(test_win_streams PRIVATE tolvane_objs_hooked GTest::gtest pthread)
target_include_directories(test_win_streams PRIVATE ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/windows)
target_compile_definitions(test_win_streams PRIVATE TOLVANE_TEST_HOOKS)

add_executable(test_win_platform ${CMAKE_CURRENT_SOURCE_DIR}/windows/test_win_platform.cpp)
target_link_libraries(test_win_platform PRIVATE tolvane_objs GTest::gtest_main pthread)
target_include_directories(test_win_platform PRIVATE ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/windows)

# C clients linked to tolvane.dll through its import library, as users link it.
foreach(t c_client layout_helpers)
  add_executable(win_${t} ${CMAKE_CURRENT_SOURCE_DIR}/abi/${t}.c)
  set_target_properties(win_${t} PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
  target_link_libraries(win_${t} PRIVATE tolvane)
endforeach()
add_executable(win_dll_names ${CMAKE_CURRENT_SOURCE_DIR}/windows/dll_names.c)
target_link_libraries(win_dll_names PRIVATE tolvane)
# Beside tolvane.dll, where Windows looks for it first.
set_target_properties(win_c_client win_layout_helpers win_dll_names PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})

add_test(NAME wine_up COMMAND sh ${wine} up ${wine_state})
add_test(NAME wine_down COMMAND sh ${wine} down ${wine_state})
set_tests_properties(wine_up PROPERTIES FIXTURES_SETUP wine TIMEOUT 300)
set_tests_properties(wine_down PROPERTIES FIXTURES_CLEANUP wine)
set(run sh ${wine} run ${wine_state})
add_test(NAME win_platform COMMAND ${run} $<TARGET_FILE:test_win_platform>)
add_test(NAME win_streams COMMAND ${run} $<TARGET_FILE:test_win_streams>)
add_test(NAME win_c_client COMMAND ${run} $<TARGET_FILE:win_c_client> c_client_stream)
add_test(NAME win_layout_helpers COMMAND ${run} $<TARGET_FILE:win_layout_helpers> layout_helpers_stream)
add_test(NAME win_dll_names COMMAND ${run} $<TARGET_FILE:win_dll_names>)
set(win_tests win_platform win_streams win_c_client win_layout_helpers win_dll_names)
# The Linux tool of the same tree reads what Windows wrote, and the other way round.
if(TOLVANE_LINUX_TOOL)
  set(win_tool "")
  if(TARGET tolvane_tool)
    set(win_tool $<TARGET_FILE:tolvane_tool>)
  endif()
  add_test(NAME win_two_systems COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/windows/two_systems.sh ${wine_state}
                                        $<TARGET_FILE:test_win_streams> ${TOLVANE_LINUX_TOOL} ${win_tool})
  list(APPEND win_tests win_two_systems)
endif()
set_tests_properties(${win_tests} PROPERTIES FIXTURES_REQUIRED wine LABELS concurrency TIMEOUT 600
  WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
