// The handshake line, its refusals in order and the rule for which
// addresses may be dialled.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <string>

#include <fmt/core.h>

#include "relay/handshake.h"

namespace vorl::relay {
namespace {

// The texts are spliced in raw, so callers write JSON escapes such as \\n themselves; the doubled
// braces are literal braces in fmt.
std::string line(std::string_view version, std::string_view target, std::string_view key) {
  return fmt::format(R"({{"version":"{}","target":"{}","clientPublicKey":"{}"}})", version, target, key) + "\n";
}

// `readHandshake` checks the line and its decoding first, then the version, the presence of a key,
// then the host:port form, and reports only the first refusal. An empty refusal means the line was
// accepted, and a trailing * marks a decoding error whose own text varies.
TEST(Handshake, RefusalsComeInTheirOrder) {
  struct Case {
    std::string received;
    std::string refusal;
  } cases[] = {
      {line("vorl-alpha-1", "example.com:80", "k"), ""},
      {line("vorl-alpha-2", "", ""), "unsupported protocol version"},
      {line("vorl-alpha-1", "", ""), "client public key is required"},
      {line("vorl-alpha-1", "nohost", "k"), "target must be host:port"},
      {R"({"version":"vorl-alpha-1","target":"a:1","clientPublicKey":"k"})", "bad handshake: EOF"},
      {"\n", "bad handshake: unexpected end of JSON input"},
      {"{\"version\":\"vorl-alpha-1\"} {}\n", "bad handshake: *"},
      {"{\"version\":1}\n", "bad handshake: *"},
      {std::string(kMaxHandshakeLine + 1, ' '), "bad handshake: json line longer than 65536 bytes"},
      // The bound counts the line feed: 65535 bytes and a line feed still pass.
      {std::string(kMaxHandshakeLine - 1 - line("vorl-alpha-1", "a:1", "k").size() + 1, ' ') +
           line("vorl-alpha-1", "a:1", "k"),
       ""},
  };
  for (const auto& c : cases) {
    Handshake h = readHandshake(c.received);
    if (c.refusal.ends_with('*')) {
      // A decoding error: its own text follows the prefix.
      EXPECT_TRUE(h.refusal.starts_with(c.refusal.substr(0, c.refusal.size() - 1))) << h.refusal;
      EXPECT_GT(h.refusal.size(), c.refusal.size());
    } else {
      EXPECT_EQ(h.refusal, c.refusal) << c.received.substr(0, 80);
    }
  }
}

// What a receipt could not carry is refused before any dial, after the
// host:port rule. Keys and targets are JSON texts here: "\\n" is a line feed.
TEST(Handshake, KeysAndTargetsNoReceiptCouldCarryAreRefused) {
  using K = protocol::HandshakeRefusal;
  // 128 bytes is the longest key accepted.
  const std::string key128(128, 'k');
  std::string e64;
  for (int i = 0; i < 64; ++i) e64 += "\u00e9";
  const std::string host1019(1019, 'h');  // with ":0080" a target of 1024 bytes
  struct Case {
    std::string label;
    std::string version, target, key;
    std::string refusal;
    K kind;
  } cases[] = {
      {"key at its bound", "vorl-alpha-1", "example.com:80", key128, "", K{}},
      {"key one byte over", "vorl-alpha-1", "example.com:80", key128 + "k", "client public key is invalid",
       K::ClientKeyInvalid},
      // Bytes are counted, not characters: 64 two-byte letters fill the bound.
      {"key of two-byte letters at its bound", "vorl-alpha-1", "example.com:80", e64, "", K{}},
      {"key of two-byte letters one byte over", "vorl-alpha-1", "example.com:80", e64 + "k",
       "client public key is invalid", K::ClientKeyInvalid},
      {"key with a line feed", "vorl-alpha-1", "example.com:80", "k\\nk", "client public key is invalid",
       K::ClientKeyInvalid},
      {"key with a carriage return", "vorl-alpha-1", "example.com:80", "k\\r", "client public key is invalid",
       K::ClientKeyInvalid},
      {"key with a NUL", "vorl-alpha-1", "example.com:80", "\\u0000k", "client public key is invalid",
       K::ClientKeyInvalid},
      {"key with an escape", "vorl-alpha-1", "example.com:80", "k\\u001b[2J", "client public key is invalid",
       K::ClientKeyInvalid},
      {"key with DEL", "vorl-alpha-1", "example.com:80", "k\x7f", "client public key is invalid", K::ClientKeyInvalid},
      {"key with U+0085", "vorl-alpha-1", "example.com:80", "k\\u0085", "client public key is invalid",
       K::ClientKeyInvalid},
      {"key with U+009F as raw UTF-8", "vorl-alpha-1", "example.com:80", "k\xc2\x9f", "client public key is invalid",
       K::ClientKeyInvalid},
      {"key with U+00A0 is no control character", "vorl-alpha-1", "example.com:80", "k\\u00a0", "", K{}},
      {"target at its bound", "vorl-alpha-1", host1019 + ":0080", "k", "", K{}},
      {"target one byte over", "vorl-alpha-1", host1019 + ":00080", "k", "target is too long", K::TargetTooLong},
      {"target with a line feed", "vorl-alpha-1", "exam\\nple.com:80", "k", "target must be host:port", K::BadTarget},
      {"target with a tab in its port", "vorl-alpha-1", "example.com:8\\t0", "k", "target must be host:port",
       K::BadTarget},
      {"target with U+0085", "vorl-alpha-1", "example.com\\u0085:80", "k", "target must be host:port", K::BadTarget},
      // In their order: the older refusals first, then the key, then the target.
      {"version before the key", "vorl-alpha-2", "example.com:80", key128 + "k", "unsupported protocol version",
       K::UnsupportedVersion},
      {"host:port before the key", "vorl-alpha-1", "nohost", key128 + "k", "target must be host:port", K::BadTarget},
      {"key before the target", "vorl-alpha-1", host1019 + ":00080", "k\\n", "client public key is invalid",
       K::ClientKeyInvalid},
      {"length before the target's characters", "vorl-alpha-1", host1019 + ":0008\\n", "k", "target is too long",
       K::TargetTooLong},
  };
  // `kind` is compared only when a refusal is expected, since accepted cases hold `K{}`.
  for (const auto& c : cases) {
    Handshake h = readHandshake(line(c.version, c.target, c.key));
    EXPECT_EQ(h.refusal, c.refusal) << c.label;
    if (!c.refusal.empty()) {
      EXPECT_EQ(h.kind, c.kind) << c.label;
    }
  }
}

// A read error passed as the second argument becomes the reason after the "bad handshake: "
// prefix, instead of the decoding error for the partial line.
TEST(Handshake, AReadErrorIsTheBadHandshakeReason) {
  Error reset("connection reset by peer");
  EXPECT_EQ(readHandshake(R"({"version":)", &reset).refusal, "bad handshake: connection reset by peer");
}

// `consumed` counts the handshake line with its line feed; the request after it must stay
// untouched, to be forwarded from that offset.
TEST(Handshake, BytesBehindTheLineAreLeftForTheTarget) {
  const std::string l = line("vorl-alpha-1", "[::1]:443", "key");
  Handshake h = readHandshake(l + "GET / HTTP/1.0\r\n\r\n");
  ASSERT_EQ(h.refusal, "");
  EXPECT_EQ(h.consumed, l.size());
  EXPECT_EQ(h.request.target, "[::1]:443");
  EXPECT_EQ(h.request.clientPublicKey, "key");
}

TEST(Handshake, AnswersAreExactLines) {
  EXPECT_EQ(answerLine(true, protocol::kConnected), "{\"ok\":true,\"message\":\"connected\"}\n");
  EXPECT_EQ(answerLine(false, "a<b"), "{\"ok\":false,\"message\":\"a\\u003cb\"}\n");
}

// These helpers turn address text into network-order bytes with `inet_pton` and fail the test on
// text that does not parse.
std::array<std::uint8_t, 16> v6(const char* text) {
  std::array<std::uint8_t, 16> out{};
  EXPECT_EQ(inet_pton(AF_INET6, text, out.data()), 1) << text;
  return out;
}
std::array<std::uint8_t, 4> v4(const char* text) {
  std::array<std::uint8_t, 4> out{};
  EXPECT_EQ(inet_pton(AF_INET, text, out.data()), 1) << text;
  return out;
}

TEST(TargetAddress, PrivateRangesAreRefusedPublicOnesPass) {
  struct Case {
    const char* address;
    bool allowed;
  } cases[] = {
      {"8.8.8.8", true},
      {"1.1.1.1", true},
      {"172.32.0.1", true},
      {"100.128.0.1", true},
      {"192.169.0.1", true},
      {"169.253.255.255", true},
      {"223.255.255.255", true},
      {"255.255.255.254", true},
      {"0.0.0.0", false},
      {"127.0.0.1", false},
      {"127.255.0.9", false},
      {"10.1.2.3", false},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"192.168.1.1", false},
      {"100.64.0.1", false},
      {"100.127.255.255", false},
      {"169.254.169.254", false},
      {"224.0.0.1", false},
      {"239.255.255.250", false},
      {"255.255.255.255", false},
      {"2001:4860:4860::8888", true},
      {"2606:4700::1111", true},
      {"::", false},
      {"::1", false},
      {"fe80::1", false},
      {"febf::1", false},
      {"fc00::1", false},
      {"fd00:ec2::254", false},
      {"ff02::1", false},
      {"::ffff:127.0.0.1", false},
      {"::ffff:10.0.0.1", false},
      {"::ffff:169.254.169.254", false},
      {"::ffff:8.8.8.8", true},
      {"::127.0.0.1", false},
  };
  for (const auto& c : cases) {
    std::string text = c.address;
    // Text with a colon is parsed as IPv6, anything else as IPv4.
    if (text.find(':') == std::string::npos) {
      EXPECT_EQ(publicAddress(v4(c.address)), c.allowed) << c.address;
    } else {
      EXPECT_EQ(publicAddress(v6(c.address)), c.allowed) << c.address;
    }
  }
  // An empty span, which matches neither address length, is refused.
  EXPECT_FALSE(publicAddress(std::span<const std::uint8_t>()));
}

}  // namespace
}  // namespace vorl::relay
