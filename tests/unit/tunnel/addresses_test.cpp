// The addresses peer sync gives a session's peer: one /32 of the pool as
// the control plane writes it, not the relay's own, and routed to no other
// key on the interface nor held by another open session.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "protocol/pool_address.h"
#include "tunnel/books.h"

namespace vorl::tunnel {
namespace {

TEST(PoolAddress, OnlyOneHostOfThePoolInCanonicalForm) {
  const std::pair<const char*, std::optional<int>> cases[] = {
      {"10.66.0.2/32", 2},
      {"10.66.0.7/32", 7},
      {"10.66.0.100/32", 100},
      {"10.66.0.254/32", 254},
      {"10.66.0.1/32", std::nullopt},  // the relay's
      {"10.66.0.0/32", std::nullopt},
      {"10.66.0.255/32", std::nullopt},
      {"10.66.0.256/32", std::nullopt},
      {"10.66.0.1000/32", std::nullopt},
      {"10.66.0.07/32", std::nullopt},
      {"10.66.0.007/32", std::nullopt},
      {" 10.66.0.7/32", std::nullopt},
      {"10.66.0.7/32 ", std::nullopt},
      {"10.66.0.7", std::nullopt},
      {"10.66.0.7/32 x", std::nullopt},
      {"10.66.0.7/32,::/0", std::nullopt},
      {"10.66.0.9/32, ::/0, 192.168.0.0/16", std::nullopt},
      {"10.66.0.7/24", std::nullopt},
      {"10.66.0.7/032", std::nullopt},
      {"10.66.0.0/24", std::nullopt},
      {"0.0.0.0/0", std::nullopt},
      {"10.66.1.7/32", std::nullopt},
      {"010.66.0.7/32", std::nullopt},
      {"10.66.0.+7/32", std::nullopt},
      {"10.66.0./32", std::nullopt},
      {"::ffff:10.66.0.7/128", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, host] : cases) {
    EXPECT_EQ(protocol::poolAddress(text), host) << '"' << text << '"';
  }
  for (int h = 2; h <= 254; ++h) EXPECT_EQ(protocol::poolAddress(protocol::poolAddressText(h)), h);
}

TEST(OwnPoolHosts, HostOneAndTheInterfacesOwnInThePool) {
  const std::pair<const char*, std::set<int>> cases[] = {
      {"10.66.0.1/24", {1}},
      {"10.66.0.250/24", {1, 250}},
      {"10.66.0.250/24, fd00::1/64, 10.66.0.9/32", {1, 9, 250}},
      {"10.77.0.3/24", {1}},  // outside the pool's network
      {"not an address", {1}},
      {"", {1}},
  };
  for (const auto& [text, hosts] : cases) EXPECT_EQ(ownPoolHosts(text), hosts) << text;
}

// Keys `wg` takes: 32 bytes in Base64.
std::string key(char c) { return std::string(42, c) + "A="; }

TEST(AddressRefusal, TheRelaysOwnAndTakenAddressesAreRefused) {
  AddressRules rules;
  rules.ownHosts = {1, 250};
  rules.held["10.66.0.4/32"] = {key('B'), "session-b"};
  rules.leftovers = {key('L')};
  // The interface as `wg show IFACE dump` gives it.
  const PeerTable peers = wireguard::parsePeerRows(
      "priv\tpub\t51820\toff\n" + key('X') +
      "\t(none)\t(none)\t10.66.0.16/28,fd00::/64\t0\t1\t2\toff\n" +   // .16 to .31
      key('Y') + "\t(none)\t(none)\t(none)\t0\t0\t0\toff\n" +         // routes nothing
      key('L') + "\t(none)\t(none)\t10.66.0.40/32\t0\t0\t0\toff\n" +  // left by a closed session
      key('K') + "\t(none)\t(none)\t10.66.0.50/32\t0\t0\t0\toff\n");
  const std::string pool = "is not one address of 10.66.0.2/32 to 10.66.0.254/32";
  struct Case {
    std::string address;
    std::string key;
    std::string refusal;  // after the quoted address; empty: installable
  };
  const Case cases[] = {
      {"10.66.0.60/32", key('A'), ""},
      {"10.66.0.1/32", key('A'), "is the relay's own tunnel address"},
      {"10.66.0.250/32", key('A'), "is the relay's own tunnel address"},
      {"0.0.0.0/0", key('A'), pool},
      {"10.66.0.9/32, ::/0, 192.168.0.0/16", key('A'), pool},
      {"10.66.0.20/32", key('A'), "is routed to peer " + key('X')},
      {"10.66.0.31/32", key('A'), "is routed to peer " + key('X')},
      {"10.66.0.32/32", key('A'), ""},
      {"10.66.0.50/32", key('A'), "is routed to peer " + key('K')},
      {"10.66.0.50/32", key('K'), ""},  // its own peer: a reconnect
      {"10.66.0.40/32", key('A'), ""},  // handed on from a closed session
      {"10.66.0.4/32", key('A'), "is held by session session-b"},
      {"10.66.0.4/32", key('B'), ""},
  };
  for (const Case& c : cases) {
    protocol::Session s;
    s.id = "s";
    s.clientWireGuardPublicKey = c.key;
    s.clientAddress = c.address;
    const auto why = refusalOf(s, rules, peers);
    if (c.refusal.empty()) {
      EXPECT_EQ(why, std::nullopt) << c.address << " " << c.key;
    } else {
      EXPECT_EQ(why, "client address \"" + c.address + "\" " + c.refusal) << c.key;
    }
  }
  protocol::Session badKey;
  badKey.clientWireGuardPublicKey = "not-a-key";
  badKey.clientAddress = "10.66.0.60/32";
  EXPECT_EQ(refusalOf(badKey, rules, peers), "client WireGuard key \"not-a-key\" is not a WireGuard key");
}

}  // namespace
}  // namespace vorl::tunnel
