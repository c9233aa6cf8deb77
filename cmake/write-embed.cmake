# Called by vorl_embed: OUT, HEADER, NAMESPACE and FILES (separated by "|").
string(REPLACE "|" ";" files "${FILES}")
# Every byte becomes a \xNN escape, so no escape can swallow a following
# character; 32 bytes to a line keeps the generated file readable.
string(REPEAT "[0-9a-f]" 64 line_hex)
set(table "")
set(arrays "")
set(n 0)
foreach(f ${files})
  get_filename_component(name ${f} NAME)
  file(READ ${f} hex HEX)
  string(REGEX REPLACE "(${line_hex})" "\\1\"\n    \"" hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" hex "${hex}")
  file(SIZE ${f} size)
  string(APPEND arrays "constexpr char kFile${n}[] =\n    \"${hex}\";\n")
  string(APPEND table "    {\"${name}\", std::string_view(kFile${n}, ${size})},\n")
  math(EXPR n "${n} + 1")
endforeach()
set(text "// Generated at build time from the files it names; do not edit.
#include \"${HEADER}\"

#include <array>
#include <utility>

namespace ${NAMESPACE} {
namespace {

${arrays}
constexpr std::array<std::pair<std::string_view, std::string_view>, ${n}> kFiles{{
${table}}};

}  // namespace

std::optional<std::string_view> embeddedFile(std::string_view name) {
  for (const auto& [fileName, bytes] : kFiles) {
    if (fileName == name) return bytes;
  }
  return std::nullopt;
}

}  // namespace ${NAMESPACE}
")
file(WRITE ${OUT} "${text}")
