#pragma once
// Reading a session address as the control plane hands it out: one host of
// the pool as a /32, written the one way the pool writes it. Relays install
// only such addresses as allowed IPs, and clients put only such an address
// on their interface.

#include <optional>
#include <string>
#include <string_view>

namespace vorl::protocol {

// The host (kPoolFirstHost..kPoolLastHost) of "10.66.0.N/32", N in decimal
// without leading zeros; nothing for any other text: spaces, lists, other
// prefix lengths, addresses outside the pool.
std::optional<int> poolAddress(std::string_view text);

// The address text of a host of the pool's network: "10.66.0.N/32".
std::string poolAddressText(int host);

}  // namespace vorl::protocol
