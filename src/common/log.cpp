/*
 * Writes each message with a line feed to standard error while holding one process-wide mutex,
 * retrying partial writes.
 */
#include "common/log.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace vorl::log {

void line(std::string_view message) {
  static std::mutex mu;
  std::string buf;
  buf.reserve(message.size() + 1);
  buf.append(message);
  buf.push_back('\n');
  std::lock_guard lock(mu);
  const char* p = buf.data();
  size_t left = buf.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    // Interrupted writes are retried; any other error drops the rest of the line.
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace vorl::log
