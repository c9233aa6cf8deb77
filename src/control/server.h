#pragma once
// The control plane's HTTP server: the JSON routes under /api/ over one
// Store, and a page handler for every other request. The HTTP machinery is
// the httpd module's; this header is all another module sees.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "control/session_rate.h"
#include "control/store.h"
#include "httpd/httpd.h"

namespace vorl::control {

class ServerMetrics;  // control/metrics.h

// What answers a request no API route takes.
using PageHandler = std::function<httpd::Reply(std::string_view method, std::string_view target)>;

// httpd::notFoundReply for everything: the handler until a page is plugged in.
httpd::Reply notFoundPage(std::string_view method, std::string_view target);

using ServerLimits = httpd::Limits;

struct ServerOptions {
  // When set, creating a reward epoch needs "Authorization: Bearer <adminToken>".
  std::string adminToken;
  PageHandler page = notFoundPage;
  ServerLimits limits;
  // What GET /metrics shows; made by RunServer when not given.
  std::shared_ptr<ServerMetrics> metrics;
  // Signed requests whose timestamp lies further from the clock are refused; 0: never.
  std::chrono::seconds maxClockSkew{300};
  // Reward epochs whose window ended less than this ago are refused, so
  // receipts still in relays' outboxes can arrive first; 0: never.
  std::chrono::seconds epochGrace{0};
  // Session creations per client address; a rate of 0 lets all through.
  SessionRate sessionRate{0, 10};
  // Proxies whose X-Forwarded-For names the client address.
  ProxyList trustedProxies;
  // How often the store closes expired allocations; 0: never.
  std::chrono::seconds expirySweep{0};
};

// Serves `store` (opened, its stake verifier set) until the listener fails;
// returns only then, with its error. An empty address means ":8080". After
// binding it logs "control plane bound to HOST:PORT" with the real port,
// which is how a caller learns a port 0 choice.
Status RunServer(std::string addr, std::shared_ptr<Store> store, ServerOptions options = {});

// The `limit` query value: empty or not a whole decimal int64 gives 100; any
// number passes unchanged (the store applies its own range).
std::int64_t parseLimit(std::string_view text);

}  // namespace vorl::control
