# The engine once more with its test points compiled in (TOLVANE_TEST_HOOKS),
# for the white-box tests in tests/hooked/ that stop, kill or fail a process
# inside a window that is otherwise nanoseconds wide. The library itself
# never has them.
get_target_property(engine_sources tolvane_objs SOURCES)
list(TRANSFORM engine_sources PREPEND ${PROJECT_SOURCE_DIR}/)
add_library(tolvane_objs_hooked OBJECT ${engine_sources})
set_target_properties(tolvane_objs_hooked PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(tolvane_objs_hooked
  PUBLIC ${PROJECT_SOURCE_DIR}/include PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_compile_definitions(tolvane_objs_hooked PRIVATE TOLVANE_BUILDING TOLVANE_TEST_HOOKS)
target_link_libraries(tolvane_objs_hooked PUBLIC Threads::Threads)

file(GLOB hooked_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/hooked/test_*.cpp)
foreach(src ${hooked_tests})
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src})
  target_link_libraries(${name} PRIVATE tolvane_objs_hooked GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE TOLVANE_TEST_HOOKS)
  gtest_discover_tests(${name} PROPERTIES LABELS concurrency DISCOVERY_TIMEOUT 30)
endforeach()
