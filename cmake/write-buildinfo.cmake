execute_process(COMMAND git -C ${SRC} rev-parse --short=12 HEAD
  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR commit STREQUAL "")
  set(commit "unknown")
endif()
# Rewritten (and relinked) only when the commit changes, so the date is that of
# the first build of this commit and a rebuild of the same commit is a no-op.
if(EXISTS ${OUT})
  file(READ ${OUT} old)
  string(FIND "${old}" "kBuildCommit = \"${commit}\"" found)
  if(NOT found EQUAL -1)
    return()
  endif()
endif()
string(TIMESTAMP date "%Y-%m-%dT%H:%M:%SZ" UTC)
file(WRITE ${OUT} "// Generated at build time.\n#include \"cli/buildinfo.h\"\nnamespace vorl::cli {\nconst char* const kBuildCommit = \"${commit}\";\nconst char* const kBuildDate = \"${date}\";\n}\n")
