// Which client addresses a session's peer may be given.

#include <array>
#include <cstdint>

#include <fmt/core.h>

#include "common/log.h"
#include "common/text.h"
#include "protocol/pool.h"
#include "protocol/pool_address.h"
#include "tunnel/books.h"
#include "wireguard/config.h"

namespace vorl::tunnel {

namespace {

// The IPv4 prefixes of a comma list; what is not one is passed over.
std::vector<wireguard::Prefix> ipv4Prefixes(std::string_view list) {
  // Each comma piece is parsed on its own, so one bad piece drops only itself; IPv6 prefixes are
  // left out.
  std::vector<wireguard::Prefix> out;
  for (const auto& piece : text::splitCommas(list)) {
    auto parsed = wireguard::parsePrefixes(piece);
    if (!parsed) continue;
    for (const auto& p : *parsed) {
      if (p.v4) out.push_back(p);
    }
  }
  return out;
}

std::uint32_t ipv4Value(const wireguard::Prefix& p) {
  return std::uint32_t{p.addr[0]} << 24 | std::uint32_t{p.addr[1]} << 16 | std::uint32_t{p.addr[2]} << 8 |
         std::uint32_t{p.addr[3]};
}

// The pool's network as a value, host 0.
std::uint32_t poolNetwork() {
  // Computed on the first call only; it is 0 if kPoolNetwork holds no IPv4 prefix.
  static const std::uint32_t network = [] {
    auto p = ipv4Prefixes(protocol::kPoolNetwork);
    return p.empty() ? 0 : ipv4Value(p.front());
  }();
  return network;
}

bool covers(const wireguard::Prefix& p, std::uint32_t address) {
  // A /0 prefix is handled apart because shifting a 32-bit value by 32 is undefined; /24 gives
  // 0xFFFFFF00.
  const std::uint32_t mask = p.bits == 0 ? 0 : ~std::uint32_t{0} << (32 - p.bits);
  return (ipv4Value(p) & mask) == (address & mask);
}

}  // namespace

std::set<int> ownPoolHosts(std::string_view tunnelAddress) {
  // Host 1 is always the relay's, whatever the interface lists.
  std::set<int> hosts{1};
  for (const auto& p : ipv4Prefixes(tunnelAddress)) {
    const std::uint32_t address = ipv4Value(p);
    // Only an address whose top 24 bits equal the pool network counts, and its low byte is the
    // host.
    if ((address & ~std::uint32_t{0xff}) == poolNetwork()) hosts.insert(static_cast<int>(address & 0xff));
  }
  return hosts;
}

std::optional<std::string> refusalOf(const protocol::Session& s, const AddressRules& rules, const PeerTable& peers) {
  const std::string& key = s.clientWireGuardPublicKey;
  if (!wireguard::validKey(key)) return fmt::format("client WireGuard key {} is not a WireGuard key", text::quote(key));
  const std::string quoted = text::quote(s.clientAddress);
  // This is checked before the pool parse, so an own address gets its own message.
  for (int own : rules.ownHosts) {
    if (s.clientAddress == protocol::poolAddressText(own)) {
      return fmt::format("client address {} is the relay's own tunnel address", quoted);
    }
  }
  const auto host = protocol::poolAddress(s.clientAddress);
  if (!host) {
    return fmt::format("client address {} is not one address of {} to {}", quoted,
                       protocol::poolAddressText(protocol::kPoolFirstHost),
                       protocol::poolAddressText(protocol::kPoolLastHost));
  }
  // An address held under the same key passes: the same client may take it again.
  if (auto held = rules.held.find(s.clientAddress); held != rules.held.end() && held->second.first != key) {
    return fmt::format("client address {} is held by session {}", quoted, held->second.second);
  }
  const std::uint32_t address = poolNetwork() | static_cast<std::uint32_t>(*host);
  for (const auto& [peerKey, peer] : peers) {
    // A leftover peer's address may be given again, because `wg set` moves it to the new peer.
    if (peerKey == key || rules.leftovers.count(peerKey)) continue;
    for (const auto& p : ipv4Prefixes(peer.allowedIPs)) {
      if (covers(p, address)) return fmt::format("client address {} is routed to peer {}", quoted, peerKey);
    }
  }
  return std::nullopt;
}

bool installable(const protocol::Session& s, const AddressRules& rules, const PeerTable& peers, const Report& dryRun) {
  const auto why = refusalOf(s, rules, peers);
  if (!why) return true;
  const std::string line = fmt::format("session {} skipped: {}", s.id, *why);
  log::printf("{}", line);
  say(dryRun, line);
  return false;
}

}  // namespace vorl::tunnel
