/*
 * Checks what relays and clients send before anything is stored: required fields, control
 * characters, text lengths, clock skew, receipt time and rate bounds, and signatures over the
 * protocol's message for each request. It also picks the relay for a new session, hands out a
 * client address from the pool, and formats times as whole-second UTC text. Session change pages
 * use that text: a page starts where a parsed page stamp and id left off. Each function works only
 * on its arguments and keeps no state between calls.
 */
#include "control/rules.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <initializer_list>
#include <utility>

#include <fmt/format.h>

#include "common/text.h"
#include "economy/economy.h"
#include "identity/identity.h"
#include "protocol/bounds.h"
#include "protocol/messages.h"
#include "protocol/pool.h"

namespace vorl::control {

using protocol::ActivateSessionRequest;
using protocol::CloseSessionRequest;
using protocol::CreateSessionRequest;
using protocol::HeartbeatRequest;
using protocol::RegisterRelayRequest;
using protocol::Relay;
using protocol::Session;
using protocol::StakeDeclaration;

namespace {

// Byte limits applied by maxTextLength; sizes are counted in bytes, not characters.
constexpr std::size_t kIdBytes = 128;
constexpr std::size_t kLabelBytes = 256;
constexpr std::size_t kUrlBytes = 1024;
constexpr std::size_t kAmountDigits = 100;

// Any key not listed falls back to kIdBytes, so a new text field that needs more than 128 bytes
// must get its own entry here or it is refused.
std::size_t maxTextLength(std::string_view key) {
  // A receipt's texts that a relay's client chose: the relay refuses longer ones at the handshake.
  if (key == "clientPubKey") return protocol::kMaxClientKeyBytes;
  if (key == "target") return protocol::kMaxTargetBytes;
  for (std::string_view k : {"amountRaw", "rewardPerGiBRaw", "minimumStakeRaw", "totalRewardRaw"}) {
    if (key == k) return kAmountDigits;
  }
  for (std::string_view k : {"publicUrl", "wireGuardEndpoint"}) {
    if (key == k) return kUrlBytes;
  }
  for (std::string_view k : {"name", "region", "capacity", "preferredRegion", "status", "createdAt"}) {
    if (key == k) return kLabelBytes;
  }
  return kIdBytes;  // ids, keys, signatures
}

// The first of `fields` (key, text) that holds a control character, as "KEY holds a control character".
Status refuseControlCharacters(std::initializer_list<std::pair<std::string_view, const std::string*>> fields) {
  // Fields are tested in the order given, so the error names the first offending field.
  for (auto [key, text] : fields) {
    if (protocol::hasControlCharacter(*text)) return fail(protocol::controlCharacterText(key));
  }
  return {};
}

}  // namespace

// Only the two texts a relay's client chose are tested here; the relay's own fields are not.
Status checkReceiptTexts(const SessionReceipt& receipt) {
  return refuseControlCharacters({{"clientPubKey", &receipt.clientPubKey}, {"target", &receipt.target}});
}

// Walks the record's field table and measures only text fields. The const_cast is there because
// `at` takes a non-const pointer; the value is only read.
Status checkTextLengths(const void* record, const protocol::RecordInfo& info) {
  for (std::size_t i = 0; i < info.count; ++i) {
    const protocol::FieldInfo& f = info.fields[i];
    if (f.kind != protocol::FieldKind::Text) continue;
    const auto* value = static_cast<const std::string*>(f.at(const_cast<void*>(record)));
    if (value->size() > maxTextLength(f.key)) return fail(fmt::format("{} is too long", f.key));
  }
  return {};
}

Status checkClockSkew(std::int64_t timestamp, std::int64_t nowUnix, std::chrono::seconds maxSkew) {
  // A zero or negative maxSkew turns the check off, and a zero timestamp always passes. Example:
  // now 1000, timestamp 1100, maxSkew 60 gives distance 100 > 60, refused.
  if (maxSkew.count() <= 0 || timestamp == 0) return {};
  // Compared as a distance that cannot overflow, whatever the timestamp.
  const std::uint64_t distance = timestamp > nowUnix
                                     ? static_cast<std::uint64_t>(timestamp) - static_cast<std::uint64_t>(nowUnix)
                                     : static_cast<std::uint64_t>(nowUnix) - static_cast<std::uint64_t>(timestamp);
  if (distance > static_cast<std::uint64_t>(maxSkew.count())) return fail(Refusal::ClockSkew);
  return {};
}

Status checkNewReceipt(const ReceiptLimits& limits, const SessionReceipt& receipt, std::int64_t nowUnix) {
  // Because start never exceeds end past this point, the duration below is never negative, which
  // keeps the unsigned cast sound.
  if (receipt.startedAtUnix > receipt.endedAtUnix) return fail(Refusal::ReceiptStartsAfterEnd);
  // Differences in 128 bits: the times are whatever the relay signed.
  const auto end = static_cast<__int128>(receipt.endedAtUnix);
  const auto now = static_cast<__int128>(nowUnix);
  // Each bound is off when its limit is zero or less.
  if (limits.maxFuture.count() > 0 && end - now > limits.maxFuture.count()) return fail(Refusal::ReceiptInFuture);
  if (limits.maxAge.count() > 0 && now - end > limits.maxAge.count()) return fail(Refusal::ReceiptTooOld);
  if (limits.maxBytesPerSecond > 0) {
    // A start is the relay's word too: a duration longer than the oldest end
    // accepted earns no more room, or a start in 1970 would lift any bound.
    __int128 duration = end - receipt.startedAtUnix;
    if (limits.maxAge.count() > 0) duration = std::min<__int128>(duration, limits.maxAge.count());
    // The +1 gives a receipt that starts and ends in the same second one second of room. Example:
    // 1000 bytes per second with start == end allows 1000 bytes. With maxAge 3600 and a start of
    // 0, the duration is capped at 3600, allowing 3,601,000.
    const unsigned __int128 seconds = static_cast<unsigned __int128>(duration) + 1;
    const unsigned __int128 allowed = seconds * limits.maxBytesPerSecond;
    if (receipt.bytesIn > allowed || receipt.bytesOut > allowed) return fail(Refusal::ReceiptTooFast);
  }
  return {};
}

// Gives the session id for a receipt id "<base>-<digits>", else empty. "abc-12" gives "abc",
// "a-b-3" gives "a-b", while "abc-", "-5" and "abc-1x" give "". Leading zeros are accepted, so
// "abc-01" gives "abc".
std::string_view receiptSessionBase(std::string_view receiptId) {
  const std::size_t dash = receiptId.rfind('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == receiptId.size()) return {};
  for (char c : receiptId.substr(dash + 1)) {
    if (c < '0' || c > '9') return {};
  }
  return receiptId.substr(0, dash);
}

// Cheap presence and text checks run before the signature check.
Status validateRegister(const RegisterRelayRequest& req) {
  if (req.id.empty() || req.name.empty() || req.publicUrl.empty()) {
    return fail("id, name, and publicUrl are required");
  }
  if (req.publicKey.empty() || req.signature.empty() || req.timestamp == 0) {
    return fail("publicKey, signature, and timestamp are required");
  }
  // Clients print these: a relay must not write into a user's terminal.
  if (auto st = refuseControlCharacters({{"id", &req.id},
                                         {"name", &req.name},
                                         {"region", &req.region},
                                         {"publicUrl", &req.publicUrl},
                                         {"capacity", &req.capacity},
                                         {"wireGuardPublicKey", &req.wireGuardPublicKey},
                                         {"wireGuardEndpoint", &req.wireGuardEndpoint}});
      !st) {
    return fail(st.error());
  }
  // The key checked is the one carried in the request itself, so this proves only that the sender
  // holds that key.
  return identity::Verify(req.publicKey, protocol::RegisterMessage(req), req.signature);
}

// The key is supplied by the caller rather than taken from the request.
Status validateHeartbeat(std::string_view relayPublicKey, const HeartbeatRequest& req) {
  if (req.signature.empty() || req.timestamp == 0) return fail("signature and timestamp are required");
  return identity::Verify(relayPublicKey, protocol::HeartbeatMessage(req), req.signature);
}

Status validateCreateSession(const CreateSessionRequest& req) {
  if (req.clientPublicKey.empty() || req.clientWireGuardPublicKey.empty() || req.signature.empty() ||
      req.timestamp == 0) {
    return fail("clientPublicKey, clientWireGuardPublicKey, signature, and timestamp are required");
  }
  // The key is the client key of the session's receipts, which may hold none;
  // line breaks inside it would still verify, as Base64 skips them.
  if (auto st = refuseControlCharacters({{"clientPublicKey", &req.clientPublicKey}}); !st) return fail(st.error());
  return identity::Verify(req.clientPublicKey, protocol::CreateSessionMessage(req), req.signature);
}

// Both addresses and the amount are validated before the signature, so a malformed declaration
// fails with the validator's own error.
Status validateStakeDeclaration(std::string_view relayPublicKey, const StakeDeclaration& decl) {
  if (decl.relayId.empty() || decl.solanaWallet.empty() || decl.tokenMint.empty() || decl.amountRaw.empty()) {
    return fail("relayId, solanaWallet, tokenMint, and amountRaw are required");
  }
  if (decl.signature.empty() || decl.timestamp == 0) return fail("signature and timestamp are required");
  if (auto s = economy::ValidateSolanaAddress(decl.solanaWallet); !s) return fail(s.error());
  if (auto s = economy::ValidateSolanaAddress(decl.tokenMint); !s) return fail(s.error());
  if (auto s = economy::ValidateRawAmount(decl.amountRaw); !s) return fail(s.error());
  return identity::Verify(relayPublicKey, protocol::StakeDeclarationMessage(decl), decl.signature);
}

// Checks presence only; verifyActivate checks the signature once the caller has the relay's key.
Status requireActivateFields(const ActivateSessionRequest& req) {
  if (req.sessionId.empty() || req.relayId.empty() || req.signature.empty() || req.timestamp == 0) {
    return fail("sessionId, relayId, signature, and timestamp are required");
  }
  return {};
}

// Checks presence only; verifyClose or verifyCloseBy checks the signature once the keys are known.
Status requireCloseFields(const CloseSessionRequest& req) {
  if (req.sessionId.empty() || req.signature.empty() || req.timestamp == 0) {
    return fail("sessionId, signature, and timestamp are required");
  }
  return {};
}

// Writes decl.status on every path: it starts as declared, which a declaration without a
// transaction keeps. Only the verifier's status replaces it. onCheck, when set, hears "verified"
// only for the verified status; any other status from the verifier is reported as unchecked.
Status checkStakeOnChain(const Context& ctx, const economy::SolanaVerifier& verifier, StakeDeclaration& decl) {
  auto tell = [&](std::string_view outcome) {
    if (verifier.onCheck) verifier.onCheck(outcome);
  };
  decl.status = economy::kStakeDeclared;
  if (decl.stakeTxSignature.empty()) {
    tell(kStakeCheckUnchecked);
    return {};
  }
  auto checked =
      verifier.VerifyStakeTransaction(ctx, decl.stakeTxSignature, decl.solanaWallet, decl.tokenMint, decl.amountRaw);
  // A refusal leaves the status at declared and returns the verifier's own error.
  if (!checked) {
    tell(kStakeCheckRefused);
    return fail(checked.error());
  }
  decl.status = checked->status;
  tell(decl.status == economy::kStakeVerified ? kStakeCheckVerified : kStakeCheckUnchecked);
  return {};
}

Status verifyActivate(std::string_view relayPublicKey, const ActivateSessionRequest& req) {
  return identity::Verify(relayPublicKey, protocol::ActivateSessionMessage(req), req.signature);
}

Status verifyClose(std::string_view clientPublicKey, const CloseSessionRequest& req) {
  return identity::Verify(clientPublicKey, protocol::CloseSessionMessage(req), req.signature);
}

// The client's key is tried first. The relay's key is tried only when that fails and the relay key
// is non-empty; kCloseLookup yields '' when the session has no relay. If both fail, the client's
// error is returned.
Status verifyCloseBy(std::string_view clientPublicKey, std::string_view relayPublicKey,
                     const CloseSessionRequest& req) {
  auto byClient = verifyClose(clientPublicKey, req);
  if (byClient || relayPublicKey.empty()) return byClient;
  if (verifyClose(relayPublicKey, req)) return {};
  return byClient;
}

// Applies the same filters as kSelectRelay: online, both WireGuard fields set, and the preferred
// id and region when given.
bool eligibleRelay(const Relay& relay, const CreateSessionRequest& req) {
  if (relay.status != kRelayOnline || relay.wireGuardPublicKey.empty() || relay.wireGuardEndpoint.empty()) {
    return false;
  }
  if (!req.preferredRelayId.empty() && relay.id != req.preferredRelayId) return false;
  if (!req.preferredRegion.empty() && relay.region != req.preferredRegion) return false;
  return true;
}

// Keeps the lowest eligible id. Because the test is strict, the earlier entry wins when two ids
// are equal. The result is a copy of the relay.
Result<Relay> selectRelay(std::span<const Relay> relays, const CreateSessionRequest& req) {
  const Relay* best = nullptr;
  for (const Relay& r : relays) {
    // std::string compares as unsigned bytes, which is the order wanted.
    if (eligibleRelay(r, req) && (best == nullptr || r.id < best->id)) best = &r;
  }
  if (best == nullptr) return fail(Refusal::NoEligibleRelay);
  return *best;
}

namespace {

using protocol::kPoolFirstHost;
using protocol::kPoolLastHost;
constexpr std::string_view kHostSuffix = "/32";

// The host number N when `address` is exactly the pool's prefix, N and "/32"
// as the pool writes it, else 0. Other texts never collide with a pool address.
int poolHost(std::string_view address) {
  constexpr std::string_view prefix = protocol::kPoolPrefix;
  constexpr std::string_view suffix = kHostSuffix;
  if (!address.starts_with(prefix) || !address.ends_with(suffix)) return 0;
  std::string_view digits = address.substr(prefix.size(), address.size() - prefix.size() - suffix.size());
  if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0')) return 0;
  int n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

// The lowest host number not held by an open session wins; closed sessions free their address. The
// range test keeps indexes inside `used`.
Result<std::string> allocateMemoryAddress(std::span<const Session> sessions) {
  std::array<bool, 256> used{};
  for (const Session& s : sessions) {
    if (s.status == kSessionClosed) continue;
    int n = poolHost(s.clientAddress);
    if (n >= kPoolFirstHost && n <= kPoolLastHost) used[static_cast<std::size_t>(n)] = true;
  }
  for (int n = kPoolFirstHost; n <= kPoolLastHost; ++n) {
    if (!used[static_cast<std::size_t>(n)]) return fmt::format("{}{}{}", protocol::kPoolPrefix, n, kHostSuffix);
  }
  return fail(Refusal::PoolExhausted);
}

std::string valueOrDefault(std::string_view value, std::string_view fallback) {
  return std::string(value.empty() ? fallback : value);
}

// Flooring drops fractions of a second. Output is fixed-width YYYY-MM-DDTHH:MM:SSZ for four-digit
// years, so string order matches time order, which pastPageStart relies on. The min keeps the copy
// inside the buffer.
void formatTimeInto(std::string& out, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto secs = floor<seconds>(t);
  auto days = floor<std::chrono::days>(secs);
  year_month_day ymd{days};
  hh_mm_ss hms{secs - days};
  char text[64];
  const auto end =
      fmt::format_to_n(text, sizeof text, "{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                       hms.minutes().count(), hms.seconds().count());
  out.assign(text, std::min(end.size, sizeof text));
}

std::string formatTime(std::chrono::system_clock::time_point t) {
  std::string out;
  formatTimeInto(out, t);
  return out;
}

// All three texts empty means no paging was asked for, which gives an empty optional. Otherwise
// each given value must be whole decimal text, and limit must lie in 1..kSessionPageMax. afterId
// is taken as given, and a negative updatedSince is allowed.
Result<std::optional<SessionPage>> parseSessionPage(std::string_view updatedSince, std::string_view afterId,
                                                    std::string_view limit) {
  if (updatedSince.empty() && afterId.empty() && limit.empty()) return std::optional<SessionPage>();
  // Whole decimal text only: from_chars alone would take "12abc" as 12.
  auto whole = [](std::string_view text, std::int64_t& out) {
    const char* end = text.data() + text.size();
    auto [at, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc() && at == end;
  };
  SessionPage page;
  if (!updatedSince.empty() && !whole(updatedSince, page.updatedSince)) return fail(kBadUpdatedSince);
  page.afterId = afterId;
  if (!limit.empty() && (!whole(limit, page.limit) || page.limit < 1 || page.limit > kSessionPageMax)) {
    return fail(kBadSessionPageLimit);
  }
  return std::optional<SessionPage>(std::move(page));
}

// A negative start gives "", which sorts before every stamp, so every session passes. A start past
// the last four-digit year gives nullopt, since no fixed-width stamp exists for it and the caller
// must decide.
std::optional<std::string> pageStartStamp(std::int64_t updatedSince) {
  constexpr std::int64_t kLastSecondOf9999 = 253402300799;
  if (updatedSince < 0) return std::string();
  if (updatedSince > kLastSecondOf9999) return std::nullopt;
  return formatTime(std::chrono::system_clock::time_point(std::chrono::seconds(updatedSince)));
}

// The comparison is strict on (stamp, id), so the session named by afterId at that second is
// excluded, as VORL_CHANGED_AFTER's ">" does. std::string compares ids as unsigned bytes, like
// COLLATE "C".
bool pastPageStart(const Session& s, std::string_view stamp, std::string_view afterId) {
  return s.updatedAt > stamp || (s.updatedAt == stamp && s.id > afterId);
}

}  // namespace vorl::control
