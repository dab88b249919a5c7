# The Pascal unit (pascal/): compiled with Free Pascal in objfpc, delphi
# and default modes; its layout checked against tolvane.h while compiling; Pascal and C
# processes exchanging blocks and the parameter block both ways; the
# examples run as a pair. Left out under sanitizers (Pascal programs cannot
# load an instrumented library) and in cross builds (fpc targets the host).
if(TOLVANE_SANITIZE OR CMAKE_CROSSCOMPILING)
  return()
endif()

set(pas_src ${PROJECT_SOURCE_DIR}/pascal)
set(pas_bin ${CMAKE_CURRENT_BINARY_DIR}/pascal)
find_program(TOLVANE_FPC fpc)
if(NOT TOLVANE_FPC)
  add_test(NAME pascal COMMAND ${CMAKE_COMMAND} -E echo "SKIPPED: Free Pascal (fpc) not installed")
  set_tests_properties(pascal PROPERTIES LABELS "unit;pascal" SKIP_REGULAR_EXPRESSION "SKIPPED:")
  return()
endif()

# Every size and offset as the C compiler sees them, for the Pascal checks.
add_executable(pascal_layout_gen ${pas_src}/tests/layout_gen.c)
target_include_directories(pascal_layout_gen PRIVATE ${PROJECT_SOURCE_DIR}/include)
add_custom_command(OUTPUT ${pas_bin}/gen/c_layout.inc
  COMMAND ${CMAKE_COMMAND} -E make_directory ${pas_bin}/gen
  COMMAND pascal_layout_gen > ${pas_bin}/gen/c_layout.inc
  DEPENDS pascal_layout_gen)

add_executable(pascal_exchange_c ${pas_src}/tests/exchange.c)
set_target_properties(pascal_exchange_c PROPERTIES OUTPUT_NAME exchange_c RUNTIME_OUTPUT_DIRECTORY ${pas_bin})
set_target_properties(pascal_exchange_c PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
target_compile_options(pascal_exchange_c PRIVATE -pedantic)
target_link_libraries(pascal_exchange_c PRIVATE tolvane)

# fpc_program(<mode> <source>): <pas_bin>/<mode>/<name>, warnings as errors.
set(pas_outputs)
function(fpc_program mode source)
  get_filename_component(name ${source} NAME_WE)
  set(out ${pas_bin}/${mode})
  add_custom_command(OUTPUT ${out}/${name}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out}
    COMMAND sh -c "'${TOLVANE_FPC}' -M${mode} -O2 -vw -Sew -Fu'${pas_src}' -Fi'${pas_bin}/gen' -FU'${out}' -FE'${out}' \
-Fl'$<TARGET_FILE_DIR:tolvane>' -k-rpath='$<TARGET_FILE_DIR:tolvane>' '${source}' > '${out}/${name}.log' 2>&1 \
|| { cat '${out}/${name}.log'; exit 1; }"
    DEPENDS ${source} ${pas_src}/tolvane.pas ${pas_bin}/gen/c_layout.inc tolvane
    VERBATIM)
  set(pas_outputs ${pas_outputs} ${out}/${name} PARENT_SCOPE)
endfunction()
# The layout check also in Free Pascal's default mode ("fpc"): the mode in
# which the unit is compiled when the command line names none.
foreach(mode objfpc delphi fpc)
  fpc_program(${mode} ${pas_src}/tests/layout_check.pas)
endforeach()
foreach(mode objfpc delphi)
  fpc_program(${mode} ${pas_src}/tests/exchange.pas)
endforeach()
fpc_program(delphi ${pas_src}/examples/sine_producer.pas)
fpc_program(delphi ${pas_src}/examples/mean_consumer.pas)
add_custom_target(pascal_programs ALL DEPENDS ${pas_outputs})

set(pair ${pas_src}/tests/run_pair.sh)
foreach(mode objfpc delphi fpc)
  file(MAKE_DIRECTORY ${pas_bin}/run/layout_${mode})
  add_test(NAME pascal_layout_${mode} COMMAND ${pas_bin}/${mode}/layout_check ${pas_bin}/run/layout_${mode}/s)
  set_tests_properties(pascal_layout_${mode} PROPERTIES LABELS "unit;pascal" TIMEOUT 300)
endforeach()
foreach(mode objfpc delphi)
  # Full stream paths: the names of a stream's shared objects derive from them.
  set(s ${pas_bin}/run/to_c_${mode}/s)
  add_test(NAME pascal_to_c_${mode} COMMAND bash ${pair} ${pas_bin}/run/to_c_${mode}
    "$<TARGET_FILE:pascal_exchange_c> consume ${s} 3000" "${pas_bin}/${mode}/exchange produce ${s} 3000")
  set(s ${pas_bin}/run/to_pas_${mode}/s)
  add_test(NAME c_to_pascal_${mode} COMMAND bash ${pair} ${pas_bin}/run/to_pas_${mode}
    "${pas_bin}/${mode}/exchange consume ${s} 3000" "$<TARGET_FILE:pascal_exchange_c> produce ${s} 3000")
  set_tests_properties(pascal_to_c_${mode} c_to_pascal_${mode} PROPERTIES LABELS "unit;pascal" TIMEOUT 300)
endforeach()

# The examples: four channels around 100, 200, 300, 400 over whole periods.
set(s ${pas_bin}/run/example/sine)
add_test(NAME pascal_example COMMAND bash ${pair} ${pas_bin}/run/example
  "${pas_bin}/delphi/mean_consumer ${s}" "${pas_bin}/delphi/sine_producer ${s} 50"
  "^read 50 blocks$" "channel 1 \\(sine1\\): mean 100\\.00 over 4250 samples" "channel 2 \\(sine2\\): mean 200\\.00"
  "channel 3 \\(sine3\\): mean 300\\.00" "channel 4 \\(sine4\\): mean 400\\.00")
add_test(NAME pascal_example_cleanup COMMAND pascal_exchange_c remove ${s})
set_tests_properties(pascal_example PROPERTIES LABELS "unit;pascal" TIMEOUT 300 FIXTURES_REQUIRED pascal_example)
set_tests_properties(pascal_example_cleanup PROPERTIES LABELS "unit;pascal" FIXTURES_CLEANUP pascal_example)
