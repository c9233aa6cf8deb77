#include "net/descriptors.h"

#include <algorithm>

#ifndef _WIN32
#include <sys/resource.h>
#endif

namespace vorl::net {

std::optional<std::uint64_t> raiseOpenFileLimit() {
#ifdef _WIN32
  return std::nullopt;
#else
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return std::nullopt;
  if (lim.rlim_cur != lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  if (lim.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::uint64_t>(lim.rlim_cur);
#endif
}

std::optional<std::size_t> connectionDescriptors() {
#ifdef _WIN32
  return std::nullopt;
#else
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return std::nullopt;
  const auto files = static_cast<std::size_t>(lim.rlim_cur);
  const std::size_t reserve = std::max<std::size_t>(32, files / 8);
  return files > reserve ? files - reserve : 1;
#endif
}

}  // namespace vorl::net
