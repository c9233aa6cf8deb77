#pragma once
// The control plane reaches its state only through Store. Every operation
// takes the request's Context first, records are passed and returned by value,
// and a failed operation changes nothing. A relay's publicKey and a session's
// clientPublicKey never change once stored (registering a relay id again
// with another key is refused), so a key read before a signature check still
// holds when the change is written.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "accounting/receipt.h"
#include "common/context.h"
#include "common/error.h"
#include "economy/solana.h"
#include "merkle/merkle.h"
#include "protocol/records.h"

namespace vorl::control {

using accounting::SessionReceipt;
using protocol::ActivateSessionRequest;
using protocol::CloseSessionRequest;
using protocol::CreateRewardEpochRequest;
using protocol::CreateSessionRequest;
using protocol::HeartbeatRequest;
using protocol::ReceiptLeaf;
using protocol::RegisterRelayRequest;
using protocol::Relay;
using protocol::RewardEpoch;
using protocol::Session;
using protocol::StakeDeclaration;

// What a store holds at one moment, for metrics. Reading it must stay cheap:
// counters kept up to date, never a walk over receipts or sessions.
struct StoreStats {
  std::uint64_t relays = 0;
  std::uint64_t relaysSeenLastMinute = 0;  // registered or heard from within 60 seconds
  std::uint64_t sessionsAllocated = 0;
  std::uint64_t sessionsActive = 0;
  std::uint64_t sessionsClosed = 0;
  std::uint64_t receipts = 0;
  std::uint64_t stakeDeclarations = 0;
  std::uint64_t rewardEpochs = 0;
  std::uint64_t freeAddresses = 0;  // pool addresses no open session holds
  bool operator==(const StoreStats&) const = default;
};

// How sessions end besides being closed by their client.
struct SessionLimits {
  // Sessions not closed that one client key may hold; 0: no limit.
  std::int64_t maxPerClient = 0;
  // A session still "allocated" this long after its creation is closed; 0: never.
  std::chrono::seconds allocationTimeout{0};
};

// What a new receipt must meet besides its signature and its session's
// relay; a zero turns that check off. A receipt already stored is answered
// accepted without them: a resend is never refused.
struct ReceiptLimits {
  // Its end at most this far past now (the signed requests' clock skew);
  // beyond, the refusal passes with time.
  std::chrono::seconds maxFuture{0};
  // Its end at most this long ago.
  std::chrono::seconds maxAge{0};
  // Bytes each way at most this many per second of its duration plus one.
  std::uint64_t maxBytesPerSecond = 0;
  bool operator==(const ReceiptLimits&) const = default;
};

// The mark of a failure that is the store's, not the request's: its database
// cannot be reached or gave up for a passing reason (a restart, a deadlock).
// The same request may well succeed later.
inline Error storeUnavailable(std::string message) {
  return Error(std::move(message), std::make_error_code(std::errc::resource_unavailable_try_again));
}
inline bool isStoreUnavailable(const Error& e) { return e.is(std::errc::resource_unavailable_try_again); }

// The most receipts one batch of the batch route holds.
inline constexpr std::size_t kReceiptBatchMax = 1000;

// The most sessions one page of changes holds, and the default.
inline constexpr std::int64_t kSessionPageMax = 1000;

// Where a page of session changes starts. Pages are ordered by (last change,
// id): a session's `updatedAt` to the second, then its id byte-wise, so that
// the last session of one page and its second start the next.
struct SessionPage {
  std::int64_t updatedSince = 0;         // Unix seconds: sessions changed in this second or later
  std::string afterId;                   // within the second of updatedSince, only ids after this one
  std::int64_t limit = kSessionPageMax;  // 1 to kSessionPageMax
};

// That an epoch counted a receipt: the receipt as the receipts list shows
// it, its leaf's place and the audit path (RFC 6962 PATH) to the epoch's root.
struct ReceiptProof {
  std::string epochId;
  SessionReceipt receipt;
  std::uint64_t leafIndex = 0;
  std::uint64_t treeSize = 0;
  std::vector<merkle::Digest> auditPath;
  std::string receiptsRoot;  // as the epoch record shows it
};

// The most leaves one page of an epoch's leaves holds, and the default.
inline constexpr std::int64_t kLeafPageMax = 1000;

class Store {
 public:
  virtual ~Store() = default;

