# The commit and the build date are written into the program on every build;
# the generated source only changes (and relinks) when one of them does.
add_custom_target(vorl_buildinfo_gen
  COMMAND ${CMAKE_COMMAND} -DSRC=${PROJECT_SOURCE_DIR} -DOUT=${CMAKE_BINARY_DIR}/buildinfo.cpp
          -P ${PROJECT_SOURCE_DIR}/cmake/write-buildinfo.cmake
  BYPRODUCTS ${CMAKE_BINARY_DIR}/buildinfo.cpp
  COMMENT "Recording commit and build date")
