#pragma once
// The relay node's TCP service: a one-line JSON handshake names a target,
// the relay dials it and then moves bytes both ways on the zero-copy data
// path (net/pump.h); once both directions have ended (or it sat idle) it
// signs a receipt for every byte, writes it to the receipt directory, closes
// the connection and submits the receipt. One event loop per core.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "metrics/relay_stats.h"

namespace vorl::outbox {
class Outbox;
}

namespace vorl::relay {

inline constexpr std::chrono::minutes kDefaultIdleTimeout{10};
inline constexpr std::chrono::minutes kDefaultInterimReceiptInterval{5};
inline constexpr std::size_t kDefaultMaxConnectionsPerSource = 256;

struct Config {
  std::string id;
  std::string name;
  std::string region;
  std::string listen;
  std::string publicUrl;
  std::string controlUrl;
  std::string capacity;
  std::string identityPath;
  std::string receiptDir;
  std::string wireGuardPublicKey;
  std::string wireGuardEndpoint;
  // Lets clients reach loopback, private, link-local and similar addresses.
  bool allowPrivateTargets = false;
  // A relayed connection where no byte moved either way this long is closed
  // and billed (0: never).
  std::chrono::nanoseconds idleTimeout{kDefaultIdleTimeout};
  // A connection open longer than this is billed in increments on the way (0: never).
  std::chrono::nanoseconds interimReceiptInterval{kDefaultInterimReceiptInterval};
  // Connections, handshaking or relayed, one source address may hold (an
  // IPv6 source by its /64; loopback is not counted; 0: no limit).
  std::size_t maxConnectionsPerSource = kDefaultMaxConnectionsPerSource;
  // Connections, handshaking or relayed, the relay holds at once (0: as many
  // as the open file limit less its reserve has room for, two descriptors each).
  std::size_t maxConnections = 0;
  bool operator==(const Config&) const = default;
};

// Every empty field that has a default gets it.
Config withDefaults(Config config);

struct RunOptions {
  metrics::RelayStats* stats = nullptr;        // where it counts, for a metrics endpoint
  metrics::PeerSyncStats* peerSync = nullptr;  // accepted tunnel bills, counted by the outbox
  // Called once the receipt outbox is open, before serving: the node's other
  // tasks bill through the same outbox, and register the relay again through
  // `reRegister` when told it is not registered.
  std::function<void(outbox::Outbox&, std::function<Status()> reRegister)> onOutbox;
};

// Loads the identity, registers (again until accepted, and whenever told it
// is not registered), starts the heartbeat and the receipt outbox, listens
// and serves until `ctx` ends (its error is returned) or listening fails.
// After binding it logs "relay bound to HOST:PORT" with the real port.
Status Run(const Context& ctx, Config config, RunOptions options = {});

}  // namespace vorl::relay
