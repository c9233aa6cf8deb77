#pragma once
// The control plane's HTTP server: fourteen JSON routes under /api/ over one
// Store, and a page handler for every other request. The HTTP machinery stays
// in server.cpp; this header is all another module sees.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "control/store.h"
#include "economy/solana.h"

namespace vorl::control {

// What the page handler answers for a request no API route takes.
struct PageReply {
  int status = 404;
  std::string contentType;  // empty: no Content-Type header
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Type
};
using PageHandler = std::function<PageReply(std::string_view method, std::string_view target)>;

// 404 "404 page not found" for everything: the handler until a page is plugged in.
PageReply notFoundPage(std::string_view method, std::string_view target);

// Bounds on what one connection may cost the server.
struct ServerLimits {
  std::size_t maxBodyBytes = 1 << 20;       // larger bodies: 413, then the connection closes
  std::uint32_t maxHeaderBytes = 16 << 10;  // larger headers: 431, then the connection closes
  std::chrono::seconds headerTimeout{10};   // from the first byte of a request to its blank line
  std::chrono::seconds bodyTimeout{30};
  std::chrono::seconds writeTimeout{30};
  std::chrono::seconds idleTimeout{60};  // a keep-alive connection waiting for its next request
  // Open connections at most; 0: the descriptor limit less an eighth (at least 32) kept free.
  std::size_t maxConnections = 0;
};

struct ServerOptions {
  // When set, creating a reward epoch needs "Authorization: Bearer <adminToken>".
  std::string adminToken;
  PageHandler page = notFoundPage;
  ServerLimits limits;
};

// The chosen store and the action that releases it, run once when serving ends.
struct ServerStore {
  std::shared_ptr<Store> store;
  std::function<void()> close;
};

// The PostgreSQL store for a non-empty connection text, else an empty
// in-memory store; either gets the verifier. A store that cannot be opened
// ends the process with status 1 after logging why.
ServerStore openServerStore(const std::string& postgresDsn, const economy::SolanaVerifier& verifier);

// Serves until the listener fails; returns only then, with its error. An
// empty address means ":8080". After binding it logs "control plane bound to
// HOST:PORT" with the real port, which is how a caller learns a port 0 choice.
Status RunServer(std::string addr, const std::string& postgresDsn, const std::string& rpcURL,
                 const std::string& treasury, ServerOptions options = {});

// The `limit` query value: empty or not a whole decimal int64 gives 100; any
// number passes unchanged (the store applies its own range).
std::int64_t parseLimit(std::string_view text);

}  // namespace vorl::control
