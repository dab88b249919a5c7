# Tests of the command-line tool: a GoogleTest program that runs the built
# binary as separate processes against real streams.
if(TARGET tolvane_tool)
  add_executable(test_tool ${CMAKE_CURRENT_LIST_DIR}/tool/test_tool.cpp)
  target_link_libraries(test_tool PRIVATE tolvane GTest::gtest_main)
  target_compile_definitions(test_tool PRIVATE TOLVANE_TOOL="$<TARGET_FILE:tolvane_tool>")
  add_dependencies(test_tool tolvane_tool)
  gtest_discover_tests(test_tool DISCOVERY_TIMEOUT 30 PROPERTIES LABELS tool)
endif()

# The tools' shared record and name decoding (tools/lib), in process.
if(TARGET tolvane_toolkit)
  add_executable(test_records ${CMAKE_CURRENT_LIST_DIR}/tool/test_records.cpp)
  target_link_libraries(test_records PRIVATE tolvane_toolkit GTest::gtest_main)
  gtest_discover_tests(test_records DISCOVERY_TIMEOUT 30 PROPERTIES LABELS tool)
endif()
