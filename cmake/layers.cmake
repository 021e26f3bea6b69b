# The layer order of the components is stated once, in cmake/layers.txt:
# src/CMakeLists.txt adds the components in that order, and the CTest test
# "layers" fails on an #include into a higher layer, naming the file and line.

set(ORVEL_LAYERS_FILE ${PROJECT_SOURCE_DIR}/cmake/layers.txt)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ORVEL_LAYERS_FILE})

# The components of the list, lowest first, in ORVEL_COMPONENTS.
file(STRINGS ${ORVEL_LAYERS_FILE} orvel_layer_lines)
set(ORVEL_COMPONENTS)
foreach(line IN LISTS orvel_layer_lines)
  string(REGEX REPLACE "#.*" "" line "${line}")
  separate_arguments(names UNIX_COMMAND "${line}")
  list(APPEND ORVEL_COMPONENTS ${names})
endforeach()

if(ORVEL_TESTS)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_test(NAME layers
           COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/check_layers.py
                   ${PROJECT_SOURCE_DIR} ${ORVEL_LAYERS_FILE})
  add_test(NAME layers_check_self_test
           COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/check_layers.py --self-test)
endif()
