/*
 * Talks to the control plane on a relay's behalf. Registration holds the relay's config and keys,
 * registers under a mutex, and retries with backoff. Callers that got a refusal ask it whether
 * re-registering fixed things. heartbeatLoop runs until its context ends: each period it signs a
 * HeartbeatRequest from a counters snapshot, and it resends once when recover re-registered the
 * relay.
 */
#include "relay/control.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/clock.h"
#include "common/http.h"
#include "common/log.h"
#include "protocol/messages.h"
#include "protocol/records.h"
#include "protocol/refusals.h"

namespace vorl::relay {

namespace {

// Waits until `when` or the end of `ctx`; false when the context ended.
bool sleepUntil(const Context& ctx, std::chrono::steady_clock::time_point when) {
  // Sleeping in 100 ms slices means a cancelled context is noticed within about that long rather
  // than after the whole wait.
  constexpr auto kSlice = std::chrono::milliseconds(100);
  while (!ctx.done()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= when) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(when - now, kSlice));
  }
  return false;
}

}  // namespace

// Any 2xx status is success, and transport errors pass through unchanged. Other statuses become
// http::refusal of the response, whose text refusalOf can match.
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

// Uses the background context, so a caller's cancellation does not cut a registration attempt
// short.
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
  // timestamp must already be set here, because RegisterMessage includes it in the signed text.
  req.signature = identity::Sign(privateKey, protocol::RegisterMessage(req));
  return postJSON(Context::background(), c.controlUrl + std::string(kRegisterPath), req);
}

Registration::Registration(Config config, std::string publicKey, identity::PrivateKey privateKey)
    : config_(std::move(config)), publicKey_(std::move(publicKey)), privateKey_(privateKey) {}

// mu_ makes concurrent callers register one at a time.
Status Registration::again() {
  std::lock_guard lock(mu_);
  if (auto st = registerRelay(config_, publicKey_, privateKey_); !st) {
    log::printf("register failed: {}", st.error().message());
    return fail(st.error());
  }
  log::printf("registered with {} as {}", config_.controlUrl, config_.id);
  return {};
}

void Registration::untilAccepted(const Context& ctx) {
  constexpr std::chrono::steady_clock::duration kMaxWait = std::chrono::seconds(60);
  // The wait doubles after each failure: 1, 2, 4, 8, 16, 32, then 60 s from then on. It stops on
  // success or when ctx ends.
  std::chrono::steady_clock::duration wait = std::chrono::seconds(1);
  while (!ctx.done() && !again()) {
    if (!sleepUntil(ctx, std::chrono::steady_clock::now() + wait)) return;
    wait = std::min(wait * 2, kMaxWait);
  }
}

bool Registration::recover(const Error& refusal) {
  auto kind = protocol::refusalOf(refusal);
  // True only when re-registration succeeded, which lets heartbeatLoop send once more.
  if (kind == protocol::Refusal::RelayNotRegistered) return static_cast<bool>(again());
  if (kind == protocol::Refusal::RelayKeyMismatch) {
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    // Logs the first mismatch and then at most once an hour, and returns false without
    // re-registering.
    if (!keyMismatchSeen_ || now - keyMismatchLogged_ >= std::chrono::hours(1)) {
      keyMismatchSeen_ = true;
      keyMismatchLogged_ = now;
      log::printf("relay id {} belongs to another key at {}; receipts wait until it is free", config_.id,
                  config_.controlUrl);
    }
  }
  return false;
}

void heartbeatLoop(const Context& ctx, Registration& registration, const metrics::Counters& counters,
                   std::chrono::steady_clock::duration period, metrics::RelayStats* tally) {
  const std::string url = registration.config().controlUrl + std::string(kHeartbeatPath);
  auto tick = std::chrono::steady_clock::now() + period;
  bool kept = false;  // a tick fell due while the last heartbeat was sent
  for (;;) {
    // When a tick was kept, the send happens at once, without sleeping or moving tick.
    if (!kept && !sleepUntil(ctx, tick)) return;
    if (ctx.done()) return;
    if (!kept) tick += period;
    kept = false;
    auto send = [&] {
      const metrics::Snapshot s = counters.snapshot();
      protocol::HeartbeatRequest req;
      req.id = registration.config().id;
      req.bytesIn = s.bytesIn;
      req.bytesOut = s.bytesOut;
      req.sessions = s.sessions;
      req.timestamp = unixNow();
      req.signature = identity::Sign(registration.privateKey(), protocol::HeartbeatMessage(req));
      return postJSON(ctx, url, req);
    };
    Status st = send();
    // At most one resend per tick, and only after recover re-registered the relay.
    if (!st && registration.recover(st.error())) st = send();
    if (!st) {
      log::printf("heartbeat failed: {}", st.error().message());
      if (tally) metrics::add(&tally->heartbeatFailures);
    } else if (tally) {
      metrics::add(&tally->heartbeatsSent);
    }
    const auto now = std::chrono::steady_clock::now();
    // Example: with a 10 s period, tick at S+20 and the send ending at S+45, (25/10)+1 = 3 periods
    // move tick to S+50. The kept tick then sends at once, and the loop waits for S+50.
    if (tick <= now) {
      // One tick waits for us; those after it are dropped and the rhythm resumes.
      kept = true;
      tick += period * ((now - tick) / period + 1);
    }
  }
}

}  // namespace vorl::relay
