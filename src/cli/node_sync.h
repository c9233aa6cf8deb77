#pragma once
// The node's WireGuard side, shared by its commands and by `node run`:
// installing allocated peers, removing those of closed sessions, and billing
// tunnel traffic through the accounting ledger.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "config/config.h"
#include "identity/identity.h"
#include "metrics/relay_stats.h"
#include "protocol/records.h"

namespace vorl::cli {

using config::kDefaultRelayInterface;
// A session whose peer shows no traffic this long is closed by the node.
inline constexpr std::chrono::minutes kDefaultPeerIdleTimeout{30};
// Every HTTP request and tool run of the node is bounded by this.
inline constexpr std::chrono::seconds kNodeCallTimeLimit{30};

// A child of `ctx` that ends after kNodeCallTimeLimit.
Context boundedCall(const Context& ctx);

// {public key text, key pair} of the file's identity key, created when missing.
Result<std::pair<std::string, identity::KeyPair>> loadRelayKeysFromNodeConfig(const std::string& configPath);

// GET /api/sessions for one relay and status (both percent-encoded).
Result<std::vector<protocol::Session>> fetchSessions(const Context& ctx, const std::string& controlURL,
                                                     const std::string& relayId, const std::string& status);
Status activateSession(const Context& ctx, const std::string& controlURL, const std::string& sessionId,
                       const std::string& relayId, const identity::PrivateKey& key);
// The close of a session this relay serves, signed with the relay's key.
Status closeSessionAsRelay(const Context& ctx, const std::string& controlURL, const std::string& sessionId,
                           const identity::PrivateKey& key);

// One pass of the peer-sync task; a positive `peerIdleTimeout` closes the
// sessions whose peers have been idle that long.
Status syncAllocatedPeers(const Context& ctx, const std::string& configPath, const std::string& controlURL,
                          const std::string& relayId, const std::string& iface,
                          std::chrono::seconds peerIdleTimeout = std::chrono::seconds::zero(),
                          metrics::PeerSyncStats* stats = nullptr);

struct PeerSyncTask {
  std::string configPath;
  std::string controlURL;
  std::string relayId;
  std::string iface;
  std::chrono::nanoseconds interval{0};                                // 0 or less: 10 seconds
  std::chrono::nanoseconds accountInterval{0};                         // 0 or less: no accounting pass
  metrics::PeerSyncStats* stats = nullptr;                             // counted into when set
  std::chrono::nanoseconds peerIdleTimeout = kDefaultPeerIdleTimeout;  // 0: never
};

// Runs until the context ends: a sync pass every interval, an accounting pass
// every account interval; failures are logged and the next tick tries again.
void syncPeerLoop(const Context& ctx, const PeerSyncTask& task);

// `runCommand`: NAME ARGS with both streams captured; "%s %s: %w: %s" on failure.
Status runCommand(const Context& ctx, const std::string& name, const std::vector<std::string>& args);

}  // namespace vorl::cli
