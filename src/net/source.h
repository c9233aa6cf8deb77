#pragma once
// Where a connection or request comes from, as a limit counts it: an IPv4
// address (also in IPv4-mapped form) as itself, any other IPv6 address by its
// /64, since one host usually holds a whole /64. Shared by the control
// plane's session rate and the relay's connection limits.

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vorl::net {

// An address as 16 bytes, IPv4 as IPv4-mapped IPv6.
using IPBytes = std::array<std::uint8_t, 16>;

// "192.0.2.1", "2001:db8::1", "[2001:db8::1]", "192.0.2.1:443", "[2001:db8::1]:443".
std::optional<IPBytes> parseIP(std::string_view text);
// From 4 or 16 bytes in network order, an IPv4 address as ::ffff:a.b.c.d;
// other sizes give ::.
IPBytes ipBytes(std::span<const std::uint8_t> bytes);
bool isV4Mapped(const IPBytes& ip);
// 127.0.0.0/8 (also mapped) or ::1.
bool isLoopback(const IPBytes& ip);

// The source an address counts as, in 16 bytes: an IPv4 address as its
// mapped form, another IPv6 address with all but its first 64 bits zero.
IPBytes sourceOf(const IPBytes& ip);

// The same as text: "192.0.2.1", "2001:db8:1:2::/64"; text that is no
// address as it is.
std::string sourceKey(std::string_view address);

struct IPBytesHash {
  std::size_t operator()(const IPBytes& ip) const noexcept;
};

// How many connections each source holds, against a limit per source.
class SourceCounts {
 public:
  explicit SourceCounts(std::size_t limit) : limit_(limit) {}
  SourceCounts(const SourceCounts&) = delete;
  SourceCounts& operator=(const SourceCounts&) = delete;

  // Counts one more connection of `source` (a sourceOf key); false, and
  // nothing counted, when it already holds the limit. A limit of 0 counts nothing.
  bool take(const IPBytes& source);
  // Gives back what take counted.
  void give(const IPBytes& source);
  // Sources holding at least one connection.
  std::size_t tracked() const;

 private:
  std::size_t limit_;
  mutable std::mutex mu_;
  std::unordered_map<IPBytes, std::size_t, IPBytesHash> held_;
};

}  // namespace vorl::net
