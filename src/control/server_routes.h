#pragma once
// The route table of the control server as plain functions over a request
// and a reply, apart from the HTTP connection code. Used by server.cpp only.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.h"
#include "control/server.h"
#include "control/store.h"

namespace vorl::control {

struct HttpRequest {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // path and query, e.g. "/api/sessions?status=active"
  std::string body;
  std::string authorization;            // the Authorization header, empty when absent
  Context ctx = Context::background();  // cancelled when the connection goes away
};

struct HttpReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  // The body is `shared` (when set) followed by `body`: a kept reply such as
  // the relay list goes out without being copied.
  std::shared_ptr<const std::string> shared;
  std::string body;
  std::size_t bodySize() const { return (shared ? shared->size() : 0) + body.size(); }

  // Replaces a header of the same name (ASCII case ignored).
  void set(std::string_view name, std::string value);
};

// Every handler answers exactly once through `done`, from any thread.
using Done = std::function<void(HttpReply)>;
using Handler = std::function<void(HttpRequest, Done)>;
// Runs a task elsewhere (a worker pool).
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

// 200 with a compact JSON text and a line feed.
void writeJSON(HttpReply& reply, std::string_view json);
// A plain-text reply whose body is the error's text and a line feed.
HttpReply errorReply(int status, std::string_view text);

void addCORSHeaders(HttpReply& reply);
// Adds the cross-origin headers to every reply of `next`; answers OPTIONS
// itself with 204.
Handler withCORS(Handler next);

// The fourteen API routes, then `page` for everything else.
Handler makeRouter(std::shared_ptr<Store> store, Lanes lanes, std::string adminToken, PageHandler page);

// The first value of `key` in the target's query, percent-decoded; pairs
// with a bad escape are skipped, a missing key gives "".
std::string queryValue(std::string_view target, std::string_view key);

// True when `authorization` is "Bearer <token>"; compares in constant time.
bool bearerMatches(std::string_view authorization, std::string_view token);

}  // namespace vorl::control
