/*
 * Parses address text into 16-byte keys and reduces each key to the source that a per-source limit
 * counts. An IPv4 address stays whole in its mapped form, and any other IPv6 address is cut to its
 * first 64 bits. parseIP yields the key, and sourceOf (bytes) or sourceKey (text) give its source.
 * SourceCounts, keyed by those sources through IPBytesHash, keeps per-source counts under a mutex.
 * Each successful take must be matched by one give for the same source.
 */
#include "net/source.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <cstring>

#include <fmt/core.h>

#include "common/hostport.h"
#include "common/text.h"

namespace vorl::net {

namespace {
constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
}  // namespace

std::optional<IPBytes> parseIP(std::string_view text) {
  text = text::trim(text);
  // Blank text, or text over 64 characters, is not taken as an address.
  if (text.empty() || text.size() > 64) return std::nullopt;
  // An address alone, with a port ("1.2.3.4:80", "[::1]:80"), or in brackets without one.
  std::string host(text);
  if (auto hp = splitHostPort(text)) {
    host = std::move(hp->host);
  } else if (text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
  }
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return ipBytes({reinterpret_cast<const std::uint8_t*>(&v4), 4});
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    IPBytes ip{};
    std::memcpy(ip.data(), &v6, 16);
    return ip;
  }
  return std::nullopt;
}

IPBytes ipBytes(std::span<const std::uint8_t> bytes) {
  IPBytes ip{};
  if (bytes.size() == 4) {
    std::memcpy(ip.data(), kMappedPrefix, sizeof kMappedPrefix);
    std::memcpy(ip.data() + 12, bytes.data(), 4);
  } else if (bytes.size() == 16) {
    std::memcpy(ip.data(), bytes.data(), 16);
  }
  return ip;
}

bool isV4Mapped(const IPBytes& ip) { return std::memcmp(ip.data(), kMappedPrefix, sizeof kMappedPrefix) == 0; }

bool isLoopback(const IPBytes& ip) {
  if (isV4Mapped(ip)) return ip[12] == 127;
  static constexpr IPBytes kV6Loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip == kV6Loopback;
}

IPBytes sourceOf(const IPBytes& ip) {
  if (isV4Mapped(ip)) return ip;
  // Other IPv6 keeps its first 8 bytes and zeroes the rest, e.g. 2001:db8:1:2:a::1 becomes
  // 2001:db8:1:2::.
  IPBytes key{};
  std::memcpy(key.data(), ip.data(), 8);
  return key;
}

std::string sourceKey(std::string_view address) {
  auto ip = parseIP(address);
  if (!ip) return std::string(address);
  const IPBytes& b = *ip;
  if (isV4Mapped(b)) return fmt::format("{}.{}.{}.{}", b[12], b[13], b[14], b[15]);
  auto group = [&](int i) { return (b[2 * i] << 8) | b[2 * i + 1]; };
  // Each group is two bytes, high byte first, printed in hex without leading zeros: bytes 0x20
  // 0x01 give 2001.
  return fmt::format("{:x}:{:x}:{:x}:{:x}::/64", group(0), group(1), group(2), group(3));
}

std::size_t IPBytesHash::operator()(const IPBytes& ip) const noexcept {
  std::uint64_t hi = 0, lo = 0;
  std::memcpy(&hi, ip.data(), 8);
  std::memcpy(&lo, ip.data() + 8, 8);
  // A 64-bit mix (splitmix64's) of both halves.
  std::uint64_t x = hi * 0x9e3779b97f4a7c15ULL ^ lo;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return static_cast<std::size_t>(x ^ (x >> 31));
}

bool SourceCounts::take(const IPBytes& source) {
  // With a limit of 0, take always succeeds and give does nothing, so held_ stays empty.
  if (limit_ == 0) return true;
  std::lock_guard lock(mu_);
  std::size_t& n = held_[source];
  if (n >= limit_) return false;
  ++n;
  return true;
}

void SourceCounts::give(const IPBytes& source) {
  if (limit_ == 0) return;
  std::lock_guard lock(mu_);
  auto it = held_.find(source);
  if (it == held_.end()) return;
  // A source that falls to zero is erased, so tracked() counts only sources with connections; give
  // for an unknown source does nothing.
  if (--it->second == 0) held_.erase(it);
}

std::size_t SourceCounts::tracked() const {
  std::lock_guard lock(mu_);
  return held_.size();
}

}  // namespace vorl::net
