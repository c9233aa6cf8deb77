#pragma once
// What the data path (net/pump.h) used so far in this process, for
// tests and metrics; this header keeps Boost.Asio out of their builds.

#include <cstdint>

namespace vorl::net {

struct PumpStats {
  std::uint64_t pipesCreated = 0;
  std::uint64_t copyFallbacks = 0;  // directions that moved bytes by copying
  std::uint64_t bytesSpliced = 0;   // written from a pipe, never in user space
  std::uint64_t bytesCopied = 0;    // written from a buffer
};
PumpStats pumpStats();

}  // namespace vorl::net
