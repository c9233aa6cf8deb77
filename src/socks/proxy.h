#pragma once
// The client's local SOCKS5 proxy: every SOCKS connection becomes one relay
// connection whose handshake names the requested target and the client's
// identity key; after the relay's answer the bytes move both ways on the
// data path the relay uses too (net/pump.h).

#include <chrono>
#include <string>

#include "common/context.h"
#include "common/error.h"

namespace vorl::socks {

inline constexpr std::string_view kDefaultListen = "127.0.0.1:1080";
// The greeting and the request must arrive within this time.
inline constexpr std::chrono::seconds kNegotiationTimeLimit{10};
// Reaching the relay, and its answer: the relay itself gives up dialling a
// target after 10 seconds and says so, so this only ends a relay that hangs.
inline constexpr std::chrono::seconds kRelayTimeLimit{20};

struct ProxyConfig {
  std::string listen{kDefaultListen};
  std::string relay;            // host:port of the relay's handshake service
  std::string clientPublicKey;  // sent in every handshake
  // Without it only loopback addresses may be listened on: anyone who can
  // reach the proxy uses the relay in this client's name.
  bool allowRemote = false;
  // A connection where no byte moved either way this long is closed (0: never).
  std::chrono::nanoseconds idleTimeout{std::chrono::minutes(10)};
};

// Listens and serves until `ctx` ends (its error is returned) or starting
// fails. After binding it logs "socks5 proxy bound to HOST:PORT".
Status Serve(const Context& ctx, ProxyConfig config);

}  // namespace vorl::socks
