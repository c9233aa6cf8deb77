#include "tunnel/sessions.h"

#include <fmt/core.h>

#include "accounting/receipt_file.h"
#include "api/jsonhttp.h"
#include "common/clock.h"
#include "common/text.h"
#include "protocol/messages.h"
#include "tunnel/tunnel.h"

namespace vorl::tunnel {

using protocol::Session;

namespace {

// Session lists of a busy relay run long; beyond this the answer is refused.
constexpr std::size_t kSessionListBytes = 64u << 20;

}  // namespace

Result<std::vector<Session>> fetchSessions(const Context& ctx, const std::string& controlURL,
                                           const std::string& relayId, const std::string& status) {
  const std::string url = api::controlURL(
      controlURL, "/api/sessions?relayId=" + api::queryValue(relayId) + "&status=" + api::queryValue(status));
  std::vector<Session> sessions;
  if (auto got = api::fetchJSON(boundedCall(ctx), url, sessions, kSessionListBytes); !got) return fail(got.error());
  for (const auto& s : sessions) {
    if (!accounting::plainName(s.id))
      return fail(fmt::format("control plane returned a session id that is not plain: {}", text::quote(s.id)));
  }
  return sessions;
}

Status activateSession(const Context& ctx, const std::string& controlURL, const std::string& sessionId,
                       const std::string& relayId, const identity::PrivateKey& key) {
  protocol::ActivateSessionRequest req;
  req.sessionId = sessionId;
  req.relayId = relayId;
  req.timestamp = unixNow();
  req.signature = identity::Sign(key, protocol::ActivateSessionMessage(req));
  Session answer;
  if (auto st = api::postJSON(boundedCall(ctx), api::controlURL(controlURL, "/api/sessions/activate"), req, answer);
      !st) {
    return fail(st.error());
  }
  return {};
}

Status closeSessionAsRelay(const Context& ctx, const std::string& controlURL, const std::string& sessionId,
                           const identity::PrivateKey& key) {
  protocol::CloseSessionRequest req;
  req.sessionId = sessionId;
  req.timestamp = unixNow();
  req.signature = identity::Sign(key, protocol::CloseSessionMessage(req));
  Session answer;
  if (auto st = api::postJSON(boundedCall(ctx), api::controlURL(controlURL, "/api/sessions/close"), req, answer); !st) {
    return fail(st.error());
  }
  return {};
}

}  // namespace vorl::tunnel
