#pragma once
// How often one source may ask for new sessions: a token bucket per client
// address (an IPv6 client per /64, since one host usually holds a whole /64),
// and the client address itself, taken from X-Forwarded-For only when the
// connection comes from a trusted proxy.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "httpd/httpd.h"
#include "net/source.h"

namespace vorl::control {

inline constexpr const char* kTooManySessionRequests = "too many session requests";

struct SessionRate {
  double perMinute = 30;  // 0: no limit
  double burst = 10;      // tokens a quiet source has saved up
};

class SessionRateLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit SessionRateLimiter(SessionRate rate, Clock clock = {});
  ~SessionRateLimiter();
  SessionRateLimiter(const SessionRateLimiter&) = delete;
  SessionRateLimiter& operator=(const SessionRateLimiter&) = delete;

  bool enabled() const { return rate_.perMinute > 0; }
  // Takes a token of `source` (a sourceKey): nothing when one was there,
  // else the whole seconds (at least 1) until the next one will be.
  std::optional<std::chrono::seconds> take(std::string_view source);
  // Sources with a bucket that is not yet full again.
  std::size_t tracked() const;

 private:
  struct State;
  SessionRate rate_;
  std::unique_ptr<State> s_;
};

// The bucket a client address counts in: net::sourceKey.
using net::IPBytes;
using net::parseIP;
using net::sourceKey;

// A list of trusted proxy networks ("10.0.0.0/8,2001:db8::/32,192.0.2.7").
class ProxyList {
 public:
  static Result<ProxyList> parse(std::string_view csv);
  bool empty() const { return nets_.empty(); }
  bool contains(std::string_view address) const;

 private:
  struct Net {
    IPBytes base;
    int bits;  // over the 128-bit form
  };
  std::vector<Net> nets_;
};

// The address a request counts as coming from: the connection's `remote`,
// or, when that is a trusted proxy, the right-most X-Forwarded-For entry that
// is not one (the left-most when all are).
std::string clientAddress(std::string_view remote, std::string_view forwardedFor, const ProxyList& trusted);

// Session creations (POST /api/sessions) beyond their source's rate are
// answered 429 "too many session requests" with Retry-After, before any
// signature is checked; every other request passes. Null when no rate is set.
// (A Gate of server_routes.h.)
std::function<std::optional<httpd::Reply>(const httpd::Request&)> sessionRateGate(
    std::shared_ptr<SessionRateLimiter> limiter, ProxyList trusted);

}  // namespace vorl::control
