# The function pages: one for every function of tolvane.h and every kx_
# function the library exports, each rendered by groff without a warning.
if(NOT TARGET tolvane_kx_man)
  return()
endif()
add_test(NAME man_pages COMMAND ${CMAKE_COMMAND} -DPAGES=${TOLVANE_KX_PAGES_DIR}
  -DHEADER=${PROJECT_SOURCE_DIR}/include/tolvane.h -DLIBRARY=$<TARGET_FILE:tolvane>
  -P ${CMAKE_CURRENT_SOURCE_DIR}/man/check.cmake)
set_tests_properties(man_pages PROPERTIES LABELS unit)
