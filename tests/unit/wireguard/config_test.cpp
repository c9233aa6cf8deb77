/*
 * Checks RenderInterfaceConfig and the parsing helpers it relies on. Rendering writes an
 * [Interface] section, then one [Peer] block per peer in order, with a line only for fields that
 * are set. Key text is kept as given, but blank keys are refused, and so is any value holding a
 * line break. parsePrefix and parsePrefixes turn comma lists into canonical prefixes, or give an
 * error naming the bad piece. validKey accepts only the padded Base64 form of 32 bytes, and
 * text::splitCommas trims pieces and drops empty ones.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text.h"
#include "wireguard/config.h"

namespace vorl::wireguard {
namespace {

// A parse failure is recorded as a failed expectation, but a default Prefix is returned so the
// comparison that follows fails visibly instead of crashing.
Prefix prefix(std::string_view text) {
  auto p = parsePrefix(text);
  EXPECT_TRUE(p) << text;
  return p ? *p : Prefix{};
}

// Same as prefix, for comma lists; a failure yields an empty vector.
std::vector<Prefix> prefixes(std::string_view text) {
  auto p = parsePrefixes(text);
  EXPECT_TRUE(p) << text;
  return p ? *p : std::vector<Prefix>{};
}

TEST(Render, ClientExampleByteForByte) {
  InterfaceConfig cfg;
  cfg.privateKey = "cPrivKey=";
  cfg.addresses = prefixes("10.66.0.2/32");
  cfg.dns = text::splitCommas("1.1.1.1, 2606:4700:4700::1111");
  Peer relay;
  relay.publicKey = "rPubKey=";
  relay.allowedIPs = prefixes("0.0.0.0/0, ::/0");
  relay.endpoint = "203.0.113.7:51820";
  cfg.peers.push_back(relay);
  auto text = RenderInterfaceConfig(cfg);
  ASSERT_TRUE(text);
  // Lines come in a fixed order, and the DNS servers are joined with ", ".
  EXPECT_EQ(*text,
            "[Interface]\n"
            "PrivateKey = cPrivKey=\n"
            "Address = 10.66.0.2/32\n"
            "DNS = 1.1.1.1, 2606:4700:4700::1111\n"
            "\n"
            "[Peer]\n"
            "PublicKey = rPubKey=\n"
            "AllowedIPs = 0.0.0.0/0, ::/0\n"
            "Endpoint = 203.0.113.7:51820\n");
}

TEST(Render, RelayExampleByteForByte) {
  InterfaceConfig cfg;
  cfg.privateKey = "relayKey=";
  cfg.addresses = prefixes("10.66.0.1/24");
  cfg.listenPort = 51820;
  auto text = RenderInterfaceConfig(cfg);
  ASSERT_TRUE(text);
  // With no peers no blank line follows the interface block, and a set listenPort adds its line
  // after Address.
  EXPECT_EQ(*text, "[Interface]\nPrivateKey = relayKey=\nAddress = 10.66.0.1/24\nListenPort = 51820\n");
}

// Port 0 and -1 both leave out the ListenPort line. Keys are written untrimmed, so " k\t" and " p2
// " keep their spaces and tab. Each peer block is preceded by one empty line.
TEST(Render, Shapes) {
  Peer bare;
  bare.publicKey = "p1";
  Peer second;
  second.publicKey = " p2 ";
  second.allowedIPs = prefixes("10.66.0.7/32");
  struct Case {
    const char* name;
    InterfaceConfig cfg;
    const char* want;
  };
  // Sets only key, port and peers, leaving addresses and DNS empty so their lines are absent.
  auto with = [](std::string key, int port, std::vector<Peer> peers) {
    InterfaceConfig c;
    c.privateKey = std::move(key);
    c.listenPort = port;
    c.peers = std::move(peers);
    return c;
  };
  const Case cases[] = {
      {"minimal", with("k", 0, {}), "[Interface]\nPrivateKey = k\n"},
      {"negative port", with("k", -1, {}), "[Interface]\nPrivateKey = k\n"},
      {"key kept untrimmed", with(" k\t", 0, {}), "[Interface]\nPrivateKey =  k\t\n"},
      {"bare peer", with("k", 0, {bare}), "[Interface]\nPrivateKey = k\n\n[Peer]\nPublicKey = p1\n"},
      {"two peers in order", with("k", 0, {bare, second}),
       "[Interface]\nPrivateKey = k\n\n[Peer]\nPublicKey = p1\n\n[Peer]\nPublicKey =  p2 \nAllowedIPs = "
       "10.66.0.7/32\n"},
  };
  for (const auto& c : cases) {
    auto text = RenderInterfaceConfig(c.cfg);
    ASSERT_TRUE(text) << c.name;
    EXPECT_EQ(*text, c.want) << c.name;
  }
}

// Blankness is judged after trimming whitespace: "  \n" and " \t" are refused, while " k\t" in
// Shapes renders as given. The blank peer is the second one, so every peer is checked and not only
// the first.
TEST(Render, Errors) {
  Peer good;
  good.publicKey = "p1";
  Peer blank;
  blank.publicKey = " \t";
  InterfaceConfig noKey;
  noKey.privateKey = "  \n";
  InterfaceConfig secondPeerBlank;
  secondPeerBlank.privateKey = "k";
  secondPeerBlank.peers = {good, blank};
  auto a = RenderInterfaceConfig(noKey);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "private key is required");
  auto b = RenderInterfaceConfig(secondPeerBlank);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "peer public key is required");
}

// Values from the control plane or a config file must not add lines of their
// own: wg-quick runs PostUp lines as commands.
TEST(Render, LineBreaksInValuesAreRefused) {
  // A config with DNS and a peer with an endpoint that renders without error, so each spoiled copy
  // fails only because of the one field changed.
  auto base = [] {
    InterfaceConfig c;
    c.privateKey = "k";
    c.dns = {"1.1.1.1"};
    c.peers.push_back(Peer{"p1", {}, "203.0.113.7:51820"});
    return c;
  };
  ASSERT_TRUE(RenderInterfaceConfig(base()));
  struct Case {
    const char* name;
    void (*spoil)(InterfaceConfig&);
    const char* want;
  };
  const Case cases[] = {
      {"endpoint", [](InterfaceConfig& c) { c.peers[0].endpoint = "203.0.113.7:51820\nPostUp = touch /tmp/x"; },
       "peer endpoint holds a line break"},
      {"endpoint CR", [](InterfaceConfig& c) { c.peers[0].endpoint = "203.0.113.7:51820\rPostUp = id"; },
       "peer endpoint holds a line break"},
      {"peer key", [](InterfaceConfig& c) { c.peers[0].publicKey = "p1\n[Interface]\nPostUp = id"; },
       "peer public key holds a line break"},
      {"dns", [](InterfaceConfig& c) { c.dns = {"1.1.1.1\nPostUp = id"}; }, "DNS server holds a line break"},
      {"private key", [](InterfaceConfig& c) { c.privateKey = "secret\nPostUp = id"; },
       "private key holds a line break"},
  };
  for (const auto& c : cases) {
    InterfaceConfig cfg = base();
    c.spoil(cfg);
    auto text = RenderInterfaceConfig(cfg);
    ASSERT_FALSE(text) << c.name;
    EXPECT_TRUE(text.error().message().starts_with(c.want)) << c.name << ": " << text.error().message();
    // No error message may repeat the private key value; only the private-key case holds "secret",
    // and its message must not contain it.
    EXPECT_EQ(text.error().message().find("secret"), std::string::npos) << c.name;
  }
}

TEST(ParseCSV, SplitsTrimsAndDropsEmptyPieces) {
  // Pieces are trimmed, and empty or all-space pieces between commas are dropped; empty or
  // comma-only input gives no pieces.
  EXPECT_EQ(text::splitCommas("  1.1.1.1,,  , 8.8.8.8  "), (std::vector<std::string>{"1.1.1.1", "8.8.8.8"}));
  EXPECT_TRUE(text::splitCommas("").empty());
  EXPECT_TRUE(text::splitCommas(" , ,").empty());
  EXPECT_EQ(text::splitCommas("a"), (std::vector<std::string>{"a"}));
}

// A valid key is 43 Base64 characters and one '=', encoding 32 bytes. After 42 'A's, the 43rd
// character carries 4 data bits and 2 spare bits. 'w' has its low two bits at 00 and passes, while
// 'B' sets a spare bit past the 32nd byte and fails.
TEST(Keys, OnlyWhatTheToolTakes) {
  const std::string a42(42, 'A');
  EXPECT_TRUE(validKey("yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk="));
  EXPECT_TRUE(validKey(a42 + "w="));
  const std::string bad[] = {
      "",
      "clientA=",
      a42 + "B=",   // bits beyond the 32nd byte
      a42 + "AA",   // no padding
      a42 + "A==",  // 45 characters
      a42.substr(1) + "A=",
      a42 + "-=",  // URL-safe alphabet
      "-" + a42.substr(1) + "A=",
      a42.substr(1) + " A=",
  };
  for (const auto& key : bad) EXPECT_FALSE(validKey(key)) << key;
}

TEST(Prefixes, CanonicalForms) {
  // IPv6 text is lowercased and leading zeros are stripped. The longest run of two or more zero
  // groups becomes '::', the leftmost one on a tie, so 2001:db8:0:0:1:0:0:1 compresses its first
  // run. A lone zero group is kept. IPv4 host bits are kept, not masked, and IPv4-mapped addresses
  // stay dotted.
  const std::pair<const char*, const char*> cases[] = {
      {"10.66.0.2/24", "10.66.0.2/24"},  // host bits kept
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"255.255.255.255/32", "255.255.255.255/32"},
      {"FD00::0001/128", "fd00::1/128"},
      {"::/0", "::/0"},
      {"2001:db8:0:0:1:0:0:1/64", "2001:db8::1:0:0:1/64"},     // leftmost of equal runs
      {"2001:0:0:1:0:0:0:1/64", "2001:0:0:1::1/64"},           // the longest run
      {"2001:db8:0:1:1:1:1:1/48", "2001:db8:0:1:1:1:1:1/48"},  // a single zero group stays
      {"::ffff:10.0.0.1/128", "::ffff:10.0.0.1/128"},          // IPv4-mapped stays dotted
      {"::FFFF:0a00:0001/96", "::ffff:10.0.0.1/96"},
      {"1:2:3:4:5:6:7:0/128", "1:2:3:4:5:6:7:0/128"},
      {"0:0:0:0:0:0:0:1/128", "::1/128"},
      {"1::/16", "1::/16"},
  };
  for (const auto& [in, want] : cases) {
    auto p = parsePrefixes(in);
    ASSERT_TRUE(p) << in << ": " << p.error().message();
    ASSERT_EQ(p->size(), 1u) << in;
    EXPECT_EQ(toString(p->front()), want) << in;
  }
  // Spaces around pieces and the empty piece between the commas are skipped, leaving two prefixes.
  auto many = parsePrefixes(" 10.66.0.2/32 ,, fd00::2/128 ");
  ASSERT_TRUE(many);
  ASSERT_EQ(many->size(), 2u);
  EXPECT_EQ(many->at(1), prefix("fd00::2/128"));
  auto none = parsePrefixes("");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(Prefixes, EveryErrorNamesThePiece) {
  // Bits must be plain decimal with no sign and no leading zero, at most 32 for IPv4 and 128 for
  // IPv6. IPv4 needs four parts without leading zeros, and zone suffixes are refused.
  const std::pair<const char*, const char*> cases[] = {
      {"10.66.0.2", "parse prefix \"10.66.0.2\": no '/'"},
      {"10.66.0.2/33", "parse prefix \"10.66.0.2/33\": bad bits after slash: \"33\""},
      {"fd00::1/129", "parse prefix \"fd00::1/129\": bad bits after slash: \"129\""},
      {"10.0.0.1/024", "parse prefix \"10.0.0.1/024\": bad bits after slash: \"024\""},
      {"10.0.0.1/+8", "parse prefix \"10.0.0.1/+8\": bad bits after slash: \"+8\""},
      {"10.0.0.1/", "parse prefix \"10.0.0.1/\": bad bits after slash: \"\""},
      {"10.0.0.01/32", "parse prefix \"10.0.0.01/32\": \"10.0.0.01\": not an IPv4 address"},
      {"10.0.0/24", "parse prefix \"10.0.0/24\": \"10.0.0\": not an IPv4 address"},
      {"fe80::1%eth0/64",
       "parse prefix \"fe80::1%eth0/64\": \"fe80::1%eth0\": IPv6 zones cannot be present in a prefix"},
      {"1:2:3:4:5:6:7:8:9/64", "parse prefix \"1:2:3:4:5:6:7:8:9/64\": \"1:2:3:4:5:6:7:8:9\": not an IPv6 address"},
      {"host/32", "parse prefix \"host/32\": \"host\": not an IPv4 address"},
  };
  for (const auto& [in, want] : cases) {
    auto p = parsePrefixes(std::string("10.66.0.1/24, ") + in);
    ASSERT_FALSE(p) << in;
    EXPECT_EQ(p.error().message(), want);
    // The error also carries an underlying cause beneath the message.
    ASSERT_NE(p.error().cause(), nullptr);
  }
}

}  // namespace
}  // namespace vorl::wireguard
