# The recorder's tests: real `tolvane record` / `replay` processes, files
# read back with h5py. Python loads the library to remove the test streams,
# hence "nosan" (a sanitizer-built library cannot load into python).
if(TARGET tolvane_recorder)
  add_executable(test_recorder ${CMAKE_CURRENT_LIST_DIR}/record/test_recorder.cpp)
  target_link_libraries(test_recorder PRIVATE tolvane_recorder GTest::gtest_main)
  target_include_directories(test_recorder PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  # The tests look into files through HDF5 itself (where a chunk lies, for one).
  find_package(HDF5 COMPONENTS C QUIET)
  target_include_directories(test_recorder PRIVATE ${HDF5_INCLUDE_DIRS})
  target_link_libraries(test_recorder PRIVATE ${HDF5_C_LIBRARIES})
  gtest_discover_tests(test_recorder DISCOVERY_TIMEOUT 30 PROPERTIES LABELS "tool;concurrency")

  find_program(tolvane_record_python NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH NO_CACHE)
  if(NOT tolvane_record_python)
    find_program(tolvane_record_python NAMES python3 NO_CACHE)
  endif()
  execute_process(COMMAND ${tolvane_record_python} -c "import h5py, numpy, pytest"
    RESULT_VARIABLE tolvane_record_rc OUTPUT_QUIET ERROR_QUIET)
  if(tolvane_record_rc EQUAL 0)
    add_test(NAME record_replay
      COMMAND ${tolvane_record_python} -m pytest -q -p no:cacheprovider ${CMAKE_CURRENT_LIST_DIR}/record)
    set_tests_properties(record_replay PROPERTIES LABELS "tool;nosan" TIMEOUT 600
      ENVIRONMENT "TOLVANE_TOOL=$<TARGET_FILE:tolvane_tool>;TOLVANE_LIBRARY=$<TARGET_FILE:tolvane>;PYTHONDONTWRITEBYTECODE=1")
  else()
    add_test(NAME record_replay COMMAND ${CMAKE_COMMAND} -E echo
      "SKIPPED: no python3 with h5py, numpy and pytest (install python3-h5py python3-pytest)")
    set_tests_properties(record_replay PROPERTIES LABELS "nosan" SKIP_REGULAR_EXPRESSION "SKIPPED:")
  endif()
endif()
