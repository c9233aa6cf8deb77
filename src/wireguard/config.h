#pragma once
// WireGuard configuration files as `wg-quick` reads them: the description of
// one interface and its peers, its exact text, and the parsers that turn
// comma-separated settings into the description's lists.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vorl::wireguard {

// An IP address with a prefix length; host bits are kept (10.66.0.2/24).
struct Prefix {
  std::array<std::uint8_t, 16> addr{};  // IPv4 uses the first 4 bytes
  bool v4 = true;
  int bits = 0;
  bool operator==(const Prefix&) const = default;
};

// Canonical text: dotted IPv4, RFC 5952 IPv6 (IPv4-mapped dotted), "/bits".
std::string toString(const Prefix& p);
// "ADDR/BITS"; the reason on failure is our own short text.
Result<Prefix> parsePrefix(std::string_view text);

struct Peer {
  std::string publicKey;
  std::vector<Prefix> allowedIPs;
  std::string endpoint;  // host:port; empty writes none
};

struct InterfaceConfig {
  std::string privateKey;
  std::vector<Prefix> addresses;
  int listenPort = 0;  // 0 or less writes none
  std::vector<std::string> dns;
  std::vector<Peer> peers;
};

// The file's text, every line ended by "\n"; no text on error, such as a
// value holding a line break.
Result<std::string> RenderInterfaceConfig(const InterfaceConfig& cfg);

// A key as `wg` takes it: 32 bytes in padded standard Base64 (44 characters,
// the bits after the last byte zero).
bool validKey(std::string_view text);

// A comma list (text::splitCommas), each piece as a prefix: "parse prefix %q:
// %w" on the first bad one.
Result<std::vector<Prefix>> parsePrefixes(std::string_view text);

}  // namespace vorl::wireguard
