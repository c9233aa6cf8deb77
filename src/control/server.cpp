// The control server: the API routes over a ready store, their worker lanes,
// and the httpd server they run behind. Handlers never run a store call that
// may wait on an I/O thread.

#include "control/server.h"

#include <sodium.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/log.h"
#include "control/metrics.h"
#include "control/server_routes.h"

namespace vorl::control {

namespace {

namespace net = boost::asio;

// Stake declarations may each wait seconds on the Solana endpoint; they get
// their own threads so they never hold up the other routes.
constexpr unsigned kVerifierThreads = 4;

unsigned hardwareThreads() { return std::max(1u, std::thread::hardware_concurrency()); }

// Closes expired allocations every interval while the server runs, so relays
// stop seeing them even when no one creates sessions.
class ExpirySweep {
 public:
  ExpirySweep(std::shared_ptr<Store> store, std::chrono::seconds every) {
    if (every <= std::chrono::seconds::zero()) return;
    thread_ = std::jthread([store = std::move(store), every](std::stop_token stop) {
      std::mutex mu;
      std::condition_variable_any wake;
      while (!stop.stop_requested()) {
        {
          std::unique_lock lock(mu);
          if (wake.wait_for(lock, stop, every, [] { return false; })) break;
        }
        if (stop.stop_requested()) break;
        auto closed = store->CloseExpiredAllocations(Context::withTimeout(Context::background(), every));
        if (!closed) {
          log::printf("closing expired allocations failed: {}", closed.error().message());
        } else if (*closed > 0) {
          log::printf("closed {} allocated session(s) no relay took up", *closed);
        }
      }
    });
  }

 private:
  std::jthread thread_;
};

}  // namespace

Status RunServer(std::string addr, std::shared_ptr<Store> store, ServerOptions options) {
  if (addr.empty()) addr = ":8080";
  if (::sodium_init() < 0) return fail("cannot initialise libsodium");

  net::thread_pool storePool(hardwareThreads());
  net::thread_pool verifierPool(kVerifierThreads);
  Post pool = [&storePool](std::function<void()> task) { net::post(storePool, std::move(task)); };
  // A store that never waits on I/O answers quick calls on the I/O thread
  // itself: two thread hand-overs per request cost more than the call.
  const bool inline_ = !store->mayWait();
  Lanes lanes{
      inline_ ? Post() : pool,
      pool,
      [&verifierPool](std::function<void()> task) { net::post(verifierPool, std::move(task)); },
  };
  PageHandler page = options.page ? std::move(options.page) : PageHandler(notFoundPage);
  auto metrics = options.metrics ? std::move(options.metrics) : std::make_shared<ServerMetrics>();
  httpd::Handler handler = makeRouter(
      store, lanes, std::move(options.adminToken), std::move(page), options.maxClockSkew, metrics,
      sessionRateGate(std::make_shared<SessionRateLimiter>(options.sessionRate), std::move(options.trustedProxies)),
      options.epochGrace);
  ExpirySweep sweep(store, options.expirySweep);

  log::printf("control plane listening on http://localhost{}", addr);

  Status result;
  {
    httpd::Options serving;
    serving.limits = options.limits;
    // With store calls inline, or heartbeats and receipts checked there and
    // handed off, the I/O threads do most of the work and get every core.
    serving.threads = inline_ || !store->handOffMayWait() ? hardwareThreads() : std::max(1u, hardwareThreads() / 2);
    serving.onRefusal = addCORSHeaders;
    serving.stats = metrics->http();
    auto server = httpd::Server::Listen(addr, std::move(handler), std::move(serving));
    if (!server) {
      result = fail(server.error());
    } else {
      log::printf("control plane bound to {}", (*server)->bound());
      result = fail((*server)->Run());
    }
    // Store work still queued finishes before the connections waiting for it go away.
    storePool.join();
    verifierPool.join();
  }
  return result;
}

}  // namespace vorl::control
