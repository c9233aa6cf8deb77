/*
 * Parses and writes pool session addresses of the form prefix, host, "/32", checking the host
 * digits by hand.
 */
#include "protocol/pool_address.h"

#include "protocol/pool.h"

namespace vorl::protocol {

std::optional<int> poolAddress(std::string_view text) {
  constexpr std::string_view kHostLength = "/32";
  if (!text.starts_with(kPoolPrefix) || !text.ends_with(kHostLength)) return std::nullopt;
  text.remove_prefix(kPoolPrefix.size());
  text.remove_suffix(kHostLength.size());
  // At most three digits keeps host below 1000, so the sum cannot overflow. "07" is refused, so
  // each host has exactly one accepted text.
  if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  int host = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    host = host * 10 + (c - '0');
  }
  if (host < kPoolFirstHost || host > kPoolLastHost) return std::nullopt;
  return host;
}

std::string poolAddressText(int host) { return std::string(kPoolPrefix) + std::to_string(host) + "/32"; }

}  // namespace vorl::protocol
