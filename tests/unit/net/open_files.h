#pragma once
// The process's descriptors, for tests that fill the descriptor table.

#include <dirent.h>

#include <algorithm>
#include <cstdlib>

namespace vorl::net {

inline int highestOpenFd() {
  int high = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d)) high = std::max(high, std::atoi(e->d_name));
  ::closedir(d);
  return high;
}

}  // namespace vorl::net
