#include "relay/control.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/clock.h"
#include "common/http.h"
#include "common/log.h"
#include "protocol/messages.h"
#include "protocol/records.h"

namespace vorl::relay {

namespace {

// Waits until `when` or the end of `ctx`; false when the context ended.
bool sleepUntil(const Context& ctx, std::chrono::steady_clock::time_point when) {
  constexpr auto kSlice = std::chrono::milliseconds(100);
  while (!ctx.done()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= when) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(when - now, kSlice));
  }
  return false;
}

}  // namespace

Status postBody(const Context& ctx, const std::string& url, std::string body) {
  http::Request req;
  req.method = "POST";
  req.url = url;
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = std::move(body);
  http::Options opts;
  opts.timeout = kRequestTimeLimit;
  // Small success answers are read and dropped, which keeps the connection
  // for the next request; only a refusal's text is ever used.
  opts.maxBody = http::kRefusalBytes;
  auto resp = http::send(ctx, req, opts);
  if (!resp) return fail(resp.error());
  if (resp->status >= 200 && resp->status <= 299) return {};
  return fail(http::refusal(*resp));
}

Status registerRelay(const Config& c, const std::string& publicKey, const identity::PrivateKey& privateKey) {
  protocol::RegisterRelayRequest req;
  req.id = c.id;
  req.name = c.name;
  req.region = c.region;
  req.publicUrl = c.publicUrl;
  req.capacity = c.capacity;
  req.publicKey = publicKey;
  req.wireGuardPublicKey = c.wireGuardPublicKey;
  req.wireGuardEndpoint = c.wireGuardEndpoint;
  req.timestamp = unixNow();
  req.signature = identity::Sign(privateKey, protocol::RegisterMessage(req));
  return postJSON(Context::background(), c.controlUrl + std::string(kRegisterPath), req);
}

void heartbeatLoop(const Context& ctx, const std::string& controlUrl, const std::string& id,
                   const identity::PrivateKey& privateKey, const metrics::Counters& counters,
                   std::chrono::steady_clock::duration period, metrics::RelayStats* tally) {
  const std::string url = controlUrl + std::string(kHeartbeatPath);
  auto tick = std::chrono::steady_clock::now() + period;
  bool kept = false;  // a tick fell due while the last heartbeat was sent
  for (;;) {
    if (!kept && !sleepUntil(ctx, tick)) return;
    if (ctx.done()) return;
    if (!kept) tick += period;
    kept = false;
    const metrics::Snapshot s = counters.snapshot();
    protocol::HeartbeatRequest req;
    req.id = id;
    req.bytesIn = s.bytesIn;
    req.bytesOut = s.bytesOut;
    req.sessions = s.sessions;
    req.timestamp = unixNow();
    req.signature = identity::Sign(privateKey, protocol::HeartbeatMessage(req));
    if (auto st = postJSON(ctx, url, req); !st) {
      log::printf("heartbeat failed: {}", st.error().message());
      if (tally) metrics::add(&tally->heartbeatFailures);
    } else if (tally) {
      metrics::add(&tally->heartbeatsSent);
    }
    const auto now = std::chrono::steady_clock::now();
    if (tick <= now) {
      // One tick waits for us; those after it are dropped and the rhythm resumes.
      kept = true;
      tick += period * ((now - tick) / period + 1);
    }
  }
}

}  // namespace vorl::relay