  virtual Result<Session> ActivateSession(const Context& ctx, ActivateSessionRequest req) = 0;
  virtual Result<Session> CloseSession(const Context& ctx, CloseSessionRequest req) = 0;
  virtual Result<RewardEpoch> CreateRewardEpoch(const Context& ctx, CreateRewardEpochRequest req) = 0;
  virtual Result<Session> CreateSession(const Context& ctx, CreateSessionRequest req) = 0;
  virtual Result<Relay> Heartbeat(const Context& ctx, HeartbeatRequest req) = 0;
  virtual Result<std::vector<SessionReceipt>> ListReceipts(const Context& ctx, std::int64_t limit) = 0;
  // The receipts of one session: those whose id is `sessionId` or
  // "<sessionId>-n" (n a positive decimal without leading zeros), the
  // highest n first (the id itself counts as 1), at most the list limit.
  virtual Result<std::vector<SessionReceipt>> ListSessionReceipts(const Context& ctx, std::string sessionId,
                                                                  std::int64_t limit) = 0;
  virtual Result<std::vector<Session>> ListRelaySessions(const Context& ctx, std::string relayId,
                                                         std::string status) = 0;
  // The sessions changed since `page`, filtered as ListRelaySessions filters,
  // in (last change, id) order, at most `page.limit`. With both filters set
  // it costs what changed, not the history.
  virtual Result<std::vector<Session>> ListChangedSessions(const Context& ctx, std::string relayId, std::string status,
                                                           SessionPage page) = 0;
  virtual Result<std::vector<Relay>> ListRelays(const Context& ctx) = 0;
  virtual Result<std::vector<RewardEpoch>> ListRewardEpochs(const Context& ctx, std::int64_t limit) = 0;
  virtual Result<std::vector<StakeDeclaration>> ListStakeDeclarations(const Context& ctx) = 0;
  // The proof that epoch `epochId` counted receipt `sessionId`, from the leaf
  // hashes kept at its creation; refused with EpochNotFound or
  // ReceiptNotInEpoch (also for an epoch stored before epochs committed).
  virtual Result<ReceiptProof> ProveReceipt(const Context& ctx, std::string epochId, std::string sessionId) = 0;
  // The receipts of relay `relayId` that epoch `epochId` counted, in tree
  // order (session id byte-wise), those after `afterId` only, at most
  // `limit` (1 to kLeafPageMax); refused with EpochNotFound.
  virtual Result<std::vector<ReceiptLeaf>> ListEpochLeaves(const Context& ctx, std::string epochId, std::string relayId,
                                                           std::string afterId, std::int64_t limit) = 0;
  virtual Result<Relay> RegisterRelay(const Context& ctx, RegisterRelayRequest req) = 0;
  // Accepted receipts, including a repeat of a stored sessionId, which is not stored again.
  virtual Status SaveReceipt(const Context& ctx, SessionReceipt receipt) = 0;
  virtual Result<StakeDeclaration> SaveStakeDeclaration(const Context& ctx, StakeDeclaration decl) = 0;

  // Heartbeat and SaveReceipt for many requests at once: they never wait on
  // I/O in the caller's thread (an I/O thread may call them) and answer
  // through `done`, at once or later on a thread of the store's, once what
  // they changed is durable. A store may so share one commit between many
  // requests. Each receipt gets its own outcome, in order. The defaults run
  // the plain calls, which suits a store that never waits.
  using RelayDone = std::function<void(Result<Relay>)>;
  using ReceiptsDone = std::function<void(std::vector<Status>)>;
  virtual void HeartbeatThen(const Context& ctx, HeartbeatRequest req, RelayDone done);
  virtual void SaveReceiptsThen(const Context& ctx, std::vector<SessionReceipt> receipts, ReceiptsDone done);

  // Whether HeartbeatThen and SaveReceiptsThen may wait on I/O in the
  // caller's thread: the defaults do when the plain calls do.
  virtual bool handOffMayWait() const { return mayWait(); }

  // False when no call ever waits on I/O (only on CPU and short locks), so a
  // server may run the quick calls on its I/O threads.
  virtual bool mayWait() const { return true; }

  // Called once before serving; takes no lock.
  virtual void SetStakeVerifier(economy::SolanaVerifier verifier) = 0;
  // Called once before serving (no limits until then).
  virtual void SetSessionLimits(SessionLimits limits) = 0;
  // Called once before serving; until then no receipt meets checkNewReceipt.
  virtual void SetReceiptLimits(ReceiptLimits limits) { (void)limits; }
  // Closes the sessions allocated longer than the allocation timeout ago;
  // returns how many. Creations do this too, before they count and allocate.
  virtual Result<std::int64_t> CloseExpiredAllocations(const Context& ctx) = 0;

  // The relay list already encoded as a reply body (a JSON array). Stores that
  // can tell when a relay changed keep it between changes; the default
  // encodes ListRelays every time.
  virtual Result<std::shared_ptr<const std::string>> ListRelaysJSON(const Context& ctx);

  // The counts above; the default says the store cannot give them.
  virtual Result<StoreStats> Stats(const Context& ctx);
};

}  // namespace vorl::control
