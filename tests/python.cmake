# The Python package's tests (python/tests), run by pytest against the
# library built here. A sanitizer-built library cannot be loaded into an
# uninstrumented python, hence the "nosan" label.
set(tolvane_py_dir ${PROJECT_SOURCE_DIR}/python)

add_executable(python_test_producer ${tolvane_py_dir}/tests/producer.cpp)
set_target_properties(python_test_producer PROPERTIES OUTPUT_NAME producer
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/python)
target_link_libraries(python_test_producer PRIVATE tolvane)

add_executable(python_layout_probe ${tolvane_py_dir}/tests/layout_probe.c)
set_target_properties(python_layout_probe PROPERTIES OUTPUT_NAME layout_probe
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/python)
target_link_libraries(python_layout_probe PRIVATE tolvane)

# Debian's python3 first: numpy and pytest come from its packages, and a
# python3 earlier on PATH (a private install) may lack them.
find_program(tolvane_path_python3 NAMES python3 NO_CACHE)
set(tolvane_python "")
foreach(exe /usr/bin/python3 ${tolvane_path_python3})
  if(EXISTS ${exe})
    execute_process(COMMAND ${exe} -c "import numpy, pytest" RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
    if(rc EQUAL 0)
      set(tolvane_python ${exe})
      break()
    endif()
  endif()
endforeach()

set(tolvane_py_env
  "TOLVANE_LIBRARY=$<TARGET_FILE:tolvane>"
  "TOLVANE_TEST_PRODUCER=$<TARGET_FILE:python_test_producer>"
  "TOLVANE_LAYOUT_PROBE=$<TARGET_FILE:python_layout_probe>"
  "PYTHONDONTWRITEBYTECODE=1")
if(TARGET tolvane_tool)
  list(APPEND tolvane_py_env "TOLVANE_TOOL=$<TARGET_FILE:tolvane_tool>")
endif()

if(tolvane_python)
  add_test(NAME python_binding
    COMMAND ${tolvane_python} -m pytest -q -p no:cacheprovider ${tolvane_py_dir}/tests)
  set_tests_properties(python_binding PROPERTIES
    LABELS "nosan"
    TIMEOUT 300
    ENVIRONMENT "${tolvane_py_env}")
  # The README's offline install recipes, pasted.
  add_test(NAME python_offline_install
    COMMAND ${CMAKE_COMMAND} -DPYTHON=${tolvane_python} -DSOURCE_DIR=${tolvane_py_dir}
            -DLIBRARY=$<TARGET_FILE:tolvane> -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/python_install
            -P ${CMAKE_CURRENT_SOURCE_DIR}/consumer/python_install.cmake)
  set_tests_properties(python_offline_install PROPERTIES LABELS "nosan" TIMEOUT 300)
else()
  add_test(NAME python_binding COMMAND ${CMAKE_COMMAND} -E echo
    "SKIPPED: no python3 with numpy and pytest (install python3-numpy python3-pytest)")
  set_tests_properties(python_binding PROPERTIES LABELS "nosan" SKIP_REGULAR_EXPRESSION "SKIPPED:")
endif()
