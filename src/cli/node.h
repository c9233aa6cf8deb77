#pragma once
// Pieces the node commands share (one file per command group or two).

#include <string>

#include "cli/node_sync.h"
#include "common/context.h"
#include "config/config.h"
#include "relay/relay.h"

namespace vorl::cli {

// The relay service settings a node configuration file holds.
relay::Config relayConfigFrom(const config::NodeConfig& file);

// Starts the peer-sync task (tunnel/tunnel.h) beside the relay service; it
// lives as long as the process.
void startPeerSync(const Context& ctx, const PeerSyncTask& task);

}  // namespace vorl::cli
