# vorl_embed(OUTPUT file.cpp HEADER include/path.h NAMESPACE ns FILES a b ...):
# writes a source file holding the bytes of each file, found by its base name
# through `std::optional<std::string_view> embeddedFile(std::string_view)`
# declared in HEADER. The source is rewritten whenever one of the files changes.
set(VORL_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/write-embed.cmake)

function(vorl_embed)
  cmake_parse_arguments(E "" "OUTPUT;HEADER;NAMESPACE" "FILES" ${ARGN})
  set(files)
  foreach(f ${E_FILES})
    get_filename_component(abs ${f} ABSOLUTE)
    list(APPEND files ${abs})
  endforeach()
  string(REPLACE ";" "|" joined "${files}")
  add_custom_command(
    OUTPUT ${E_OUTPUT}
    COMMAND ${CMAKE_COMMAND} "-DOUT=${E_OUTPUT}" "-DHEADER=${E_HEADER}" "-DNAMESPACE=${E_NAMESPACE}"
            "-DFILES=${joined}" -P ${VORL_EMBED_SCRIPT}
    DEPENDS ${files} ${VORL_EMBED_SCRIPT}
    COMMENT "Compiling in the files behind ${E_HEADER}"
    VERBATIM)
endfunction()
