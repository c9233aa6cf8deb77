#pragma once
// Wall-clock time as the wire carries it: Unix seconds, signed 64-bit.

#include <chrono>
#include <cstdint>

namespace vorl {

inline std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace vorl
