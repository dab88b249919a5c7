# Tests of `tolvane serve` (tools/serve): HTTP behaviour with pytest, and
# the page in a real headless Chromium driven by puppeteer-core (pinned in
# tests/serve/package-lock.json; installed by run_browser.sh when missing).
if(NOT TARGET tolvane_serve OR TOLVANE_SANITIZE MATCHES "thread")
  return()
endif()

add_executable(serve_rmstream ${CMAKE_CURRENT_LIST_DIR}/serve/rmstream.c)
target_link_libraries(serve_rmstream PRIVATE tolvane)
set_target_properties(serve_rmstream PROPERTIES OUTPUT_NAME rmstream
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/serve)

add_executable(serve_labels ${CMAKE_CURRENT_LIST_DIR}/serve/labels.c)
target_link_libraries(serve_labels PRIVATE tolvane)
set_target_properties(serve_labels PROPERTIES OUTPUT_NAME labels
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/serve)

set(serve_env
  "TOLVANE_TOOL=$<TARGET_FILE:tolvane_tool>"
  "TOLVANE_RMSTREAM=$<TARGET_FILE:serve_rmstream>"
  "TOLVANE_LABELS=$<TARGET_FILE:serve_labels>"
  "TOLVANE_ARTEFACTS=${CMAKE_CURRENT_BINARY_DIR}/serve"
  "PYTHONDONTWRITEBYTECODE=1")

add_test(NAME serve_http
  COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider ${CMAKE_CURRENT_LIST_DIR}/serve/test_serve.py)
set_tests_properties(serve_http PROPERTIES LABELS "serve" TIMEOUT 600 ENVIRONMENT "${serve_env}")

add_test(NAME serve_browser COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/serve/run_browser.sh)
set_tests_properties(serve_browser PROPERTIES LABELS "serve" TIMEOUT 1500 ENVIRONMENT "${serve_env}")
