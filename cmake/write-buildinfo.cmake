execute_process(COMMAND git -C ${SRC} rev-parse --short=12 HEAD
  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR commit STREQUAL "")
  set(commit "unknown")
endif()
# The date has day resolution so that rebuilding the same commit on one day is a no-op.
string(TIMESTAMP date "%Y-%m-%dT00:00:00Z" UTC)
set(text "// Generated at build time.\n#include \"cli/buildinfo.h\"\nnamespace vorl::cli {\nconst char* const kBuildCommit = \"${commit}\";\nconst char* const kBuildDate = \"${date}\";\n}\n")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT "${old}" STREQUAL "${text}")
  file(WRITE ${OUT} "${text}")
endif()
