#pragma once
// The relay's own addresses: every address of the machine's interfaces, the
// addresses the hosts of its advertised names (public URL, WireGuard
// endpoint) resolve to, and the source address the machine would send from
// to a public address. A target at one of them reaches the relay machine's
// own services, and one at the relay's own port loops the relay through
// itself. Kept in a cache that a background thread refreshes at most once a
// period, so that a dial never waits for a lookup.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/source.h"

namespace vorl::net {

// "198.51.100.7" (an IPv4-mapped key is printed as IPv4) or "2001:db8::1".
std::string addressText(const IPBytes& a);
// Loopback (127.0.0.0/8, ::1) or unspecified (0.0.0.0, ::).
bool loopbackOrUnspecified(const IPBytes& a);

// The host of a "host:port" text, a URL or a bare host, without brackets;
// empty for a blank text.
std::string hostOf(std::string_view text);

// The sources, each on its own; what fails contributes nothing.
std::vector<IPBytes> interfaceAddresses();
// Per family, the local address of a route to a public address (a UDP
// socket connected to a documentation address; nothing is sent).
std::vector<IPBytes> outboundAddresses();
// A literal address, or what the system's resolver returns for a name.
std::vector<IPBytes> hostAddresses(const std::string& host);

class OwnAddresses {
 public:
  using Gather = std::function<std::vector<IPBytes>()>;
  static constexpr std::chrono::milliseconds kRefreshPeriod{1000};

  // The machine's own addresses, with the hosts of `names` ("host:port"
  // texts or URLs; empty ones are skipped). Gathers once before returning.
  explicit OwnAddresses(std::vector<std::string> names);
  // Whatever `gather` returns, gathered again at most once per `period`.
  OwnAddresses(Gather gather, std::chrono::milliseconds period);
  ~OwnAddresses();
  OwnAddresses(const OwnAddresses&) = delete;
  OwnAddresses& operator=(const OwnAddresses&) = delete;

  // Whether `a` was among the addresses last gathered. Asking is what keeps
  // the cache fresh: it is gathered again in the background, at most once
  // a period, only while it is asked.
  bool contains(const IPBytes& a) const;
  // The addresses last gathered, sorted.
  std::vector<IPBytes> addresses() const;

  // Whether a relay listening on `listenPort` must not dial `a`:`port`: an
  // own address unless private targets are allowed, and a local address
  // (loopback, unspecified or own) at the relay's own port in every case.
  bool refuses(const IPBytes& a, std::uint16_t port, bool allowPrivate, std::uint16_t listenPort) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorl::net
