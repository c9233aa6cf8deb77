# vorl_module(NAME SOURCES ... DEPS ...): one static library per module,
# included as <module/header.h> from the src folder.
function(vorl_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(vorl_${name} STATIC ${M_SOURCES})
  target_include_directories(vorl_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(vorl_${name} PUBLIC ${M_DEPS})
endfunction()

# vorl_unit_test(NAME [SERIAL] SOURCES ... DEPS ...): one GoogleTest executable.
function(vorl_unit_test name)
  cmake_parse_arguments(T "SERIAL" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # SERIAL: the test asserts answer times or waits for traffic to settle, so
  # nothing else may run beside it.
  set(serial)
  if(T_SERIAL)
    set(serial RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_PREFIX "${name}."
    PROPERTIES ${serial} ENVIRONMENT "VORL_BIN=$<$<TARGET_EXISTS:vorl>:$<TARGET_FILE:vorl>>"
               ENVIRONMENT_MODIFICATION "VORL_SOURCE_DIR=set:${PROJECT_SOURCE_DIR}")
endfunction()

# vorl_bench(NAME SOURCES ... DEPS ...): one Google Benchmark executable, run by `make bench`.
function(vorl_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_DEPS} benchmark::benchmark)
  set_property(GLOBAL APPEND PROPERTY VORL_BENCHES ${name})
endfunction()
