#pragma once
// Shared by the fuzz targets: a broken invariant aborts, so libFuzzer keeps
// the input and the replay test fails on it.

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace vorl::fuzz {

[[noreturn]] inline void broken(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
  if (!detail.empty()) {
    std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size() > 2000 ? 2000 : detail.size()), detail.data());
  }
  std::abort();
}

inline void require(bool ok, const char* what, std::string_view detail = {}) {
  if (!ok) broken(what, detail);
}

}  // namespace vorl::fuzz
