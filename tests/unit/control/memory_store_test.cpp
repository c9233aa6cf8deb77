/*
 * Exercises the in-memory store: it joins the shared store contract suite, then checks behaviour
 * only this store shows. The fixture injects a clock that returns its own `now`, so each test
 * moves time by hand and reads exact stamps back. Receipts go in through the testing insert, which
 * skips request checks. A testing hook lets a test stall or fail the reward-epoch computation to
 * observe how the store locks and rolls back.
 */
#include "control/memory_store.h"

#include <fmt/format.h>

#include <atomic>
#include <future>
#include <stdexcept>

#include "store_contract.h"

namespace vorl::control::testing {
namespace {

using namespace std::chrono;

// Runs every StoreContract test against this store. setClock down-casts the generic Store, which
// holds because make always builds a MemoryStore.
INSTANTIATE_TEST_SUITE_P(
    Memory, StoreContract,
    ::testing::Values(StoreTraits{
        .name = "Memory",
        .make = [] { return std::unique_ptr<Store>(NewMemoryStore()); },
        .setClock = [](Store& s, MemoryStore::Clock c) { dynamic_cast<MemoryStore&>(s).setClock(std::move(c)); },
    }),
    storeName);

class MemoryStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lambda captures the fixture, so any later change to `now` in a test body reaches every
    // stamp the store writes.
    store->setClock([this] { return now; });
  }

  // Each test gets a fresh store, so relays, sessions and receipts from one test never reach
  // another.
  std::unique_ptr<MemoryStore> store = NewMemoryStore();
  Context ctx = Context::background();
  system_clock::time_point now{seconds{1741064767}};  // 2025-03-04T05:06:07Z
  // Two distinct keys: relayKey registers relay "r", while clientKey signs sessions and also
  // serves as a key that does not own "r".
  TestKey relayKey = TestKey::make();
  TestKey clientKey = TestKey::make();
};

TEST_F(MemoryStoreTest, EveryStampComesFromTheStoreClock) {
  EXPECT_EQ(store->RegisterRelay(ctx, registerRequest(relayKey, "r"))->lastSeen, "2025-03-04T05:06:07Z");
  // After a 1.5 s step the stamp moves by exactly one second, so fractions are dropped, not
  // rounded.
  now += 1500ms;
  EXPECT_EQ(store->Heartbeat(ctx, heartbeatRequest(relayKey, "r", 1, 1, 1))->lastSeen, "2025-03-04T05:06:08Z");

  now += 1h;
  Session late = store->CreateSession(ctx, sessionRequest(clientKey)).value();
  EXPECT_EQ(late.createdAt, "2025-03-04T06:06:08Z");
  now += 1s;
  auto active = store->ActivateSession(ctx, activateRequest(relayKey, late.id, "r")).value();
  // Activation keeps the creation stamp and advances only updatedAt.
  EXPECT_EQ(active.createdAt, "2025-03-04T06:06:08Z");
  EXPECT_EQ(active.updatedAt, "2025-03-04T06:06:09Z");
  now += 1s;
  EXPECT_EQ(store->CloseSession(ctx, closeRequest(clientKey, late.id))->updatedAt, "2025-03-04T06:06:10Z");

  // Lists order by the stamped text, not by the order of arrival.
  now -= 24h;
  // Created last but stamped a day before the first session, so it must be listed first.
  Session early = store->CreateSession(ctx, sessionRequest(clientKey)).value();
  auto sessions = store->ListRelaySessions(ctx, "", "").value();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0].id, early.id);

  // older and third get the same stamp a day back, and newer gets one a day ahead. The limit of
  // two below must therefore pick third over older, since the stamp alone does not separate them.
  auto older = store->CreateRewardEpoch(ctx, {"old", 1, 2, "", "1", "0"}).value();
  now += 48h;
  auto newer = store->CreateRewardEpoch(ctx, {"new", 3, 4, "", "1", "0"}).value();
  now -= 48h;
  store->CreateRewardEpoch(ctx, {"third", 5, 6, "", "1", "0"}).value();
  EXPECT_EQ(older.createdAt, "2025-03-03T06:06:10Z");
  auto epochs = store->ListRewardEpochs(ctx, 2).value();  // the last two created, newest stamp first
  ASSERT_EQ(epochs.size(), 2u);
  EXPECT_EQ(epochs[0].epochId, "new");
  EXPECT_EQ(epochs[1].epochId, "third");
  EXPECT_EQ(newer.createdAt, "2025-03-05T06:06:10Z");

  // The stake declaration is stamped from the same clock, so it carries the day-back stamp too.
  auto d = store->SaveStakeDeclaration(ctx, stakeDeclaration(relayKey, "r"));
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->createdAt, "2025-03-03T06:06:10Z");
}

