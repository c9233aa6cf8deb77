// The counts every Store gives its metrics: what is stored, sessions by
// status, open addresses left in the pool and relays heard from lately.

#include "store_contract.h"

namespace vorl::control::testing {
namespace {

TEST_P(StoreContract, StatsCountWhatIsStored) {
  auto empty = store().Stats(ctx);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(*empty, (StoreStats{.freeAddresses = 253}));

  mustRegister(registerRequest(relayKey, "r"));
  mustRegister(registerRequest(otherKey, "q"));
  Session a = mustCreate(sessionRequest(clientKey));
  Session b = mustCreate(sessionRequest(clientKey));
  mustCreate(sessionRequest(clientKey));
  ASSERT_TRUE(store().ActivateSession(ctx, activateRequest(a.relayId == "q" ? otherKey : relayKey, a.id, a.relayId)));
  ASSERT_TRUE(store().CloseSession(ctx, closeRequest(clientKey, b.id)));
  (void)store().CloseSession(ctx, closeRequest(clientKey, b.id));  // a second close counts once, if allowed
  ASSERT_TRUE(store().SaveReceipt(ctx, receipt(relayKey, "r", "s1", 1000)));
  ASSERT_TRUE(store().SaveReceipt(ctx, receipt(relayKey, "r", "s1", 1000)));  // a replay is not stored
  ASSERT_TRUE(store().SaveStakeDeclaration(ctx, stakeDeclaration(relayKey, "r")));

  auto got = store().Stats(ctx);
  ASSERT_TRUE(got) << got.error().message();
  StoreStats want;
  want.relays = 2;
  want.relaysSeenLastMinute = 2;
  want.sessionsAllocated = 1;
  want.sessionsActive = 1;
  want.sessionsClosed = 1;
  want.receipts = 1;
  want.stakeDeclarations = 1;
  want.freeAddresses = 251;
  EXPECT_EQ(*got, want);
}

}  // namespace
}  // namespace vorl::control::testing
