#pragma once
// The control API as a table of routes over a Store, apart from the HTTP
// connection code. Used by server.cpp and the HTTP fuzz target.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/server.h"
#include "control/store.h"
#include "httpd/httpd.h"

namespace vorl::control {

// Runs a task elsewhere (a worker pool); an empty one: at once, on the caller's thread.
using Post = std::function<void(std::function<void()>)>;

// Where store calls run: `store` for the quick ones (empty: inline on the I/O
// thread, when the store never waits on I/O), `pool` for those that may take long
// whatever the store (epochs, whole-history lists), `verifier` for stake
// declarations, which may wait on a Solana RPC endpoint for seconds.
struct Lanes {
  Post store;
  Post pool;
  Post verifier;
};

// Looks at a request before its route: a reply (a rate limit's 429) ends it
// there, nothing lets it go on.
using Gate = std::function<std::optional<httpd::Reply>(const httpd::Request&)>;

// Adds the cross-origin headers every reply carries.
void addCORSHeaders(httpd::Reply& reply);

// The whole server's handler: OPTIONS answered 204, GET /metrics when
// `metrics` is set, the API routes, then `page` for everything else;
// every reply with the cross-origin headers, and counted into `metrics`.
// `gate`, when set, sees every request but the preflight and /metrics first.
// A signed request whose timestamp lies further than `maxClockSkew` from
// the clock is refused (0: never); so is a reward epoch whose window ended
// less than `epochGrace` ago (0: never).
httpd::Handler makeRouter(std::shared_ptr<Store> store, Lanes lanes, std::string adminToken, PageHandler page,
                          std::chrono::seconds maxClockSkew, std::shared_ptr<ServerMetrics> metrics = nullptr,
                          Gate gate = {}, std::chrono::seconds epochGrace = std::chrono::seconds::zero());

// The API routes in table order, for metrics labels.
struct RouteName {
  std::string_view method;
  std::string_view path;
};
std::vector<RouteName> apiRoutes();
// The index in apiRoutes() of the route that takes `method` (HEAD as GET)
// and `path` (no query), or -1 when none does.
int matchApiRoute(std::string_view method, std::string_view path);

// True when `authorization` is "Bearer <token>"; compares in constant time.
bool bearerMatches(std::string_view authorization, std::string_view token);

}  // namespace vorl::control
