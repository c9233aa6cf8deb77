#pragma once
// What a relay tells the control plane: its registration once, a heartbeat
// with the cumulative counters every 5 seconds, and each receipt. Every
// request has a 10-second time-out of its own, so a control plane that never
// answers holds neither a connection nor the heartbeat task.

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "identity/identity.h"
#include "metrics/relay_stats.h"
#include "protocol/codec.h"
#include "relay/relay.h"

namespace vorl::relay {

inline constexpr std::chrono::seconds kRequestTimeLimit{10};
inline constexpr std::chrono::seconds kHeartbeatPeriod{5};

inline constexpr std::string_view kRegisterPath = "/api/relays/register";
inline constexpr std::string_view kHeartbeatPath = "/api/relays/heartbeat";
inline constexpr std::string_view kReceiptPath = "/api/accounting/receipts";

// POSTs a JSON body; any 2xx succeeds. Otherwise "STATUS LINE: TEXT" with at
// most the first 1024 bytes of the answer, trimmed.
Status postBody(const Context& ctx, const std::string& url, std::string body);

template <class T>
Status postJSON(const Context& ctx, const std::string& url, const T& record) {
  return postBody(ctx, url, protocol::encode(record));
}

// Signs and sends the registration built from a completed Config.
Status registerRelay(const Config& config, const std::string& publicKey, const identity::PrivateKey& privateKey);

// A relay stays registered while it runs: a control plane that was down at
// the start, or restarted with empty books, learns of it again. Safe to use
// from every task of the relay; registrations never overlap.
class Registration {
 public:
  Registration(Config config, std::string publicKey, identity::PrivateKey privateKey);

  // One registration; "registered with URL as ID" on success, else
  // "register failed: %v".
  Status again();
  // Registers until accepted or `ctx` ends, waiting 1 s after the first
  // failure, doubling to 60 s.
  void untilAccepted(const Context& ctx);
  // After a refusal of a request of this relay: true when registering again
  // may make it pass (and registering worked), so the request is worth one
  // more try. A relay id taken by another key is logged at most once an hour.
  bool recover(const Error& refusal);

  const Config& config() const { return config_; }
  const identity::PrivateKey& privateKey() const { return privateKey_; }

 private:
  Config config_;
  std::string publicKey_;
  identity::PrivateKey privateKey_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point keyMismatchLogged_{};
  bool keyMismatchSeen_ = false;
};

// Every 5 seconds until `ctx` ends: one signed heartbeat with the counters.
// A tick that falls due during a send is kept, the ones after it dropped.
// A heartbeat refused because the relay is not registered registers it
// again and is sent once more.
void heartbeatLoop(const Context& ctx, Registration& registration, const metrics::Counters& counters,
                   std::chrono::steady_clock::duration period = kHeartbeatPeriod,
                   metrics::RelayStats* tally = nullptr);  // counts heartbeats sent and failed

}  // namespace vorl::relay
