# The public header compiled as C99 by a C client linked to the shared library.
add_executable(c_client ${CMAKE_CURRENT_SOURCE_DIR}/abi/c_client.c)
set_target_properties(c_client PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
target_compile_options(c_client PRIVATE -Wall -Wextra -pedantic)
target_link_libraries(c_client PRIVATE tolvane)
add_test(NAME c_client COMMAND c_client ${CMAKE_CURRENT_BINARY_DIR}/c_client_stream)
set_tests_properties(c_client PROPERTIES LABELS unit)

# Install into a temporary prefix and build a consumer with find_package
# and with pkg-config, as users do. Not under sanitizers: the consumer is
# built without them.
if(NOT TOLVANE_SANITIZE)
  add_test(NAME install_and_consume
    COMMAND ${CMAKE_COMMAND} -DBINARY_DIR=${PROJECT_BINARY_DIR} -DSOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR}/consumer
            -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/install_test
            -DREADME=${PROJECT_SOURCE_DIR}/README.md -DFPC=${TOLVANE_FPC} -DPASCAL_UNIT_DIR=${TOLVANE_PASCAL_UNIT_DIR} -P ${CMAKE_CURRENT_SOURCE_DIR}/consumer/run.cmake)
  set_tests_properties(install_and_consume PROPERTIES LABELS "unit;nosan" RUN_SERIAL TRUE)
endif()

# The header's decoding helpers against the library on real rings, built
# as C99 and as C++ from one source.
add_executable(layout_helpers_c ${CMAKE_CURRENT_SOURCE_DIR}/abi/layout_helpers.c)
set_target_properties(layout_helpers_c PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
add_executable(layout_helpers_cxx ${CMAKE_CURRENT_SOURCE_DIR}/abi/layout_helpers.cpp)
foreach(t layout_helpers_c layout_helpers_cxx)
  target_compile_options(${t} PRIVATE -Wall -Wextra -pedantic)
  target_link_libraries(${t} PRIVATE tolvane)
  add_test(NAME ${t} COMMAND ${t} ${CMAKE_CURRENT_BINARY_DIR}/${t}_stream)
  set_tests_properties(${t} PROPERTIES LABELS unit)
endforeach()

# A client of the eighteen original functions on a 65,536-node stream.
add_executable(deep_reader ${CMAKE_CURRENT_SOURCE_DIR}/abi/deep_reader.c)
add_executable(deep_create ${CMAKE_CURRENT_SOURCE_DIR}/abi/deep_create.c)
foreach(t deep_reader deep_create)
  set_target_properties(${t} PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
  target_compile_options(${t} PRIVATE -Wall -Wextra -pedantic)
  target_link_libraries(${t} PRIVATE tolvane)
endforeach()
add_test(NAME deep_reader_eighteen_only
  COMMAND ${CMAKE_COMMAND} -DREADER=$<TARGET_FILE:deep_reader> -DCREATE=$<TARGET_FILE:deep_create>
          -DSTREAM=${CMAKE_CURRENT_BINARY_DIR}/deep_reader_stream -P ${CMAKE_CURRENT_SOURCE_DIR}/abi/eighteen_only.cmake)
set_tests_properties(deep_reader_eighteen_only PROPERTIES LABELS unit)
