/*
 * Draws 16 bytes from getrandom, looping until all have arrived, then writes each byte as two
 * lowercase hex digits, high nibble first.
 */
#include "common/random.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstddef>

#include "common/text.h"

namespace vorl::random {

Result<std::string> newID() {
  std::array<unsigned char, 16> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      // The call was interrupted by a signal, so it is retried rather than treated as a failure.
      if (errno == EINTR) continue;
      return fail(Error::fromErrno(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  std::string id(32, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    id[2 * i] = text::kHexDigits[bytes[i] >> 4];
    id[2 * i + 1] = text::kHexDigits[bytes[i] & 0x0f];
  }
  return id;
}

}  // namespace vorl::random
