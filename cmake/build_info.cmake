# Build facts for the version text, taken when the build is configured.
set(ORVEL_BUILD_NUMBER "0")
set(ORVEL_COMMIT "0000000")
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS ${PROJECT_SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-list --count HEAD
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE _count
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _rc1)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse HEAD
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE _head
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _rc2)
  if(_rc1 EQUAL 0 AND _rc2 EQUAL 0 AND _head MATCHES "^[0-9a-f]+$")
    set(ORVEL_BUILD_NUMBER "${_count}")
    string(SUBSTRING "${_head}" 0 7 ORVEL_COMMIT)
  endif()
endif()
set(ORVEL_VERSION "${PROJECT_VERSION}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/build_info.hpp.in
  ${CMAKE_BINARY_DIR}/generated/orvel_build_info.hpp @ONLY)
