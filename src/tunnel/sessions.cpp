/*
 * Reads one relay's session lists from the control plane and posts relay-signed activation and
 * close requests. Every list goes through fetchList, which caps the answer at kSessionListBytes
 * and refuses the whole list if any id is not a plain name. fetchChangedSessions pages through
 * changes with a cursor made of each session's updatedAt stamp, turned into seconds by
 * unixOfStamp, and its id. whileRegistered wraps any call with at most one retry after
 * re-registration.
 */
#include "tunnel/sessions.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <optional>
#include <string_view>

#include <fmt/core.h>

#include "accounting/receipt_file.h"
#include "api/jsonhttp.h"
#include "common/clock.h"
#include "common/text.h"
#include "protocol/messages.h"
#include "protocol/refusals.h"
#include "tunnel/tunnel.h"

namespace vorl::tunnel {

using protocol::Session;

namespace {

// Session lists of a busy relay run long; beyond this the answer is refused.
constexpr std::size_t kSessionListBytes = 64u << 20;

std::string listQuery(const std::string& relayId, const std::string& status) {
  return "/api/sessions?relayId=" + api::queryValue(relayId) + "&status=" + api::queryValue(status);
}

Result<std::vector<Session>> fetchList(const Context& ctx, const std::string& url) {
  std::vector<Session> sessions;
  if (auto got = api::fetchJSON(boundedCall(ctx), url, sessions, kSessionListBytes); !got) return fail(got.error());
  for (const auto& s : sessions) {
    if (!accounting::plainName(s.id))
      return fail(fmt::format("control plane returned a session id that is not plain: {}", text::quote(s.id)));
  }
  return sessions;
}

// The Unix seconds of a control-plane stamp ("2025-03-04T05:06:07Z").
std::optional<std::int64_t> unixOfStamp(std::string_view t) {
  using namespace std::chrono;
  // Each 'd' must be an ASCII digit and every other character must match exactly, so a stamp with
  // fractional seconds, an offset or a space instead of 'T' is refused.
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
  if (t.size() != kShape.size()) return std::nullopt;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (kShape[i] == 'd' ? (t[i] < '0' || t[i] > '9') : t[i] != kShape[i]) return std::nullopt;
  }
  auto num = [&](std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (t[i] - '0');
    return v;
  };
  const year_month_day date{year(num(0, 4)), month(static_cast<unsigned>(num(5, 2))),
                            day(static_cast<unsigned>(num(8, 2)))};
  const int h = num(11, 2), m = num(14, 2), s = num(17, 2);
  // date.ok() rejects days such as 2025-02-30, and a seconds value of 60 is allowed for a leap
  // second.
  if (!date.ok() || h > 23 || m > 59 || s > 60) return std::nullopt;
  // For example, "1970-01-02T00:00:01Z" gives 86400 seconds for the day plus 1, so 86401.
  return duration_cast<seconds>(sys_days(date).time_since_epoch()).count() + h * 3600 + m * 60 + s;
}

}  // namespace

Result<std::vector<Session>> fetchSessions(const Context& ctx, const std::string& controlURL,
                                           const std::string& relayId, const std::string& status) {
  return fetchList(ctx, api::controlURL(controlURL, listQuery(relayId, status)));
}

Result<ChangedSessions> fetchChangedSessions(const Context& ctx, const std::string& controlURL,
                                             const std::string& relayId, const std::string& status, ChangeCursor from) {
  ChangedSessions out;
  out.last = from;
  // `at` is the cursor of the page being asked for, and `next` grows to the furthest (second, id)
  // seen on that page.
  for (ChangeCursor at = std::move(from);;) {
    const std::string url =
        api::controlURL(controlURL, fmt::format("{}&updatedSince={}&afterId={}&limit={}", listQuery(relayId, status),
                                                at.updatedSince, api::queryValue(at.afterId), kSessionPageLimit));
    auto page = fetchList(ctx, url);
    if (!page) return fail(page.error());
    ChangeCursor next = at;
    for (const Session& s : *page) {
      auto second = unixOfStamp(s.updatedAt);
      if (!second) return fail(fmt::format("control plane returned a session changed at {}", text::quote(s.updatedAt)));
      // The defaulted <=> compares seconds first and then id, so among rows with the same stamp
      // the largest id wins.
      next = std::max(next, ChangeCursor{*second, s.id});
    }
    const auto size = static_cast<std::int64_t>(page->size());
    out.sessions.insert(out.sessions.end(), std::make_move_iterator(page->begin()),
                        std::make_move_iterator(page->end()));
    out.last = std::max(out.last, next);
    // The loop stops on a page that is not exactly full, including an empty one, or on a page that
    // did not move the cursor, such as a repeated page, so it cannot loop forever.
    if (size != kSessionPageLimit || next == at) return out;
    at = std::move(next);
  }
}

Status whileRegistered(const std::function<Status()>& reRegister, const std::function<Status()>& call) {
  auto st = call();
  if (st) return {};
  // The retry happens only when reRegister is set, the refusal is RelayNotRegistered and
  // reRegister succeeds; otherwise the first error is returned unchanged.
  if (!reRegister || protocol::refusalOf(st.error()) != protocol::Refusal::RelayNotRegistered || !reRegister()) {
    return fail(st.error());
  }
  if (auto retried = call(); !retried) return fail(retried.error());
  return {};
}

Status activateSession(const Context& ctx, const std::string& controlURL, const std::string& sessionId,
                       const std::string& relayId, const identity::PrivateKey& key) {
  protocol::ActivateSessionRequest req;
  req.sessionId = sessionId;
  req.relayId = relayId;
  req.timestamp = unixNow();
  // The timestamp is filled in before signing because the signed message is built from the
  // request.
  req.signature = identity::Sign(key, protocol::ActivateSessionMessage(req));
  // The answer is parsed but not used: only the status of the post is returned.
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
