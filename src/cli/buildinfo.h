#pragma once
// Values the build writes into the program (see cmake/write-buildinfo.cmake).

namespace vorl::cli {

inline constexpr const char* kVersion = "v0.1.9";
extern const char* const kBuildCommit;
extern const char* const kBuildDate;

}  // namespace vorl::cli
