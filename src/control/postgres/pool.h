#pragma once
// A small pool of libpqxx connections of our own, and the watcher that turns
// a finished Context into a cancel request for the statement it is waiting on.
// Internal to the store: the only header of the module that names pqxx.

#include <pqxx/connection>
#include <pqxx/errorhandler>

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "control/postgres/conninfo.h"

namespace vorl::control::postgres {

// Notices ("relation already exists, skipping") are not errors; libpqxx
// would print them on standard error.
class QuietNotices final : public pqxx::errorhandler {
 public:
  using pqxx::errorhandler::errorhandler;
  bool operator()(const char*) noexcept override { return false; }
};

struct Connection {
  explicit Connection(const std::string& conninfo) : conn(conninfo), quiet(conn) {}
  pqxx::connection conn;
  QuietNotices quiet;
};

class Pool;

// A borrowed connection: it goes back to the pool when the lease ends, unless
// it was discarded or is no longer open.
class Lease {
 public:
  Lease(Pool* pool, std::unique_ptr<Connection> c) : pool_(pool), c_(std::move(c)) {}
  Lease(Lease&& o) noexcept : pool_(std::exchange(o.pool_, nullptr)), c_(std::move(o.c_)), bad_(o.bad_) {}
  Lease& operator=(Lease&&) = delete;
  ~Lease();

  pqxx::connection& conn() { return c_->conn; }
  void discard() { bad_ = true; }

 private:
  Pool* pool_;
  std::unique_ptr<Connection> c_;
  bool bad_ = false;
};

// Opens connections when asked for more than it holds, up to `size`; waits
// for a free one beyond that until the caller's Context ends.
class Pool {
 public:
  // `prepare` runs on every new connection (statement names, settings).
  using Prepare = void (*)(pqxx::connection&);

  Pool(ConnectionSettings settings, Prepare prepare);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  Result<Lease> acquire(const Context& ctx);
  // Closes the idle connections and refuses new leases; leased ones close on return.
  void close();
  std::size_t size() const { return settings_.poolSize; }
  // An error text of the driver with every password of the connection text masked.
  // Quoted values are cut to an excerpt.
  std::string clean(std::string_view message) const {
    return shortenQuoted(redact(oneLine(message), settings_.secrets));
  }

 private:
  friend class Lease;
  void giveBack(std::unique_ptr<Connection> c, bool reuse);
  Result<std::unique_ptr<Connection>> connect(const Context& ctx);

  const ConnectionSettings settings_;
  const Prepare prepare_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::size_t open_ = 0;  // idle, leased and being opened
  bool closed_ = false;
};

// Sends a cancel request for a connection's running statement once the
// Context of the operation using it is done. One thread per store.
class CancelWatcher {
 public:
  CancelWatcher();
  ~CancelWatcher();
  CancelWatcher(const CancelWatcher&) = delete;
  CancelWatcher& operator=(const CancelWatcher&) = delete;

  // Watches `conn` on behalf of `ctx` for as long as it lives.
  class Watch {
   public:
    Watch(CancelWatcher& w, const Context& ctx, pqxx::connection& conn);
    ~Watch() { finish(); }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    // Stops watching; true when a cancel request was sent meanwhile. After
    // that the connection may still receive it, so it must not be reused.
    bool finish();

   private:
    friend class CancelWatcher;
    CancelWatcher& w_;
    Context ctx_;
    pqxx::connection* conn_;
    bool active_ = true;
    bool fired_ = false;
  };

 private:
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Watch*> watches_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace vorl::control::postgres
