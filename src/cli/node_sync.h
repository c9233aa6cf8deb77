#pragma once
// The node's tunnel commands (`node sync-peers`, `node submit-accounting`)
// and what the node commands take from the tunnel books (tunnel/tunnel.h).

#include "config/config.h"
#include "tunnel/tunnel.h"

namespace vorl::cli {

using config::kDefaultRelayInterface;
using tunnel::boundedCall;
using tunnel::kDefaultPeerIdleTimeout;
using tunnel::PeerSyncTask;

}  // namespace vorl::cli
