#pragma once
// The tunnel addresses relays and clients agree on: a relay's WireGuard
// interface holds host 1 of one /24, and each session gets one host of
// 2..254 in it as a /32.

#include <string_view>

namespace vorl::protocol {

// The first three octets; a session address is this, the host and "/32".
inline constexpr std::string_view kPoolPrefix = "10.66.0.";
inline constexpr int kPoolFirstHost = 2;
inline constexpr int kPoolLastHost = 254;

inline constexpr std::string_view kPoolNetwork = "10.66.0.0/24";          // what a relay masquerades
inline constexpr std::string_view kRelayTunnelAddress = "10.66.0.1/24";   // a relay interface's default
inline constexpr std::string_view kClientTunnelAddress = "10.66.0.2/32";  // a client's default: the first host

static_assert(kPoolNetwork.starts_with(kPoolPrefix) && kRelayTunnelAddress.starts_with(kPoolPrefix) &&
              kClientTunnelAddress.starts_with(kPoolPrefix));

}  // namespace vorl::protocol
