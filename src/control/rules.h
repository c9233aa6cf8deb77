#pragma once
// The rules every store applies before it changes anything: required fields,
// whose key must have signed a request, which relay a session goes to, which
// tunnel address it gets and how session identifiers are made.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "control/store.h"
#include "economy/solana.h"
#include "protocol/pool.h"
#include "protocol/records.h"
#include "protocol/refusals.h"

namespace vorl::control {

inline constexpr const char* kRelayOnline = "online";
inline constexpr const char* kSessionAllocated = "allocated";
inline constexpr const char* kSessionActive = "active";
inline constexpr const char* kSessionClosed = "closed";
inline constexpr const char* kUnknown = "unknown";

// Refusals that several stores and operations share; their texts are the
// protocol's, so a relay or a client can tell them apart.
using protocol::Refusal;

// The session a receipt id names besides itself: "<id>-<n>", a later receipt
// of tunnel session <id>, gives <id>; any other id gives "". A receipt that
// names a stored session must come from that session's relay.
std::string_view receiptSessionBase(std::string_view receiptId);

// Every text field of a request has a length no honest sender reaches: ids,
// keys and signatures 128 bytes, names, regions and labels 256, targets and
// URLs 1 KiB, raw amounts 100 digits; a receipt's client key and target as
// the relay bounds them (protocol/bounds.h). A longer one is refused with "KEY is
// too long" before any other work.
Status checkTextLengths(const void* record, const protocol::RecordInfo& info);
template <class Rec>
Status checkTextLengths(const Rec& record) {
  return checkTextLengths(&record, protocol::recordInfo<Rec>());
}

// A receipt's client key and target hold no control character (protocol/bounds.h):
// its signed text joins its fields with line feeds, so one inside either could
// make two receipts share a signature. Refused with "KEY holds a control character".
Status checkReceiptTexts(const SessionReceipt& receipt);

// A signed request's timestamp must lie within `maxSkew` of `nowUnix`, so a
// captured request cannot be replayed for ever; 0 turns the check off. A
// zero timestamp is left to the required-field rules.
Status checkClockSkew(std::int64_t timestamp, std::int64_t nowUnix, std::chrono::seconds maxSkew);

// A receipt the store has not stored yet against `limits` at `nowUnix`:
// its start not after its end, its end neither beyond maxFuture ahead nor
// older than maxAge, its bytes each way within (duration + 1 s) at
// maxBytesPerSecond, the duration counting at most maxAge (saturating, so
// no sum wraps).
Status checkNewReceipt(const ReceiptLimits& limits, const SessionReceipt& receipt, std::int64_t nowUnix);

// Required fields, no control character in the relay's texts that clients
// print (id, name, region, publicUrl, capacity, WireGuard key and endpoint),
// then the signature against the request's own key.
Status validateRegister(const protocol::RegisterRelayRequest& req);
// Required fields, then the signature against the relay's registered key.
Status validateHeartbeat(std::string_view relayPublicKey, const protocol::HeartbeatRequest& req);
// Required fields, no control character in the client key (its sessions'
// receipts carry it), then the signature against the request's own client key.
Status validateCreateSession(const protocol::CreateSessionRequest& req);
// Required fields, addresses, amount, then the signature against the relay's key.
Status validateStakeDeclaration(std::string_view relayPublicKey, const protocol::StakeDeclaration& decl);

// The status a signed declaration is stored with: "declared" when it names
// no transaction, else what the chain says of it; an RPC failure refuses it.
// May wait seconds: callers hold no lock and no connection meanwhile.
Status checkStakeOnChain(const Context& ctx, const economy::SolanaVerifier& verifier, protocol::StakeDeclaration& decl);

// How many records a list returns: `limit` when it is in 1..max, else `fallback`.
struct ListLimit {
  std::int64_t max;
  std::int64_t fallback;
  std::int64_t of(std::int64_t limit) const { return limit >= 1 && limit <= max ? limit : fallback; }
};
inline constexpr ListLimit kReceiptListLimit{500, 100};
inline constexpr ListLimit kEpochListLimit{100, 25};

// Pages of session changes (GET /api/sessions with updatedSince, afterId or limit).
inline constexpr const char* kBadSessionPageLimit = "limit must be 1 to 1000";
inline constexpr const char* kBadUpdatedSince = "updatedSince must be whole Unix seconds";
// The page the query values ask for; none when all three are empty (the
// whole list, as before paging). Bad values are refused with the texts above.
Result<std::optional<SessionPage>> parseSessionPage(std::string_view updatedSince, std::string_view afterId,
                                                    std::string_view limit);
// The first stamp a page reads (RFC 3339, as stored), comparable as text
// with stored stamps: "" before 1970; none past the year 9999, where no
// session can have changed.
std::optional<std::string> pageStartStamp(std::int64_t updatedSince);
// True when a session changed at `updatedAt` with `id` lies past the page's
// start `stamp` (pageStartStamp) and `afterId`.
bool pastPageStart(const protocol::Session& s, std::string_view stamp, std::string_view afterId);

// Field checks that need no stored data; the signatures need the stored keys.
Status requireActivateFields(const protocol::ActivateSessionRequest& req);
Status requireCloseFields(const protocol::CloseSessionRequest& req);
Status verifyActivate(std::string_view relayPublicKey, const protocol::ActivateSessionRequest& req);
Status verifyClose(std::string_view clientPublicKey, const protocol::CloseSessionRequest& req);
// A close may come from the session's client or from its relay: the client
// key is tried first, and a request signed by neither gets the client key's refusal.
Status verifyCloseBy(std::string_view clientPublicKey, std::string_view relayPublicKey,
                     const protocol::CloseSessionRequest& req);

// Online, advertising a WireGuard key and endpoint, and matching both
// preferences when given.
bool eligibleRelay(const protocol::Relay& relay, const protocol::CreateSessionRequest& req);
// The eligible relay with the byte-wise smallest id; preferences never fall back.
Result<protocol::Relay> selectRelay(std::span<const protocol::Relay> relays, const protocol::CreateSessionRequest& req);

// How a declaration's stake check ended, as SolanaVerifier::onCheck hears it.
inline constexpr std::string_view kStakeCheckVerified = "verified";    // the transaction proves the transfer
inline constexpr std::string_view kStakeCheckUnchecked = "unchecked";  // no transaction named, or no RPC endpoint
inline constexpr std::string_view kStakeCheckRefused = "refused";      // the check failed or could not be made

// Addresses in the session pool (protocol/pool.h).
inline constexpr std::uint64_t kPoolAddresses = protocol::kPoolLastHost - protocol::kPoolFirstHost + 1;
// The lowest pool address "PREFIX.N/32" held by no session that is not closed.
Result<std::string> allocateMemoryAddress(std::span<const protocol::Session> sessions);

std::string valueOrDefault(std::string_view value, std::string_view fallback);

// RFC 3339 in UTC to the whole second ("2025-03-04T05:06:07Z"); fractions are dropped.
std::string formatTime(std::chrono::system_clock::time_point t);
// The same into `out`, whose room is reused.
void formatTimeInto(std::string& out, std::chrono::system_clock::time_point t);

}  // namespace vorl::control