TEST_F(MemoryStoreTest, EncodedRelayListIsReusedUntilARelayChanges) {
  ASSERT_TRUE(store->RegisterRelay(ctx, registerRequest(relayKey, "r")));
  // The result is dereferenced below, so comparing the handles checks that the same encoded buffer
  // is handed out again, not merely an equal re-encoding.
  auto first = store->ListRelaysJSON(ctx).value();
  EXPECT_EQ(store->ListRelaysJSON(ctx).value(), first);

  // A refused heartbeat changes nothing, so the list stays valid.
  auto forged = heartbeatRequest(clientKey, "r", 5, 5, 5);
  // clientKey does not own relay "r", so the heartbeat is refused and the relay is left unchanged.
  ASSERT_FALSE(store->Heartbeat(ctx, forged));
  // A new session does not touch any relay, so the cached encoding must survive it.
  ASSERT_TRUE(store->CreateSession(ctx, sessionRequest(clientKey)));
  EXPECT_EQ(store->ListRelaysJSON(ctx).value(), first);

  // An accepted heartbeat changes the counters of "r", so the next call must encode again and
  // match a fresh encode of ListRelays.
  ASSERT_TRUE(store->Heartbeat(ctx, heartbeatRequest(relayKey, "r", 5, 6, 7)));
  auto second = store->ListRelaysJSON(ctx).value();
  EXPECT_NE(second, first);
  EXPECT_EQ(*second, protocol::encode(store->ListRelays(ctx).value()));

  // Registering a second relay also drops the cached encoding.
  ASSERT_TRUE(store->RegisterRelay(ctx, registerRequest(clientKey, "a")));
  auto third = store->ListRelaysJSON(ctx).value();
  EXPECT_EQ(*third, protocol::encode(store->ListRelays(ctx).value()));
  EXPECT_NE(*third, *second);
  EXPECT_NE(first->find(R"("bytesIn":0)"), std::string::npos);  // a kept list is never changed
}

// Builds receipt i to stress packing. The session id is 32 hex digits, unique per i. Relay and
// client texts repeat every 7 and 13 receipts, so pooled texts are shared. Starts are negative and
// byte counts sit at the top of uint64. endedAtUnix grows with i, so the tests below expect higher
// i first.
SessionReceipt rawReceipt(int i) {
  SessionReceipt r;
  r.sessionId = fmt::format("{:032x}", i);
  r.relayId = fmt::format("relay-{}", i % 7);
  r.clientPubKey = fmt::format("client-{}", i % 13);
  r.target = i % 2 ? "wireguard" : "example.com:443";
  r.startedAtUnix = -i;
  r.endedAtUnix = 1000000 + i;
  // Max uint64 minus i; for i = 0 every bit stays set.
  r.bytesIn = 18446744073709551615ULL - static_cast<std::uint64_t>(i);
  r.bytesOut = static_cast<std::uint64_t>(i);
  r.relayPubKey = fmt::format("{:044}", i % 7);
  // An 88-character signature of one letter, cycling through A to Z by i.
  r.signature = std::string(88, static_cast<char>('A' + i % 26));
  return r;
}

TEST_F(MemoryStoreTest, PackedReceiptsComeBackExactly) {
  // End times fall from 9e9 to 6e9 in insertion order, so listing latest end first should return
  // this vector unchanged.
  std::vector<SessionReceipt> odd(4);
  // Every field but the id and the end keeps its default.
  odd[0].sessionId = "empty-everything-else";
  odd[0].endedAtUnix = 9000000000;
  odd[1] = rawReceipt(1);
  odd[1].sessionId.clear();  // an empty session id is still a key
  odd[1].target = "ünïcode\n\"quoted\"";
  odd[1].endedAtUnix = 8000000000;
  odd[2] = rawReceipt(2);
  odd[2].signature = std::string(3 << 20, 's');  // larger than one storage block
  odd[2].endedAtUnix = 7000000000;
  odd[3] = rawReceipt(3);
  odd[3].relayId = odd[3].relayPubKey;  // one pooled text in two roles
  odd[3].endedAtUnix = 6000000000;
  for (const auto& r : odd) store->insertReceiptForTesting(r);
  EXPECT_EQ(store->ListReceipts(ctx, 500).value(), odd);
}

TEST_F(MemoryStoreTest, RepeatedSessionIdsAreDroppedAcrossTableGrowth) {
  constexpr int kCount = 3000;
  // 3000 distinct ids, enough inserts to make the id table grow.
  for (int i = 0; i < kCount; ++i) store->insertReceiptForTesting(rawReceipt(i));
  for (int i = 0; i < kCount; ++i) {
    auto replay = rawReceipt(i);
    // Each replay differs from its original, so a stored replay would show up in the comparison
    // below.
    replay.bytesIn = 1;
    replay.endedAtUnix = 5000000 + i;  // would sort first if it were stored
    store->insertReceiptForTesting(replay);
  }
  // Only the 500 latest-ending originals come back, i = 2999 down to 2500, unchanged by the
  // replays.
  auto last = store->ListReceipts(ctx, 500).value();
  ASSERT_EQ(last.size(), 500u);
  for (std::size_t i = 0; i < last.size(); ++i) EXPECT_EQ(last[i], rawReceipt(kCount - 1 - static_cast<int>(i)));

  // After all that growth a new id is still accepted. Ending latest, it lists first.
  store->insertReceiptForTesting(rawReceipt(kCount));
  EXPECT_EQ(store->ListReceipts(ctx, 1).value().at(0), rawReceipt(kCount));
}

