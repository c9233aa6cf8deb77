#pragma once
// The relay list of the control plane, as the client commands look relays up.

#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "protocol/records.h"

namespace vorl::cli {

// GET /api/relays; a refusal is "control plane returned STATUS LINE".
Result<std::vector<protocol::Relay>> fetchRelays(const Context& ctx, const std::string& controlUrl);
// The relay with exactly this id, or "relay ID not found".
Result<protocol::Relay> findRelay(const Context& ctx, const std::string& controlUrl, const std::string& relayId);

}  // namespace vorl::cli
