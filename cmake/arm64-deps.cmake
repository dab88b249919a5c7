# Builds what a cross build (aarch64, Windows) needs beyond the C++ runtime into the
# prefix PREFIX, from sources that Debian installs on the host:
#   GoogleTest from /usr/src/googletest (compiled with the cross compiler);
#   fmt and CLI11 used header-only from their Debian headers (copied, so
#   that the host's /usr/include never reaches the cross compiler).
# Usage: cmake -DPREFIX=<dir> -DTOOLCHAIN=<file> [-DJOBS=n] -P cmake/arm64-deps.cmake
if(NOT PREFIX OR NOT TOOLCHAIN)
  message(FATAL_ERROR "PREFIX and TOOLCHAIN are required")
endif()
if(NOT JOBS)
  set(JOBS 4)
endif()

if(NOT EXISTS ${PREFIX}/lib/cmake/GTest/GTestConfig.cmake)
  set(src /usr/src/googletest)
  if(NOT EXISTS ${src}/CMakeLists.txt)
    message(FATAL_ERROR "GoogleTest sources not found in ${src} (Debian package googletest)")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${src} -B ${PREFIX}/gtest-build
                    -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN} -DCMAKE_BUILD_TYPE=Release
                    -DCMAKE_INSTALL_PREFIX=${PREFIX} -DBUILD_GMOCK=ON
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "configuring GoogleTest for the cross target failed")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${PREFIX}/gtest-build -j ${JOBS} --target install
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "building GoogleTest for the cross target failed")
  endif()
endif()

# Header-only libraries: the headers and a package file naming the target
# that the project links.
function(header_package dir pkg target defs)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} not found (Debian package of ${pkg})")
  endif()
  file(COPY /usr/include/${dir} DESTINATION ${PREFIX}/include)
  file(WRITE ${PREFIX}/lib/cmake/${pkg}/${pkg}Config.cmake
"if(NOT TARGET ${target})
  add_library(${target} INTERFACE IMPORTED)
  set_target_properties(${target} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES \"${PREFIX}/include\"
    INTERFACE_COMPILE_DEFINITIONS \"${defs}\")
endif()
")
endfunction()
header_package(fmt fmt fmt::fmt FMT_HEADER_ONLY=1)
header_package(CLI CLI11 CLI11::CLI11 "")
