#include "relay/receipts.h"

#include <sodium.h>

#include <array>

namespace vorl::relay {

Result<std::string> newSessionID() {
  if (::sodium_init() < 0) return fail("session id: cannot initialise the random source");
  std::array<unsigned char, 16> raw{};
  ::randombytes_buf(raw.data(), raw.size());
  std::string id(32, '0');
  ::sodium_bin2hex(id.data(), id.size() + 1, raw.data(), raw.size());
  return id;
}

}  // namespace vorl::relay
