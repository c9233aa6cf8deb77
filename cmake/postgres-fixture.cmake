# One throw-away PostgreSQL server for every test that needs one: a setup
# test starts it before them and a cleanup test removes it after them.
# Tests read its connection text from the file named by
# VORL_TEST_POSTGRES_DSN_FILE (VORL_TEST_POSTGRES_DSN, when set, wins).
# A server that cannot start fails the setup test, and with it every test
# that requires it; nothing is skipped.

# The socket lives in the server's folder, whose path must stay short.
string(MD5 _vorl_pg_hash "${CMAKE_BINARY_DIR}")
string(SUBSTRING "${_vorl_pg_hash}" 0 12 _vorl_pg_hash)
set(VORL_TEST_POSTGRES_DIR "/tmp/vorl-test-postgres-${_vorl_pg_hash}")
set(VORL_TEST_POSTGRES_DSN_FILE "${CMAKE_BINARY_DIR}/test-postgres.dsn")
set(VORL_TEST_POSTGRES_SCRIPT "${PROJECT_SOURCE_DIR}/scripts/test-postgres")

get_property(_vorl_pg_added GLOBAL PROPERTY VORL_POSTGRES_FIXTURE_ADDED)
if(NOT _vorl_pg_added)
set_property(GLOBAL PROPERTY VORL_POSTGRES_FIXTURE_ADDED TRUE)
add_test(NAME postgres_server_start
  COMMAND sh -c "rm -f \"$3\" && \"$1\" start \"$2\" > \"$3.new\" && mv \"$3.new\" \"$3\""
          sh "${VORL_TEST_POSTGRES_SCRIPT}" "${VORL_TEST_POSTGRES_DIR}" "${VORL_TEST_POSTGRES_DSN_FILE}")
set_tests_properties(postgres_server_start PROPERTIES FIXTURES_SETUP vorl_postgres TIMEOUT 120)

add_test(NAME postgres_server_stop
  COMMAND sh -c "rm -f \"$3\" && \"$1\" stop \"$2\""
          sh "${VORL_TEST_POSTGRES_SCRIPT}" "${VORL_TEST_POSTGRES_DIR}" "${VORL_TEST_POSTGRES_DSN_FILE}")
set_tests_properties(postgres_server_stop PROPERTIES FIXTURES_CLEANUP vorl_postgres TIMEOUT 120)
endif()

# vorl_postgres_test(NAME [SERIAL] SOURCES ... DEPS ...): a GoogleTest
# executable whose tests require the server; SERIAL as for vorl_unit_test.
function(vorl_postgres_test name)
  cmake_parse_arguments(T "SERIAL" "" "SOURCES;DEPS" ${ARGN})
  set(serial)
  if(T_SERIAL)
    set(serial RUN_SERIAL TRUE)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE VORL_TEST_POSTGRES_SCRIPT="${VORL_TEST_POSTGRES_SCRIPT}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_PREFIX "${name}."
    PROPERTIES ${serial}
      FIXTURES_REQUIRED vorl_postgres
      # One value per property: the discovery step splits lists apart.
      ENVIRONMENT "VORL_BIN=$<$<TARGET_EXISTS:vorl>:$<TARGET_FILE:vorl>>"
      ENVIRONMENT_MODIFICATION "VORL_TEST_POSTGRES_DSN_FILE=set:${VORL_TEST_POSTGRES_DSN_FILE}")
endfunction()
