#pragma once
// The control API as a table of routes over a Store, apart from the HTTP
// connection code. Used by server.cpp and the HTTP fuzz target.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "control/server.h"
#include "control/store.h"
#include "httpd/httpd.h"

namespace vorl::control {

// Runs a task elsewhere (a worker pool), or at once.
using Post = std::function<void(std::function<void()>)>;

// Where store calls run: `store` for the quick ones (inline on the I/O thread
// when the store never waits on I/O), `pool` for those that may take long
// whatever the store (epochs, whole-history lists), `verifier` for stake
// declarations, which may wait on a Solana RPC endpoint for seconds.
struct Lanes {
  Post store;
  Post pool;
  Post verifier;
};

// Adds the cross-origin headers every reply carries.
void addCORSHeaders(httpd::Reply& reply);
// Adds them to every reply of `next`; answers OPTIONS itself with 204.
httpd::Handler withCORS(httpd::Handler next);

// The fourteen API routes, then `page` for everything else.
// A signed request whose timestamp lies further than `maxClockSkew` from
// the clock is refused (0: never).
httpd::Handler makeRouter(std::shared_ptr<Store> store, Lanes lanes, std::string adminToken, PageHandler page,
                          std::chrono::seconds maxClockSkew);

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
