#pragma once
// The control-plane calls of the tunnel books: the session lists of one
// relay, and the relay-signed activation and close of a session.

#include <compare>
#include <cstdint>
#include <functional>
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

// A place in the control plane's order of session changes: a session's last
// change (Unix seconds), then its id.
struct ChangeCursor {
  std::int64_t updatedSince = 0;
  std::string afterId;
  auto operator<=>(const ChangeCursor&) const = default;
};
inline constexpr std::int64_t kSessionPageLimit = 1000;
struct ChangedSessions {
  std::vector<protocol::Session> sessions;
  ChangeCursor last;  // of the furthest session read; the start when none was
};
// The sessions of one relay and status changed since `from`, read a page of
// kSessionPageLimit at a time until a page comes back shorter. A control
// plane that does not page (it answers more, or the same again) ends it too.
Result<ChangedSessions> fetchChangedSessions(const Context& ctx, const std::string& controlURL,
                                             const std::string& relayId, const std::string& status, ChangeCursor from);
// `call`, tried once more after `reRegister` (when set) succeeds if the
// control plane refused it as "relay not registered".
Status whileRegistered(const std::function<Status()>& reRegister, const std::function<Status()>& call);
Status activateSession(const Context& ctx, const std::string& controlURL, const std::string& sessionId,
                       const std::string& relayId, const identity::PrivateKey& key);
// The close of a session this relay serves, signed with the relay's key.
Status closeSessionAsRelay(const Context& ctx, const std::string& controlURL, const std::string& sessionId,
                           const identity::PrivateKey& key);

}  // namespace vorl::tunnel
