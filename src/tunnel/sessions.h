#pragma once
// The control-plane calls of the tunnel books: the session lists of one
// relay, and the relay-signed activation and close of a session.

#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "identity/identity.h"
#include "protocol/records.h"

namespace vorl::tunnel {

// GET /api/sessions for one relay and status (both percent-encoded); only
// plain session ids are taken, as they name receipt files.
Result<std::vector<protocol::Session>> fetchSessions(const Context& ctx, const std::string& controlURL,
                                                     const std::string& relayId, const std::string& status);
Status activateSession(const Context& ctx, const std::string& controlURL, const std::string& sessionId,
                       const std::string& relayId, const identity::PrivateKey& key);
// The close of a session this relay serves, signed with the relay's key.
Status closeSessionAsRelay(const Context& ctx, const std::string& controlURL, const std::string& sessionId,
                           const identity::PrivateKey& key);

}  // namespace vorl::tunnel
