#pragma once
// A small HTTP/1.1 server: requests read under limits, handed to one Handler,
// replies written back on the connection. The control plane's API and the
// relay node's metrics endpoint both serve through it. The Beast machinery
// stays in the .cpp files (and wire.h); this header is the module's face.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace vorl::httpd {

// A context that is never cancelled, shared: a request that has no
// connection of its own (a test's, a fuzz target's) costs no allocation.
Context neverCancelled();

struct Request {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // path and query, e.g. "/api/sessions?status=active"
  std::string body;
  std::string authorization;       // the Authorization header, empty when absent
  std::string forwardedFor;        // X-Forwarded-For, several headers joined by commas
  std::string remote;              // the connection's peer address, e.g. "127.0.0.1"
  Context ctx = neverCancelled();  // cancelled when the connection goes away
};

struct Reply {
  int status = 200;
  // Headers whose texts are constants, written without a copy: the content
  // type (empty: none), and whole header lines each ending in CRLF.
  std::string_view contentType;
  std::string_view fixedLines;
  bool nosniff = false;  // X-Content-Type-Options: nosniff
  // Any other headers.
  std::vector<std::pair<std::string, std::string>> headers;
  // The body is `shared` (when set) followed by `body`: a kept reply such as
  // the relay list goes out without being copied.
  std::shared_ptr<const std::string> shared;
  std::string body;
  std::size_t bodySize() const { return (shared ? shared->size() : 0) + body.size(); }

  // Replaces a header of the same name (ASCII case ignored); a Content-Type
  // set here replaces `contentType`.
  void set(std::string_view name, std::string value);
  // The value of a header (Content-Type and X-Content-Type-Options included),
  // empty when absent; the fixed lines are not searched.
  std::string_view header(std::string_view name) const;
};

// Takes a request's one reply; a connection, or a test's callback.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void respond(Reply reply) = 0;
  // The reply follows soon without waiting on anything a hang-up should
  // cancel; called, if at all, before the handler returns.
  virtual void soon() {}
};

// Where a handler sends its reply, exactly once, from any thread. Copying
// and moving it allocate nothing.
class Done {
 public:
  Done() = default;
  explicit Done(std::shared_ptr<Responder> to) : to_(std::move(to)) {}
  // A callback as the responder (tests, fuzz targets); this allocates.
  template <class F>
  requires(!std::is_same_v<std::decay_t<F>, Done> && std::is_invocable_v<F&, Reply>) Done(F f)
      : to_(std::make_shared<Callback<F>>(std::move(f))) {}

  void operator()(Reply reply) const { to_->respond(std::move(reply)); }
  // Tells the connection it need not watch for a hang-up meanwhile (two
  // reactor calls saved per request); only from the thread that called the handler.
  void soon() const { to_->soon(); }

 private:
  template <class F>
  struct Callback final : Responder {
    explicit Callback(F f) : f(std::move(f)) {}
    void respond(Reply reply) override { f(std::move(reply)); }
    F f;
  };
  std::shared_ptr<Responder> to_;
};

using Handler = std::function<void(Request, Done)>;

inline constexpr std::string_view kJSONType = "application/json";
inline constexpr std::string_view kTextPlainType = "text/plain; charset=utf-8";

// The answer for a path nothing serves, as every page of ours writes it.
inline constexpr std::string_view kPageNotFound = "404 page not found";
// errorReply(404, kPageNotFound).
Reply notFoundReply();

// 200 with a compact JSON text and a line feed.
void writeJSON(Reply& reply, std::string_view json);
// A plain-text reply whose body is the text and a line feed.
Reply errorReply(int status, std::string_view text);

// The first value of `key` in the target's query, percent-decoded; pairs
// with a bad escape are skipped, a missing key gives "".
std::string queryValue(std::string_view target, std::string_view key);

// Bounds on what one connection may cost the server.
struct Limits {
  std::size_t maxBodyBytes = 1 << 20;       // larger bodies: 413, then the connection closes
  std::uint32_t maxHeaderBytes = 16 << 10;  // larger headers: 431, then the connection closes
  std::chrono::seconds headerTimeout{10};   // from the first byte of a request to its blank line
  std::chrono::seconds bodyTimeout{30};
  std::chrono::seconds writeTimeout{30};
  std::chrono::seconds idleTimeout{60};  // a keep-alive connection waiting for its next request
  // Open connections at most; 0: the descriptor limit less an eighth (at least 32) kept free.
  std::size_t maxConnections = 0;
  // Request body bytes buffered at once, all connections together. A body
  // that finds no room waits, up to bodyTimeout, and is then answered 503.
  std::size_t maxBodyMemory = std::size_t{256} << 20;
};

// What a server counts about itself, for a metrics page; shared, so the
// counts outlive the server.
struct Stats {
  std::atomic<std::uint64_t> openConnections{0};
  std::atomic<std::uint64_t> bodyTooLarge{0};    // answered 413
  std::atomic<std::uint64_t> headerTooLarge{0};  // answered 431
  std::atomic<std::uint64_t> malformed{0};       // answered 400: not HTTP
  std::atomic<std::uint64_t> timedOut{0};        // a header or body not complete in time: dropped
};

struct Options {
  Limits limits;
  std::shared_ptr<Stats> stats;  // counted into when set
  unsigned threads = 1;          // I/O threads, the one calling Run among them
  // Applied to the replies the server makes itself (a request over a limit
  // or not HTTP), which the handler never sees.
  std::function<void(Reply&)> onRefusal;
};

class Server {
 public:
  // Binds "host:port" (an empty host: every interface; port 0: any free one).
  static Result<std::unique_ptr<Server>> Listen(const std::string& addr, Handler handler, Options options);
  ~Server();

  // The bound address with its real port, e.g. "127.0.0.1:8080" or "[::]:8080".
  const std::string& bound() const;
  // Serves until the listener fails or Stop is called; returns why it ended.
  Error Run();
  // Makes Run return soon; safe from any thread.
  void Stop();

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorl::httpd
