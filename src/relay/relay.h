#pragma once
// The relay node's TCP service: a one-line JSON handshake names a target,
// the relay dials it and then moves bytes both ways on the zero-copy data
// path (net/pump.h); when the first direction ends it signs a receipt, writes it
// to the receipt directory and submits it. One event loop per core.

#include <string>

#include "common/context.h"
#include "common/error.h"
#include "metrics/relay_stats.h"

namespace vorl::relay {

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
  bool operator==(const Config&) const = default;
};

// Every empty field that has a default gets it.
Config withDefaults(Config config);

// Loads the identity, registers, starts the heartbeat, listens and serves
// until `ctx` ends (its error is returned) or listening fails. After binding
// it logs "relay bound to HOST:PORT" with the real port.
// `stats` (when given) is where it counts, for a metrics endpoint.
Status Run(const Context& ctx, Config config, metrics::RelayStats* stats = nullptr);

}  // namespace vorl::relay
