#pragma once
// MemoryStore: the Store kept in process memory, lost at exit, guarded by one
// reader/writer lock. Signatures and the on-chain stake check run with no lock
// held; what they relied on is checked again under the exclusive lock.

#include <chrono>
#include <functional>
#include <memory>

#include "control/store.h"

namespace vorl::control {

class MemoryStore final : public Store {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  MemoryStore();
  ~MemoryStore() override;
  MemoryStore(const MemoryStore&) = delete;
  MemoryStore& operator=(const MemoryStore&) = delete;

  // Replaces the system clock, e.g. with a fixed time in tests.
  void setClock(Clock clock);
  void SetStakeVerifier(economy::SolanaVerifier verifier) override;
  void SetSessionLimits(SessionLimits limits) override;
  void SetReceiptLimits(ReceiptLimits limits) override;
  Result<std::int64_t> CloseExpiredAllocations(const Context& ctx) override;

  Result<Session> ActivateSession(const Context& ctx, ActivateSessionRequest req) override;
  Result<Session> CloseSession(const Context& ctx, CloseSessionRequest req) override;
  Result<RewardEpoch> CreateRewardEpoch(const Context& ctx, CreateRewardEpochRequest req) override;
  Result<Session> CreateSession(const Context& ctx, CreateSessionRequest req) override;
  Result<Relay> Heartbeat(const Context& ctx, HeartbeatRequest req) override;
  Result<std::vector<SessionReceipt>> ListReceipts(const Context& ctx, std::int64_t limit) override;
  Result<std::vector<SessionReceipt>> ListSessionReceipts(const Context& ctx, std::string sessionId,
                                                          std::int64_t limit) override;
  Result<std::vector<Session>> ListRelaySessions(const Context& ctx, std::string relayId, std::string status) override;
  Result<std::vector<Session>> ListChangedSessions(const Context& ctx, std::string relayId, std::string status,
                                                   SessionPage page) override;
  Result<std::vector<Relay>> ListRelays(const Context& ctx) override;
  Result<std::vector<RewardEpoch>> ListRewardEpochs(const Context& ctx, std::int64_t limit) override;
  Result<std::vector<StakeDeclaration>> ListStakeDeclarations(const Context& ctx) override;
  Result<ReceiptProof> ProveReceipt(const Context& ctx, std::string epochId, std::string sessionId) override;
  Result<std::vector<ReceiptLeaf>> ListEpochLeaves(const Context& ctx, std::string epochId, std::string relayId,
                                                   std::string afterId, std::int64_t limit) override;
  Result<Relay> RegisterRelay(const Context& ctx, RegisterRelayRequest req) override;
  Status SaveReceipt(const Context& ctx, SessionReceipt receipt) override;
  Result<StakeDeclaration> SaveStakeDeclaration(const Context& ctx, StakeDeclaration decl) override;

  // Counters kept as sessions change; relays are compared by their last-seen stamp.
  Result<StoreStats> Stats(const Context& ctx) override;
  // Kept encoded between relay changes.
  Result<std::shared_ptr<const std::string>> ListRelaysJSON(const Context& ctx) override;
  // Only the stake check waits on the network, and the server gives it a lane of its own.
  bool mayWait() const override { return false; }

  // Stores a receipt with no signature or relay check (duplicates are still
  // dropped); only for filling a store in tests and benchmarks.
  void insertReceiptForTesting(const SessionReceipt& receipt);
  // Stores a session as it is, stamps and status included, with no rule
  // applied (a known id is left alone); only for filling a store in benchmarks.
  void insertSessionForTesting(const Session& session);
  // Runs `hook` while a reward epoch is computed, with no lock held.
  void setEpochHookForTesting(std::function<void()> hook);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

std::unique_ptr<MemoryStore> NewMemoryStore();

}  // namespace vorl::control