TEST_F(MemoryStoreTest, AnEpochIsComputedWithoutHoldingUpOtherRequests) {
  ASSERT_TRUE(store->RegisterRelay(ctx, registerRequest(relayKey, "r")));
  // 1000 receipts all end at 1500, inside e1's window of 1000 to 2000.
  for (int i = 0; i < 1000; ++i) {
    SessionReceipt r;
    r.sessionId = fmt::format("s{}", i);
    r.relayId = "r";
    r.endedAtUnix = 1500;
    r.bytesIn = 1 << 20;
    store->insertReceiptForTesting(r);
  }
  std::promise<void> computing, resume;
  std::shared_future<void> resumed = resume.get_future().share();
  std::atomic<int> calls{0};
  // Called from inside the epoch computation. The first call signals that computing has begun and
  // then blocks until resume is set.
  store->setEpochHookForTesting([&] {
    if (calls++ > 0) return;  // only the first creation waits
    computing.set_value();
    resumed.wait_for(60s);  // bounded even if the test fails half-way
  });
  const CreateRewardEpochRequest req{"e1", 1000, 2000, "", "1073741824", "0"};
  // Runs e1 on its own thread, where it blocks in the hook.
  auto first = std::async(std::launch::async, [&] { return store->CreateRewardEpoch(ctx, req); });
  // Waits until e1 is mid-computation, so the checks below run while it is in flight.
  ASSERT_EQ(computing.get_future().wait_for(60s), std::future_status::ready);

  // Under an exclusive hold these would wait for the computation, which
  // waits for them. Its id and window are taken already: a receipt ending
  // inside is refused, one outside is not, and another window is free.
  auto others = std::async(std::launch::async, [&] {
    // Starts one second past e1's end, so it does not overlap.
    const CreateRewardEpochRequest next{"e2", 2001, 3000, "", "1073741824", "0"};
    // The && chain stops at the first failing call and yields false. e3 shares only second 2000
    // with e1 and is refused, so windows include both ends. Only e2 is listed while e1 is
    // unfinished.
    return store->ListRelays(ctx).has_value() && store->Heartbeat(ctx, heartbeatRequest(relayKey, "r", 1, 2, 3)) &&
           store->CreateRewardEpoch(ctx, req).error().message() == "reward epoch already exists" &&
           store->CreateRewardEpoch(ctx, {"e3", 2000, 2001, "", "1", "0"}).error().message() ==
               "epoch window overlaps epoch e1" &&
           store->SaveReceipt(ctx, receipt(relayKey, "r", "late", 2000)).error().message() ==
               "receipt arrived after its epoch was created" &&
           store->SaveReceipt(ctx, receipt(relayKey, "r", "early", 999)).has_value() &&
           store->CreateRewardEpoch(ctx, next).has_value() && store->ListRewardEpochs(ctx, 10)->size() == 1;
  });
  // A bounded wait: a lock held across the computation would make this time out instead of hanging
  // the test.
  ASSERT_EQ(others.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(others.get());
  // Releases the hook so e1 can finish.
  resume.set_value();
  auto e1 = first.get();
  ASSERT_TRUE(e1) << e1.error().message();
  // All 1000 pre-inserted receipts count. The one ending at 999 lies outside the window, and the
  // one at 2000 was refused.
  EXPECT_EQ(e1->receiptCount, 1000u);
  // Both e1 and e2 are now listed.
  EXPECT_EQ(store->ListRewardEpochs(ctx, 10)->size(), 2u);
}

// An epoch whose computation fails gives its id and window back.
TEST_F(MemoryStoreTest, AFailedEpochReleasesItsIdAndWindow) {
  ASSERT_TRUE(store->RegisterRelay(ctx, registerRequest(relayKey, "r")));
  // The hook throws from inside the computation, and CreateRewardEpoch lets the exception escape.
  store->setEpochHookForTesting([] { throw std::runtime_error("out of memory"); });
  EXPECT_THROW(store->CreateRewardEpoch(ctx, {"e1", 1000, 2000, "", "1", "0"}), std::runtime_error);
  store->setEpochHookForTesting(nullptr);
  // A receipt ending inside the window is accepted again, showing the window was released.
  EXPECT_TRUE(store->SaveReceipt(ctx, receipt(relayKey, "r", "s1", 1500)));
  // The same id is free again, and the retry counts the receipt saved after the failure.
  auto e1 = store->CreateRewardEpoch(ctx, {"e1", 1000, 2000, "", "1", "0"});
  ASSERT_TRUE(e1) << e1.error().message();
  EXPECT_EQ(e1->receiptCount, 1u);
}

}  // namespace
}  // namespace vorl::control::testing
