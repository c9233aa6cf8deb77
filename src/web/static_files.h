#pragma once
// The bytes of the files under static/, written into a generated source at build time.

#include <optional>
#include <string_view>

namespace vorl::web {

// The file's bytes by base name ("index.html"), or nothing.
std::optional<std::string_view> embeddedFile(std::string_view name);

}  // namespace vorl::web
