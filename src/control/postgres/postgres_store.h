#pragma once
// PostgresStore: the Store kept in five PostgreSQL tables, so that state
// survives restarts and several control planes can share one database.
// Every statement takes its values as parameters.
//
// The connection text is handed to libpq (URL or key=value form) after one
// parameter of ours is taken out of it: vorl_pool_size, the number of
// connections the store keeps at most (default 8). The text may hold a
// password: it is never logged, and error texts never show the password.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "control/store.h"

namespace vorl::control {

class PostgresStore final : public Store {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  ~PostgresStore() override;
  PostgresStore(const PostgresStore&) = delete;
  PostgresStore& operator=(const PostgresStore&) = delete;

  // Creates the tables and indexes that are missing and adds missing
  // columns; existing rows stay. Part of opening.
  Status Migrate(const Context& ctx);
  // Closes the pool's connections; later operations fail.
  Status Close();
  void SetStakeVerifier(economy::SolanaVerifier verifier) override;
  void SetSessionLimits(SessionLimits limits) override;
  void SetReceiptLimits(ReceiptLimits limits) override;
  Result<std::int64_t> CloseExpiredAllocations(const Context& ctx) override;
  // Replaces the system clock that stamps relays' lastSeen and decides which
  // allocations expired, e.g. in tests.
  void setClock(Clock clock);
  std::size_t poolSize() const;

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
  // Group commit: heartbeats and receipts that arrive while a batch is
  // written wait for the next one, and share its statements and its commit;
  // each is answered after that commit.
  void HeartbeatThen(const Context& ctx, HeartbeatRequest req, RelayDone done) override;
  void SaveReceiptsThen(const Context& ctx, std::vector<SessionReceipt> receipts, ReceiptsDone done) override;
  bool handOffMayWait() const override { return false; }
  Result<StakeDeclaration> SaveStakeDeclaration(const Context& ctx, StakeDeclaration decl) override;
  // One query of counts.
  Result<StoreStats> Stats(const Context& ctx) override;

  // How many fresh transactions a session creation gets when it loses the
  // race for an address; tests lower it to see the database's refusal.
  void setCreateAttemptsForTesting(int attempts);

 private:
  friend Result<std::unique_ptr<PostgresStore>> OpenPostgres(const Context& ctx, std::string_view dsn);
  struct Impl;
  explicit PostgresStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Connects, checks the connection and brings the schema up to date, all
// within `ctx`. Errors are the driver's or the database's texts.
Result<std::unique_ptr<PostgresStore>> OpenPostgres(const Context& ctx, std::string_view dsn);

}  // namespace vorl::control
