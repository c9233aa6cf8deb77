/*
 * Reads and raises the soft open-file limit through getrlimit and setrlimit and derives the
 * connections' share of it; on Windows each function gives nullopt.
 */
#include "net/descriptors.h"

#include <algorithm>

#ifndef _WIN32
#include <sys/resource.h>
#endif

namespace vorl::net {

std::optional<std::uint64_t> openFileLimit() {
#ifdef _WIN32
  return std::nullopt;
#else
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::uint64_t>(lim.rlim_cur);
#endif
}

std::optional<std::uint64_t> raiseOpenFileLimit() {
#ifndef _WIN32
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &lim);
  }
#endif
  return openFileLimit();
}

std::optional<std::size_t> connectionDescriptors() {
  auto limit = openFileLimit();
  if (!limit) return std::nullopt;
  const auto files = static_cast<std::size_t>(*limit);
  // E.g. a limit of 1024 reserves 128 and leaves 896; a limit of 40 reserves 32 and leaves 8; a
  // limit of 32 or less leaves 1.
  const std::size_t reserve = std::max<std::size_t>(32, files / 8);
  return files > reserve ? files - reserve : 1;
}

}  // namespace vorl::net
