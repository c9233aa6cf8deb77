/*
 * Contract tests that each store given to the parameterised StoreContract fixture must pass,
 * driving it only through its public operations and comparing results or error text. snapshot()
 * gathers everything the list operations show, so a test can prove that a refused call changed
 * nothing. Where stores may differ, a test branches on a traits() flag. Time-dependent cases set
 * the store's clock through traits().setClock. The on-chain stake check is replaced through
 * useVerifier by a lambda that returns a canned HTTP reply, built by reply() and verifiedAnswer().
 */
#include "store_contract.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <future>
#include <iomanip>
#include <limits>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "protocol/codec.h"
#include "protocol/refusals.h"

namespace vorl::control::testing {
namespace {

using namespace std::chrono_literals;

// The text every signature check is expected to give, shared by the relay, session, receipt and
// stake tests.
constexpr const char* kBadSignature = "signature verification failed";

template <class T>
std::string errorOf(const Result<T>& r) {
  // Success maps to a fixed marker, so success and failure compare as one string in EXPECT_EQ;
  // later tests use "(success)" as their ok value.
  return r ? std::string("(success)") : r.error().message();
}

bool isStoreTime(const std::string& t) {
  // Both ends are anchored, so a stamp with fractional seconds or a numeric offset does not match;
  // only whole-second UTC with a Z suffix passes.
  static const std::regex re(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z$)");
  return std::regex_match(t, re);
}

// An RPC answer proving that `wallet` moved `amount` of `mint`.
std::string verifiedAnswer(std::string_view amount) {
  // Braces are doubled because fmt::format reads single braces as placeholders. The answer carries
  // a null err and one transferChecked instruction naming kMint, kWallet and the amount as a
  // decimal string.
  return fmt::format(
      R"({{"jsonrpc":"2.0","id":1,"result":{{"slot":42,"meta":{{"err":null,"preTokenBalances":[],)"
      R"("postTokenBalances":[],"innerInstructions":[]}},"transaction":{{"message":{{"instructions":[)"
      R"({{"program":"spl-token","programId":"TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA",)"
      R"("parsed":{{"type":"transferChecked","info":{{"mint":"{}","authority":"{}","tokenAmount":{{"amount":"{}"}}}}}}}}]}}}}}}}})",
      kMint, kWallet, amount);
}

// The status code and the status line are kept apart because a failed check quotes the line, as
// the "500 Internal Server Error" case expects.
Result<http::Response> reply(int status, std::string statusLine, std::string body) {
  http::Response r;
  r.status = status;
  r.statusLine = std::move(statusLine);
  r.body = std::move(body);
  return r;
}

// Everything a store shows through its list operations.
struct Snapshot {
  std::vector<Relay> relays;
  std::vector<SessionReceipt> receipts;
  std::vector<Session> sessions;
  std::vector<StakeDeclaration> stakes;
  std::vector<RewardEpoch> epochs;
  // The defaulted comparison is member by member, and vectors compare element by element, so a
  // snapshot matches only if every list is in the same order.
  bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(Store& s) {
  Context c = Context::background();
  // 500 receipts and 100 epochs are the largest limits those lists take, and empty filters list
  // sessions of every relay and status, so nothing stored is cut off.
  return {s.ListRelays(c).value(), s.ListReceipts(c, 500).value(), s.ListRelaySessions(c, "", "").value(),
          s.ListStakeDeclarations(c).value(), s.ListRewardEpochs(c, 100).value()};
}

protocol::CreateRewardEpochRequest epochRequest(std::string id, std::int64_t start = 0, std::int64_t end = 4000000000) {
  // The window defaults to 0..4000000000 and the mint to empty, which the overlap test treats as
  // the default mint. With "1073741824" as the fifth field a GiB of billable bytes earns
  // 1073741824 raw; with "1" it earns 1. The sixth field is the stake minimum.
  return {std::move(id), start, end, "", "1073741824", "0"};
}

// A mint other than the default one, for epochs that may share a window.
constexpr const char* kOtherMint = "So11111111111111111111111111111111111111112";

using protocol::Refusal;
// Refusal texts come from protocol::refusalText, so the expectations follow the protocol's wording
// instead of repeating literals.
std::string textOf(Refusal kind) { return std::string(protocol::refusalText(kind)); }

// The session ids of the stored receipts (up to the list's most).
std::set<std::string> receiptIds(Store& st) {
  // A set drops order, so callers compare which receipts are stored without depending on list
  // order.
  std::set<std::string> out;
  const auto listed = st.ListReceipts(Context::background(), 500).value();
  for (const SessionReceipt& r : listed) out.insert(r.sessionId);
  return out;
}

// The outcomes of saving `receipts` as one batch (SaveReceiptsThen).
std::vector<std::string> saveBatch(Store& st, std::vector<SessionReceipt> receipts) {
  const std::size_t n = receipts.size();
  // The promise sits in a shared_ptr held by the callback, so it still exists if the store answers
  // after this function has returned on a timeout.
  auto done = std::make_shared<std::promise<std::vector<Status>>>();
  auto answered = done->get_future();
  st.SaveReceiptsThen(Context::background(), std::move(receipts),
                      [done](std::vector<Status> out) { done->set_value(std::move(out)); });
  // The wait is bounded, so a store that never calls back fails the test instead of hanging it.
  // The placeholder answers still match the batch in size, and each fails its comparison.
  if (answered.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "the batch was never answered";
    return std::vector<std::string>(n, "(no answer)");
  }
  std::vector<std::string> out;
  // One status comes back per receipt, in batch order, and each is turned into the same string
  // form SaveReceipt results get.
  for (const Status& s : answered.get()) out.push_back(errorOf(s));
  return out;
}

TEST_P(StoreContract, NewStoreListsNothing) {
  EXPECT_EQ(snapshot(store()), Snapshot{});
  // The JSON list of an empty store is an empty array, not null or an empty string.
  EXPECT_EQ(*store().ListRelaysJSON(ctx).value(), "[]");
}

TEST_P(StoreContract, RegistrationBindsTheIdToItsFirstKeyAndKeepsCounters) {
  auto first = registerRequest(relayKey, "a");
  first.region.clear();
  first.capacity.clear();
  // The request is signed again after its fields are cleared, since the signature covers them.
  // Blank region and capacity are stored as "unknown".
  signWith(relayKey, first);
  Relay r = mustRegister(first);
  EXPECT_EQ(r.region, "unknown");
  EXPECT_EQ(r.capacity, "unknown");
  EXPECT_EQ(r.status, "online");
  EXPECT_EQ(r.publicKey, relayKey.pub);
  EXPECT_EQ(r.wireGuardEndpoint, "a.example:51820");
  EXPECT_TRUE(isStoreTime(r.lastSeen)) << r.lastSeen;
  EXPECT_EQ(r.bytesIn + r.bytesOut + r.sessions, 0u);
  // These counters are set before the re-registration below, to show that registering again keeps
  // them.
  ASSERT_TRUE(store().Heartbeat(ctx, heartbeatRequest(relayKey, "a", 5, 6, 7)));

  auto takeover = registerRequest(otherKey, "a");
  takeover.name = "hijacked";
  signWith(otherKey, takeover);
  // The new key signs its own request correctly, yet the id stays bound to the key it was first
  // registered with.
  EXPECT_EQ(errorOf(store().RegisterRelay(ctx, takeover)), "relay id already belongs to a different public key");

  auto rename = registerRequest(relayKey, "a", "us");
  rename.name = "renamed";
  signWith(relayKey, rename);
  r = mustRegister(rename);
  EXPECT_EQ(r.name, "renamed");
  EXPECT_EQ(r.region, "us");
  EXPECT_EQ(r.publicKey, relayKey.pub);
  // Re-registration with the first key takes the new name and region but leaves the counters from
  // the heartbeat untouched.
  EXPECT_EQ(std::tie(r.bytesIn, r.bytesOut, r.sessions), std::make_tuple(5u, 6u, 7u));

  auto hb = store().Heartbeat(ctx, heartbeatRequest(relayKey, "a", 1, 2, 3));
  ASSERT_TRUE(hb) << hb.error().message();
  EXPECT_EQ(hb->name, "renamed");
  EXPECT_EQ(std::tie(hb->bytesIn, hb->bytesOut, hb->sessions), std::make_tuple(1u, 2u, 3u));
  EXPECT_EQ(store().ListRelays(ctx).value(), std::vector<Relay>{*hb});

  auto invalid = registerRequest(relayKey, "b");
  invalid.publicUrl.clear();
  // This request was not signed again after publicUrl was cleared, yet the required-field error
  // comes first, so fields are checked before the signature.
  EXPECT_EQ(errorOf(store().RegisterRelay(ctx, invalid)), "id, name, and publicUrl are required");
  EXPECT_EQ(store().ListRelays(ctx)->size(), 1u);
}

TEST_P(StoreContract, HeartbeatLooksTheRelayUpBeforeTheSignature) {
  mustRegister(registerRequest(relayKey, "a"));
  auto unsigned_ = heartbeatRequest(relayKey, "ghost", 1, 1, 1);
  unsigned_.signature.clear();
  auto zeroTime = heartbeatRequest(relayKey, "a", 1, 1, 1);
  zeroTime.timestamp = 0;
  struct {
    std::string label;
    protocol::HeartbeatRequest req;
    std::string want;
  } cases[] = {
      {"unknown relay, unsigned", unsigned_, "relay not registered"},
      {"zero timestamp", zeroTime, "signature and timestamp are required"},
      {"another key", heartbeatRequest(otherKey, "a", 9, 9, 9), kBadSignature},
  };
  const auto before = snapshot(store());
  // The unknown relay is reported although its request has no signature, so the lookup comes
  // before the field and signature checks. The snapshot around the loop shows none of these
  // refusals wrote anything.
  for (const auto& c : cases) EXPECT_EQ(errorOf(store().Heartbeat(ctx, c.req)), c.want) << c.label;
  EXPECT_EQ(snapshot(store()), before);

  // Counters are running totals: each heartbeat replaces them.
  ASSERT_TRUE(store().Heartbeat(ctx, heartbeatRequest(relayKey, "a", 100, 200, 3)));
  // The second heartbeat's counters are smaller than the first's and are taken as they are; they
  // are neither added nor required to grow.
  auto hb = store().Heartbeat(ctx, heartbeatRequest(relayKey, "a", 10, 20, 1));
  ASSERT_TRUE(hb);
  EXPECT_EQ(std::tie(hb->bytesIn, hb->bytesOut, hb->sessions), std::make_tuple(10u, 20u, 1u));
  EXPECT_EQ(hb->status, "online");

  // What a caller gets is its own copy.
  hb->name = "changed by caller";
  hb->bytesIn = 999;
  auto listed = store().ListRelays(ctx).value();
  listed[0].status = "changed";
  // Both the heartbeat result and a listed copy were changed above; reading the store again shows
  // neither change reached it.
  const Relay stored = store().ListRelays(ctx).value().at(0);
  EXPECT_EQ(stored.name, "relay a");
  EXPECT_EQ(stored.bytesIn, 10u);
  EXPECT_EQ(stored.status, "online");
}

TEST_P(StoreContract, SessionGoesToTheSmallestEligibleRelayWithoutFallback) {
  mustRegister(registerRequest(relayKey, "b", "eu"));
  auto noEndpoint = registerRequest(otherKey, "a", "eu");
  noEndpoint.wireGuardEndpoint.clear();
  signWith(otherKey, noEndpoint);
  mustRegister(noEndpoint);

  // Relay "a" has no WireGuard endpoint, so it is never eligible and "b" is chosen. The first
  // address handed out is 10.66.0.2.
  Session s = mustCreate(sessionRequest(clientKey));
  EXPECT_EQ(s.relayId, "b");
  EXPECT_EQ(s.status, "allocated");
  EXPECT_EQ(s.clientAddress, "10.66.0.2/32");
  EXPECT_EQ(s.clientPublicKey, clientKey.pub);
  EXPECT_EQ(s.clientWireGuardPublicKey, "client-wg-key");
  EXPECT_EQ(s.relayWireGuardPublicKey, "wg-key-b");
  EXPECT_EQ(s.relayWireGuardEndpoint, "b.example:51820");
  EXPECT_TRUE(isStoreTime(s.createdAt)) << s.createdAt;
  EXPECT_EQ(s.createdAt, s.updatedAt);
  // Ids are 32 lowercase hex characters.
  EXPECT_TRUE(std::regex_match(s.id, std::regex("^[0-9a-f]{32}$"))) << s.id;

  auto forged = sessionRequest(clientKey);
  forged.clientWireGuardPublicKey = "swapped";
  struct {
    std::string label;
    protocol::CreateSessionRequest req;
    std::string want;
  } refused[] = {
      {"preferred relay without endpoint", sessionRequest(clientKey, "a"), "no eligible relay available"},
      {"unknown region", sessionRequest(clientKey, "", "mars"), "no eligible relay available"},
      {"both filters disagree", sessionRequest(clientKey, "b", "us"), "no eligible relay available"},
      {"forged", forged, kBadSignature},
  };
  // A preferred relay or region that matches no eligible relay is refused outright; no other relay
  // is picked. Changing the WireGuard key after signing gives a bad signature.
  for (const auto& c : refused) EXPECT_EQ(errorOf(store().CreateSession(ctx, c.req)), c.want) << c.label;
  EXPECT_EQ(store().ListRelaySessions(ctx, "", "").value(), std::vector<Session>{s});
  // This request gets .3, right after s's .2, so none of the refused requests used up an address.
  EXPECT_EQ(mustCreate(sessionRequest(clientKey, "b", "eu")).clientAddress, "10.66.0.3/32");
}

TEST_P(StoreContract, ClosedAddressIsReusedLowestFirst) {
  mustRegister(registerRequest(relayKey, "r"));
  Session s2 = mustCreate(sessionRequest(clientKey));
  Session s3 = mustCreate(sessionRequest(clientKey));
  Session s4 = mustCreate(sessionRequest(clientKey));
  ASSERT_EQ(s4.clientAddress, "10.66.0.4/32");
  ASSERT_TRUE(store().ActivateSession(ctx, activateRequest(relayKey, s2.id, "r")));
  ASSERT_TRUE(store().CloseSession(ctx, closeRequest(clientKey, s3.id)));
  // s2 is active and keeps .2; closing s3 frees .3, which is handed out before anything above .4.
  // The next one then skips the held .4 and gets .5.
  EXPECT_EQ(mustCreate(sessionRequest(clientKey)).clientAddress, "10.66.0.3/32");
  EXPECT_EQ(mustCreate(sessionRequest(clientKey)).clientAddress, "10.66.0.5/32");
}

TEST_P(StoreContract, PoolOf253AddressesExhaustsAndClosingFreesOne) {
  mustRegister(registerRequest(relayKey, "r"));
  const auto req = sessionRequest(clientKey);  // a repeated timestamp is accepted
  std::string freed;
  for (int i = 0; i < 253; ++i) {
    auto s = store().CreateSession(ctx, req);
    ASSERT_TRUE(s) << i << ": " << s.error().message();
    // The session holding .100 is kept so that closing it frees an address in the middle of the
    // pool.
    if (s->clientAddress == "10.66.0.100/32") freed = s->id;
  }
  EXPECT_EQ(errorOf(store().CreateSession(ctx, req)), "session address pool exhausted");
  EXPECT_EQ(store().ListRelaySessions(ctx, "", "")->size(), 253u);

  ASSERT_TRUE(store().CloseSession(ctx, closeRequest(clientKey, freed)));
  // The freed .100 goes to the next creation, and after that the pool is full again.
  EXPECT_EQ(mustCreate(req).clientAddress, "10.66.0.100/32");
  EXPECT_EQ(errorOf(store().CreateSession(ctx, req)), "session address pool exhausted");
}

TEST_P(StoreContract, ConcurrentCreationsGetDistinctAddresses) {
  mustRegister(registerRequest(relayKey, "r"));
  const auto req = sessionRequest(clientKey);
  constexpr int kThreads = 50;
  std::vector<Result<Session>> results(kThreads, fail("not run"));
  {
    // The jthreads join when this block ends, so every slot of results is written before it is
    // read. Each slot starts as a failure, so one never filled would show as one.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] { results[i] = store().CreateSession(Context::background(), req); });
    }
  }
  std::set<std::string> addresses, ids;
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().message();
    addresses.insert(r->clientAddress);
    ids.insert(r->id);
  }
  std::set<std::string> want;
  for (int n = 2; n < 2 + kThreads; ++n) want.insert(fmt::format("10.66.0.{}/32", n));
  // Fifty concurrent creations must get exactly .2 through .51, with no address given twice and
  // none skipped.
  EXPECT_EQ(addresses, want);
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads));
}

TEST_P(StoreContract, ActivationRules) {
  mustRegister(registerRequest(relayKey, "r1"));
  mustRegister(registerRequest(otherKey, "r2"));
  Session open = mustCreate(sessionRequest(clientKey, "r1"));
  Session closed = mustCreate(sessionRequest(clientKey, "r1"));
  ASSERT_TRUE(store().CloseSession(ctx, closeRequest(clientKey, closed.id)));

  auto noTime = activateRequest(relayKey, open.id, "r1");
  noTime.timestamp = 0;
  auto forgedClosed = activateRequest(otherKey, closed.id, "r1");
  struct {
    std::string label;
    protocol::ActivateSessionRequest req;
    std::string want;
  } refused[] = {
      {"fields first", {"unknown", "r1", 0, "sig"}, "sessionId, relayId, signature, and timestamp are required"},
      {"zero timestamp", noTime, "sessionId, relayId, signature, and timestamp are required"},
      {"unknown session", activateRequest(relayKey, "unknown", "r1"), "session not found"},
      {"other relay, its own valid key", activateRequest(otherKey, open.id, "r2"),
       "session belongs to a different relay"},
      {"wrong key", activateRequest(otherKey, open.id, "r1"), kBadSignature},
      {"closed, valid signature", activateRequest(relayKey, closed.id, "r1"), "closed session cannot be activated"},
      {"closed, bad signature", forgedClosed,
       traits().closedCheckedBeforeSignature ? "closed session cannot be activated" : kBadSignature},
  };
  const auto before = snapshot(store());
  for (const auto& c : refused) EXPECT_EQ(errorOf(store().ActivateSession(ctx, c.req)), c.want) << c.label;
  EXPECT_EQ(snapshot(store()), before);

  // Activation is idempotent: the address and createdAt of the allocated session carry over each
  // time.
  for (int i = 0; i < 2; ++i) {  // activating an active session succeeds again
    auto a = store().ActivateSession(ctx, activateRequest(relayKey, open.id, "r1"));
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->status, "active");
    EXPECT_EQ(a->clientAddress, open.clientAddress);
    EXPECT_EQ(a->createdAt, open.createdAt);
  }
}

TEST_P(StoreContract, ClosingRules) {
  mustRegister(registerRequest(relayKey, "r"));
  mustRegister(registerRequest(otherKey, "r2"));
  Session s = mustCreate(sessionRequest(clientKey));
  ASSERT_TRUE(store().ActivateSession(ctx, activateRequest(relayKey, s.id, "r")));

  auto noSig = closeRequest(clientKey, s.id);
  noSig.signature.clear();
  struct {
    std::string label;
    protocol::CloseSessionRequest req;
    std::string want;
  } refused[] = {
      {"no signature", noSig, "sessionId, signature, and timestamp are required"},
      {"no session id", closeRequest(clientKey, ""), "sessionId, signature, and timestamp are required"},
      {"unknown session", closeRequest(clientKey, "unknown"), "session not found"},
      {"another relay may not close it", closeRequest(otherKey, s.id), kBadSignature},
  };
  for (const auto& c : refused) EXPECT_EQ(errorOf(store().CloseSession(ctx, c.req)), c.want) << c.label;
  EXPECT_EQ(store().ListRelaySessions(ctx, "", "closed")->size(), 0u);

  for (int i = 0; i < 2; ++i) {  // closing twice succeeds twice
    auto c = store().CloseSession(ctx, closeRequest(clientKey, s.id));
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->status, "closed");
  }
  // A closed session stays closed: activation is refused, even by the relay that owns it.
  EXPECT_EQ(errorOf(store().ActivateSession(ctx, activateRequest(relayKey, s.id, "r"))),
            "closed session cannot be activated");
}

TEST_P(StoreContract, TheSessionsRelayMayCloseIt) {
  mustRegister(registerRequest(relayKey, "r"));
  Session s = mustCreate(sessionRequest(clientKey));
  ASSERT_TRUE(store().ActivateSession(ctx, activateRequest(relayKey, s.id, "r")));
  // The session's relay signs this close with its own key instead of the client's.
  auto c = store().CloseSession(ctx, closeRequest(relayKey, s.id));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->status, "closed");
  EXPECT_EQ(mustCreate(sessionRequest(clientKey)).clientAddress, s.clientAddress);  // its address is free again
}

TEST_P(StoreContract, PerClientLimitHoldsUnderConcurrentCreations) {
  mustRegister(registerRequest(relayKey, "r"));
  store().SetSessionLimits({.maxPerClient = 4});
  const auto req = sessionRequest(clientKey);
  constexpr int kThreads = 50;
  std::vector<Result<Session>> results(kThreads, fail("not run"));
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] { results[i] = store().CreateSession(Context::background(), req); });
    }
  }
  std::vector<Session> made;
  for (const auto& r : results) {
    if (r) {
      made.push_back(*r);
    } else {
      EXPECT_EQ(r.error().message(), "too many open sessions for this client");
    }
  }
  // With 50 concurrent creations and a limit of 4, exactly four succeed and every other one gets
  // the limit error, so the count and the insert cannot race.
  ASSERT_EQ(made.size(), 4u);
  EXPECT_EQ(store().ListRelaySessions(ctx, "", "")->size(), 4u);

  // Another client is not held back; a closed session makes room for one more.
  EXPECT_TRUE(store().CreateSession(ctx, sessionRequest(otherKey)));
  // An active session still counts against the client, so activating made[0] frees no place; only
  // closing made[1] does.
  ASSERT_TRUE(store().ActivateSession(ctx, activateRequest(relayKey, made[0].id, "r")));
  EXPECT_EQ(errorOf(store().CreateSession(ctx, req)), "too many open sessions for this client");
  ASSERT_TRUE(store().CloseSession(ctx, closeRequest(clientKey, made[1].id)));
  EXPECT_TRUE(store().CreateSession(ctx, req));
  EXPECT_EQ(errorOf(store().CreateSession(ctx, req)), "too many open sessions for this client");

  store().SetSessionLimits({.maxPerClient = 0});  // 0: no limit
  EXPECT_TRUE(store().CreateSession(ctx, req));
}

TEST_P(StoreContract, AllocationsExpire) {
  mustRegister(registerRequest(relayKey, "r"));
  // The offset lives in a shared atomic, so the clock lambda reads it safely from any store thread
  // and keeps it alive as long as the store keeps the lambda.
  auto offset = std::make_shared<std::atomic<std::int64_t>>(0);
  traits().setClock(store(),
                    [offset] { return std::chrono::system_clock::now() + std::chrono::seconds(offset->load()); });
  store().SetSessionLimits({.maxPerClient = 2, .allocationTimeout = std::chrono::minutes(5)});
  Session waiting = mustCreate(sessionRequest(clientKey));
  Session taken = mustCreate(sessionRequest(clientKey));
  ASSERT_TRUE(store().ActivateSession(ctx, activateRequest(relayKey, taken.id, "r")));

  offset->store(240);  // four minutes on: nothing expired yet
  // At 240 s the allocations are 4 minutes old, under the 5-minute timeout, so none closes and
  // both still fill the client's two places.
  EXPECT_EQ(store().CloseExpiredAllocations(ctx).value(), 0);
  EXPECT_EQ(errorOf(store().CreateSession(ctx, sessionRequest(clientKey))), "too many open sessions for this client");

  offset->store(330);
  // At 330 s only the allocated session is past the timeout; the active one is never expired. A
  // second pass finds nothing more, so expiring is idempotent.
  EXPECT_EQ(store().CloseExpiredAllocations(ctx).value(), 1);
  EXPECT_EQ(store().CloseExpiredAllocations(ctx).value(), 0);
  auto closed = store().ListRelaySessions(ctx, "", "closed").value();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].id, waiting.id);  // the active one stays
  EXPECT_EQ(store().ListRelaySessions(ctx, "", "active")->size(), 1u);
  auto stats = store().Stats(ctx);  // the counts by status follow the expiry
  ASSERT_TRUE(stats) << stats.error().message();
  EXPECT_EQ(stats->sessionsAllocated, 0u);
  EXPECT_EQ(stats->sessionsActive, 1u);
  EXPECT_EQ(stats->sessionsClosed, 1u);
  // With one session still active, 253 - 1 = 252 addresses are free.
  EXPECT_EQ(stats->freeAddresses, 252u);
  EXPECT_EQ(errorOf(store().ActivateSession(ctx, activateRequest(relayKey, waiting.id, "r"))),
            "closed session cannot be activated");

  // Its address and its place in the client's limit are free again.
  offset->store(0);
  // Back at offset 0 the address of the expired session is reused. The limit is reached again by
  // the active session and this new one.
  EXPECT_EQ(mustCreate(sessionRequest(clientKey)).clientAddress, waiting.clientAddress);
  EXPECT_EQ(errorOf(store().CreateSession(ctx, sessionRequest(clientKey))), "too many open sessions for this client");
  // A creation closes what is due before it counts.
  offset->store(330);
  // At 330 s the session made just above is overdue, so it is closed before the limit is counted,
  // and this creation fits.
  EXPECT_TRUE(store().CreateSession(ctx, sessionRequest(clientKey)));
  offset->store(0);
  // The open ones are now the active session and the one just made, which is two, the limit.
  EXPECT_EQ(errorOf(store().CreateSession(ctx, sessionRequest(clientKey))), "too many open sessions for this client");
}

TEST_P(StoreContract, ListRelaySessionsFiltersAndKeepsCreationOrder) {
  mustRegister(registerRequest(relayKey, "r1"));
  mustRegister(registerRequest(otherKey, "r2"));
  std::vector<Session> made;
  for (const char* relay : {"r1", "r2", "r1", "r2", "r1"}) made.push_back(mustCreate(sessionRequest(clientKey, relay)));
  ASSERT_TRUE(store().ActivateSession(ctx, activateRequest(relayKey, made[0].id, "r1")));
  ASSERT_TRUE(store().CloseSession(ctx, closeRequest(clientKey, made[2].id)));

  struct {
    std::string relayId, status;
    std::vector<int> want;  // indexes into `made`, oldest first
  } cases[] = {
      {"", "", {0, 1, 2, 3, 4}},    {"r1", "", {0, 2, 4}}, {"r2", "", {1, 3}},   {"", "closed", {2}},
      {"", "allocated", {1, 3, 4}}, {"r1", "active", {0}}, {"r2", "active", {}}, {"r3", "", {}},
  };
  for (const auto& c : cases) {
    auto got = store().ListRelaySessions(ctx, c.relayId, c.status);
    ASSERT_TRUE(got);
    std::vector<std::string> ids, want;
    for (const auto& s : *got) ids.push_back(s.id);
    for (int i : c.want) want.push_back(made[static_cast<std::size_t>(i)].id);
    // Empty filters mean any relay or any status. Results keep creation order, and an unknown
    // relay or status gives an empty list, not an error.
    EXPECT_EQ(ids, want) << "relayId=" << c.relayId << " status=" << c.status;
  }
}

// Unix seconds of a store stamp.
std::int64_t unixOf(const std::string& stamp) {
  std::tm tm{};
  std::istringstream in(stamp);
  in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%SZ");
  // The stamp is read as UTC through timegm, which is POSIX and BSD rather than standard C++.
  return static_cast<std::int64_t>(timegm(&tm));
}

// Until the wall clock has left the second of `stamp` (at most 3 s), so
// that the next change falls into a later second.
void waitPastSecondOf(const std::string& stamp) {
  const auto until = std::chrono::steady_clock::now() + 3s;
  // The loop polls every 5 ms, and the 3-second bound ends the wait even if the wall clock does
  // not move.
  while (std::time(nullptr) <= unixOf(stamp) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
}

TEST_P(StoreContract, ChangedSessionsComeInOrderOfChangeThenId) {
  mustRegister(registerRequest(relayKey, "r1"));
  mustRegister(registerRequest(otherKey, "r2"));
  std::vector<Session> made;
  for (const char* relay : {"r1", "r1", "r1", "r2", "r1", "r1"})
    made.push_back(mustCreate(sessionRequest(clientKey, relay)));
  auto close = [&](std::size_t i) {
    auto c = store().CloseSession(ctx, closeRequest(clientKey, made[i].id));
    EXPECT_TRUE(c) << errorOf(c);
    // An empty string stands in for a failed close, so the ASSERT_EQs below fail instead of the
    // test crashing.
    return c ? c->updatedAt : std::string();
  };
  // made[2] closes in one second, made[0], [3] and [4] in a later one, where their ids decide.
  const std::string first = close(2);
  waitPastSecondOf(first);
  const std::string second = close(0);
  // These closes run right after close(0) and must land in its second, because the cases below
  // rely on three sessions sharing the second s2.
  ASSERT_EQ(close(4), second);
  ASSERT_EQ(close(3), second);
  ASSERT_TRUE(store().ActivateSession(ctx, activateRequest(relayKey, made[1].id, "r1")));
  const std::int64_t s1 = unixOf(first), s2 = unixOf(second);
  ASSERT_LT(s1, s2);
  // Within one second ids decide the order. made[3] is on r2, so the r1 filter sees only made[0]
  // and made[4], sorted here into lo and hi.
  const auto [lo, hi] = std::minmax(made[0].id, made[4].id);
  std::vector<std::string> laterAll{made[0].id, made[3].id, made[4].id};
  std::sort(laterAll.begin(), laterAll.end());

  struct {
    std::string relayId, status;
    SessionPage page;
    std::vector<std::string> want;
  } cases[] = {
      {"r1", "closed", {}, {made[2].id, lo, hi}},
      {"r1", "closed", {0, "", 2}, {made[2].id, lo}},
      {"r1", "closed", {-5, "", 1000}, {made[2].id, lo, hi}},
      {"r1", "closed", {s1, made[2].id, 1000}, {lo, hi}},  // the last of one page starts the next
      {"r1", "closed", {s1, "~", 1000}, {lo, hi}},         // afterId holds only within its second
      {"r1", "closed", {s2, "", 1000}, {lo, hi}},
      {"r1", "closed", {s2, lo, 1}, {hi}},
      {"r1", "closed", {s2 + 1, "", 1000}, {}},
      {"r1", "closed", {std::numeric_limits<std::int64_t>::max(), "", 1000}, {}},
      {"r2", "closed", {}, {made[3].id}},
      {"r1", "active", {}, {made[1].id}},
      {"r1", "allocated", {}, {made[5].id}},
      {"", "closed", {}, {made[2].id, laterAll[0], laterAll[1], laterAll[2]}},
      {"", "closed", {s2, laterAll[0], 1}, {laterAll[1]}},
      {"r3", "", {}, {}},
  };
  for (const auto& c : cases) {
    auto got = store().ListChangedSessions(ctx, c.relayId, c.status, c.page);
    ASSERT_TRUE(got) << errorOf(got);
    std::vector<std::string> ids;
    for (const auto& s : *got) ids.push_back(s.id);
    EXPECT_EQ(ids, c.want) << "relayId=" << c.relayId << " status=" << c.status << " since=" << c.page.updatedSince
                           << " after=" << c.page.afterId << " limit=" << c.page.limit;
  }

  // Closing a closed session again, by its client or its relay, moves nothing.
  waitPastSecondOf(second);
  for (const TestKey* key : {&clientKey, &relayKey}) {
    auto again = store().CloseSession(ctx, closeRequest(*key, made[0].id));
    ASSERT_TRUE(again) << errorOf(again);
    EXPECT_EQ(again->updatedAt, second);
  }
  EXPECT_TRUE(store().ListChangedSessions(ctx, "r1", "closed", {s2 + 1, "", 1000})->empty());
}

TEST_P(StoreContract, ReceiptMustBeSignedByTheRegisteredKey) {
  mustRegister(registerRequest(relayKey, "r"));
  auto tampered = receipt(relayKey, "r", "s1", 1000);
  tampered.bytesIn += 1;
  struct {
    std::string label;
    SessionReceipt r;
    std::string want;
  } refused[] = {
      {"unknown relay", receipt(relayKey, "ghost", "s1", 1000), "relay not registered"},
      {"valid signature by another key", receipt(otherKey, "r", "s1", 1000),
       "relay id already belongs to a different public key"},
      {"tampered", tampered, kBadSignature},
  };
  for (const auto& c : refused) {
    auto s = store().SaveReceipt(ctx, c.r);
    ASSERT_FALSE(s) << c.label;
    EXPECT_EQ(s.error().message(), c.want) << c.label;
  }
  EXPECT_TRUE(store().ListReceipts(ctx, 100)->empty());

  // Times and counters are not examined.
  auto odd = receipt(relayKey, "r", "s2", 1000, 0, 0);
  odd.startedAtUnix = 2000;
  // It is signed again after startedAtUnix is edited, since the signature covers it. With no
  // receipt limits set, a start after the end is stored.
  odd = accounting::Sign(relayKey.sk, odd);
  ASSERT_TRUE(store().SaveReceipt(ctx, odd));
  EXPECT_EQ(store().ListReceipts(ctx, 100).value(), std::vector<SessionReceipt>{odd});
}

TEST_P(StoreContract, ReplayedReceiptIsAcceptedButCountedOnce) {
  mustRegister(registerRequest(relayKey, "r"));
  useVerifier([](const Context&, const http::Request&, const http::Options&) {
    return reply(200, "200 OK", verifiedAnswer("1000"));
  });
  // The verifier reports a transfer of 1000 for any transaction, so the stake is verified and
  // relay r can be paid.
  auto stake = store().SaveStakeDeclaration(ctx, stakeDeclaration(relayKey, "r", "1000", "tx-1"));
  ASSERT_TRUE(stake) << stake.error().message();
  ASSERT_EQ(stake->status, "verified");

  const auto original = receipt(relayKey, "r", "session-1", 1500, 1073741824, 0);
  ASSERT_TRUE(store().SaveReceipt(ctx, original));
  ASSERT_TRUE(store().SaveReceipt(ctx, original));
  // Same session, other numbers, correctly signed: still the first one stays.
  ASSERT_TRUE(store().SaveReceipt(ctx, receipt(relayKey, "r", "session-1", 1600, 5 * 1073741824ULL, 0)));
  // Resends, even with other counters and a valid signature, neither replace the first receipt nor
  // add another.
  EXPECT_EQ(store().ListReceipts(ctx, 100).value(), std::vector<SessionReceipt>{original});

  auto epoch = store().CreateRewardEpoch(ctx, epochRequest("e1", 1000, 2000));
  ASSERT_TRUE(epoch) << epoch.error().message();
  ASSERT_EQ(epoch->allocations.size(), 1u);
  // Only the first receipt's 1 GiB is billed. At the default rate that is 1073741824 raw, so the
  // replay was not counted again.
  EXPECT_EQ(epoch->allocations[0].billableBytes, 1073741824u);
  EXPECT_EQ(epoch->allocations[0].rewardRaw, "1073741824");
  EXPECT_EQ(epoch->allocations[0].solanaWallet, kWallet);
  EXPECT_EQ(epoch->totalRewardRaw, "1073741824");
}

// Receipts count for the relay that signed them, both window ends included,
// and a relay's sum stops at 2^64 - 1 instead of wrapping.
TEST_P(StoreContract, AnEpochSumsEachRelaysReceiptsInsideItsWindow) {
  mustRegister(registerRequest(relayKey, "r"));
  mustRegister(registerRequest(otherKey, "q"));
  useVerifier([](const Context&, const http::Request&, const http::Options&) {
    return reply(200, "200 OK", verifiedAnswer("1000"));
  });
  ASSERT_TRUE(store().SaveStakeDeclaration(ctx, stakeDeclaration(relayKey, "r", "1000", "tx-r")));
  ASSERT_TRUE(store().SaveStakeDeclaration(ctx, stakeDeclaration(otherKey, "q", "1000", "tx-q")));
  // Counters as large as every store keeps (2^63 - 1); three of them pass 2^64.
  constexpr std::uint64_t kBig = (std::uint64_t{1} << 63) - 1, kGiB = 1073741824;
  const SessionReceipt receipts[] = {
      receipt(relayKey, "r", "r-start", 1000, kBig, 0),    receipt(relayKey, "r", "r-mid", 1500, kBig, 0),
      receipt(relayKey, "r", "r-end", 2000, kBig, 5),      receipt(relayKey, "r", "r-late", 2001, 7, 7),
      receipt(otherKey, "q", "q-1", 1500, 3 * kGiB, kGiB), receipt(otherKey, "q", "q-2", 1999, 0, 2 * kGiB),
      receipt(otherKey, "q", "q-early", 999, 7, 7),
  };
  for (const auto& r : receipts) {
    auto saved = store().SaveReceipt(ctx, r);
    ASSERT_TRUE(saved) << r.sessionId << ": " << saved.error().message();
  }

  auto epoch = store().CreateRewardEpoch(ctx, epochRequest("e1", 1000, 2000));
  ASSERT_TRUE(epoch) << epoch.error().message();
  ASSERT_EQ(epoch->allocations.size(), 2u);
  const std::string max = std::to_string(std::numeric_limits<std::uint64_t>::max());
  // Billable bytes are bytesIn plus bytesOut. Relay q gets 3 GiB + 1 GiB + 2 GiB = 6 GiB; q-early
  // at 999 and r-late at 2001 fall outside. Allocations are ordered by relay id, so q comes before
  // r.
  EXPECT_EQ(epoch->allocations[0].relayId, "q");
  EXPECT_EQ(epoch->allocations[0].billableBytes, 6 * kGiB);
  EXPECT_EQ(epoch->allocations[0].rewardRaw, std::to_string(6 * kGiB));
  EXPECT_EQ(epoch->allocations[1].relayId, "r");
  EXPECT_EQ(epoch->allocations[1].billableBytes, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(epoch->allocations[1].rewardRaw, max);
}

TEST_P(StoreContract, ListReceiptsLimitsAndOrder) {
  mustRegister(registerRequest(relayKey, "r"));
  // Accepted in order 0..119; the last three end earliest of all.
  for (int i = 0; i < 120; ++i) {
    // s0..s116 end at 10000..10116; s117..s119, accepted last, end at 217..219, the earliest of
    // all.
    std::int64_t ended = i < 117 ? 10000 + i : 100 + i;
    ASSERT_TRUE(store().SaveReceipt(ctx, receipt(relayKey, "r", fmt::format("s{}", i), ended)));
  }
  struct {
    std::int64_t limit;
    std::size_t want;
  } cases[] = {{0, 100}, {-1, 100}, {501, 100}, {500, 120}, {1, 1}, {100, 100}};
  for (const auto& c : cases) {
    auto got = store().ListReceipts(ctx, c.limit);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), c.want) << "limit " << c.limit;
    for (std::size_t i = 1; i < got->size(); ++i) {
      ASSERT_GE((*got)[i - 1].endedAtUnix, (*got)[i].endedAtUnix) << "limit " << c.limit;
    }
  }
  std::vector<std::string> ids;
  const auto three = store().ListReceipts(ctx, 3).value();
  for (const auto& r : three) ids.push_back(r.sessionId);
  // Stores differ on which receipts a small limit keeps. With the flag set it keeps the last
  // accepted, s117..s119, still shown latest end first. Without it, it keeps the latest-ending,
  // s114..s116.
  if (traits().receiptLimitByAcceptance) {
    EXPECT_EQ(ids, (std::vector<std::string>{"s119", "s118", "s117"}));
  } else {
    EXPECT_EQ(ids, (std::vector<std::string>{"s116", "s115", "s114"}));
  }
}

// A session's receipts are its id and "<id>-n" with n a positive decimal
// without leading zeros; ids that only look alike are not among them.
TEST_P(StoreContract, ListSessionReceiptsTakesTheSessionAndItsNumberedIdsHighestFirst) {
  mustRegister(registerRequest(relayKey, "r"));
  // Accepted out of number order, with many numbered ids between, so the
  // store's index grows while the answer still holds each one.
  for (const char* id : {"base-3", "base", "base-10", "base-x", "baseX", "base-03", "base-0", "base-2-5", "bas-2",
                         "other", "other-2", "base-", "base-2", "base%-4", "base_-5", "base.-6"}) {
    ASSERT_TRUE(store().SaveReceipt(ctx, receipt(relayKey, "r", id, 100)));
  }
  for (int i = 0; i < 600; ++i) {
    ASSERT_TRUE(store().SaveReceipt(ctx, receipt(relayKey, "r", fmt::format("filler{}-{}", i, i + 1), 100)));
  }
  ASSERT_TRUE(store().SaveReceipt(ctx, receipt(relayKey, "r", "base-11", 100)));
  auto ids = [&](std::string session, std::int64_t limit) {
    std::vector<std::string> out;
    const auto got = store().ListSessionReceipts(ctx, std::move(session), limit).value();
    for (const auto& r : got) out.push_back(r.sessionId);
    return out;
  };
  using Ids = std::vector<std::string>;
  // Numbers sort numerically, not as text: 11, 10, 3, 2, then the bare id. As text, base-10 and
  // base-11 would sort before base-2. base-03, base-0, base-, base-x and baseX do not qualify.
  EXPECT_EQ(ids("base", 100), (Ids{"base-11", "base-10", "base-3", "base-2", "base"}));
  EXPECT_EQ(ids("base", 2), (Ids{"base-11", "base-10"}));  // the limit keeps the highest
  EXPECT_EQ(ids("base", 0).size(), 5u);                    // outside 1..500: the default
  // base-2-5 counts as numbered id 5 of session base-2, while base-2 itself counts under base as
  // well.
  EXPECT_EQ(ids("base-2", 100), (Ids{"base-2-5", "base-2"}));
  EXPECT_EQ(ids("base%", 100), (Ids{"base%-4"}));  // no pattern characters
  EXPECT_EQ(ids("base_", 100), (Ids{"base_-5"}));
  EXPECT_EQ(ids("filler7", 100), (Ids{"filler7-8"}));
  EXPECT_EQ(ids("nothing", 100), Ids{});
  EXPECT_EQ(ids("bas", 100), (Ids{"bas-2"}));
  const auto full = store().ListSessionReceipts(ctx, "base", 100).value();
  ASSERT_FALSE(full.empty());
  // The answer holds whole receipts, equal to the one saved, not just their ids.
  EXPECT_EQ(full.back(), receipt(relayKey, "r", "base", 100));  // whole receipts
}

TEST_P(StoreContract, StakeDeclarationRules) {
  mustRegister(registerRequest(relayKey, "r"));
  std::atomic<int> calls{0};
  std::atomic<bool> failRpc{true};
  useVerifier([&](const Context&, const http::Request& req, const http::Options&) {
    ++calls;
    // The verifier checks that each call asks for the named transaction, so a store that asked for
    // another one would fail here.
    EXPECT_EQ(req.body, economy::getTransactionRequestBody(failRpc ? "tx-bad" : "tx-good"));
    return failRpc ? reply(500, "500 Internal Server Error", "oops\n") : reply(200, "200 OK", verifiedAnswer("1000"));
  });

  struct {
    std::string label;
    StakeDeclaration d;
    std::string want;
  } refused[] = {
      {"unknown relay", stakeDeclaration(relayKey, "ghost"), "relay not registered"},
      {"negative amount", stakeDeclaration(relayKey, "r", "-5"),
       "amount must be a non-negative integer raw token amount"},
      {"another key", stakeDeclaration(otherKey, "r"), kBadSignature},
      {"failed on-chain check", stakeDeclaration(relayKey, "r", "1000", "tx-bad"),
       "solana rpc returned 500 Internal Server Error: oops"},
  };
  // The RPC error quotes the status line and the body with its trailing newline trimmed.
  for (const auto& c : refused) EXPECT_EQ(errorOf(store().SaveStakeDeclaration(ctx, c.d)), c.want) << c.label;
  // Only the last refused case reached the RPC, so the relay, amount and signature checks all come
  // before the call.
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(store().ListStakeDeclarations(ctx)->empty());

  auto plain = stakeDeclaration(relayKey, "r");
  plain.createdAt = "2001-01-01T00:00:00Z";
  auto declared = store().SaveStakeDeclaration(ctx, plain);
  ASSERT_TRUE(declared) << declared.error().message();
  EXPECT_EQ(declared->status, "declared");  // the declarer's "verified" is discarded
  EXPECT_TRUE(isStoreTime(declared->createdAt));
  // The status and createdAt sent by the declarer are replaced by the store's own.
  EXPECT_NE(declared->createdAt, "2001-01-01T00:00:00Z");
  EXPECT_EQ(calls, 1);  // no transaction, no RPC call

  failRpc = false;
  auto verified = store().SaveStakeDeclaration(ctx, stakeDeclaration(relayKey, "r", "1000", "tx-good"));
  ASSERT_TRUE(verified) << verified.error().message();
  EXPECT_EQ(verified->status, "verified");
  EXPECT_EQ(calls, 2);

  // A transaction counts for the relay that declared it first: another
  // relay naming it is refused before any RPC call; its declarer may again.
  mustRegister(registerRequest(otherKey, "q"));
  EXPECT_EQ(errorOf(store().SaveStakeDeclaration(ctx, stakeDeclaration(otherKey, "q", "1000", "tx-good"))),
            "stake transaction already declared by another relay");
  EXPECT_EQ(calls, 2);
  auto again = stakeDeclaration(relayKey, "r", "1000", "tx-good");
  // The timestamp is bumped and the request signed again before the same relay declares the same
  // transaction a second time; that declaration is checked on chain again.
  again.timestamp += 1;
  signWith(relayKey, again);
  auto redeclared = store().SaveStakeDeclaration(ctx, again);
  ASSERT_TRUE(redeclared) << redeclared.error().message();
  EXPECT_EQ(calls, 3);

  // Every accepted declaration stays; newest first.
  EXPECT_EQ(store().ListStakeDeclarations(ctx).value(),
            (std::vector<StakeDeclaration>{*redeclared, *verified, *declared}));
}

TEST_P(StoreContract, SlowStakeCheckDoesNotHoldUpOtherRequests) {
  mustRegister(registerRequest(relayKey, "r"));
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  // The verifier blocks until the test releases it, which holds one declaration inside the
  // on-chain check.
  useVerifier([&](const Context&, const http::Request&, const http::Options&) {
    entered.set_value();
    released.wait_for(60s);  // bounded even if the test fails half-way
    return reply(200, "200 OK", verifiedAnswer("1000"));
  });

  auto declaring = std::async(std::launch::async, [&] {
    return store().SaveStakeDeclaration(Context::background(), stakeDeclaration(relayKey, "r", "1000", "tx"));
  });
  // The other requests start only once the check is known to be inside the verifier, so they truly
  // overlap it.
  ASSERT_EQ(entered.get_future().wait_for(60s), std::future_status::ready);

  auto others = std::async(std::launch::async, [&] {
    Context c = Context::background();
    return store().ListRelays(c).has_value() && store().Heartbeat(c, heartbeatRequest(relayKey, "r", 1, 2, 3)) &&
           store().ListStakeDeclarations(c).has_value();
  });
  const bool finishedMeanwhile = others.wait_for(20s) == std::future_status::ready;
  // The release comes before any assertion, so the declaring thread always finishes and can be
  // joined.
  release.set_value();
  EXPECT_TRUE(finishedMeanwhile) << "store requests waited for the on-chain check";
  EXPECT_TRUE(others.get());

  auto decl = declaring.get();
  ASSERT_TRUE(decl) << decl.error().message();
  EXPECT_EQ(decl->status, "verified");
  EXPECT_EQ(store().ListStakeDeclarations(ctx)->size(), 1u);
}

TEST_P(StoreContract, RewardEpochsAreUniqueAndListedNewestFirst) {
  auto first = store().CreateRewardEpoch(ctx, epochRequest("e1", 1000, 2000));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(isStoreTime(first->createdAt));
  EXPECT_EQ(first->totalRewardRaw, "0");
  EXPECT_TRUE(first->allocations.empty());
  // An epoch with no receipts totals "0", and an empty mint is stored as the default kMint.
  EXPECT_EQ(first->tokenMint, kMint);

  auto again = epochRequest("e1", 0, 10);
  auto dup = store().CreateRewardEpoch(ctx, again);
  ASSERT_FALSE(dup);
  // Stores word the duplicate error differently; the text is checked only when the traits give
  // one.
  if (!traits().duplicateEpochError.empty()) {
    EXPECT_EQ(dup.error().message(), traits().duplicateEpochError);
  }
  EXPECT_EQ(errorOf(store().CreateRewardEpoch(ctx, epochRequest(""))), "epochId is required");
  EXPECT_EQ(errorOf(store().CreateRewardEpoch(ctx, epochRequest("e2", 5, 5))),
            "endedAtUnix must be greater than startedAtUnix");
  EXPECT_EQ(store().ListRewardEpochs(ctx, 100).value(), std::vector<RewardEpoch>{*first});

  for (int i = 2; i <= 30; ++i) {
    ASSERT_TRUE(store().CreateRewardEpoch(ctx, epochRequest(fmt::format("e{}", i), i * 10000, i * 10000 + 9999)));
  }
  struct {
    std::int64_t limit;
    std::size_t want;
  } cases[] = {{0, 25}, {101, 25}, {-3, 25}, {100, 30}, {2, 2}};
  // A limit outside 1..100 falls back to 25. With 30 epochs stored, 100 returns them all.
  for (const auto& c : cases) EXPECT_EQ(store().ListRewardEpochs(ctx, c.limit)->size(), c.want) << c.limit;
  auto newest = store().ListRewardEpochs(ctx, 2).value();
  EXPECT_EQ(newest[0].epochId, "e30");
  EXPECT_EQ(newest[1].epochId, "e29");
}

// Receipts are checked in one order: signature, relay and key, another
// relay's session, a stored id (accepted as it is, never refused), and only
// then the limits a new receipt must meet. Both ways in: one by one, and in a batch.
TEST_P(StoreContract, NewReceiptLimitsComeAfterTheDedupe) {
  const std::int64_t kNow = 1800000000;
  // The store's clock is pinned to kNow, so every age and future check below has a fixed
  // reference.
  traits().setClock(store(), [kNow] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); });
  mustRegister(registerRequest(relayKey, "r"));
  mustRegister(registerRequest(otherKey, "q"));
  const Session session = mustCreate(sessionRequest(clientKey, "r"));
  // Stored before there were limits; each fails one of them now.
  const SessionReceipt fast = receipt(relayKey, "r", "fast", kNow, 1 << 20, 0);
  const SessionReceipt old = receipt(relayKey, "r", "old", kNow - 7200);
  const SessionReceipt ofSession = receipt(relayKey, "r", session.id, kNow, 1 << 20, 0);
  for (const SessionReceipt& r : {fast, old, ofSession}) ASSERT_TRUE(store().SaveReceipt(ctx, r)) << r.sessionId;
  // Limits: at most 60 s in the future, at most 1 h old, at most 1000 bytes per second.
  store().SetReceiptLimits({.maxFuture = 60s, .maxAge = 1h, .maxBytesPerSecond = 1000});

  auto backwards = [&](std::string id) {
    auto r = receipt(relayKey, "r", std::move(id), kNow);
    r.startedAtUnix = kNow + 1;
    return accounting::Sign(relayKey.sk, r);
  };
  const std::string ok = "(success)";
  // Receipts of 10 s: at most 11000 bytes each way at 1000 per second.
  auto cases = [&](const std::string& p) {
    // The prefix gives each route its own ids, so the batch run cannot be taken for resends of the
    // one-by-one run.
    return std::vector<std::tuple<std::string, SessionReceipt, std::string>>{
        {"resend, now too fast", fast, ok},
        {"resend, now too old", old, ok},
        {"resend of a session's receipt", ofSession, ok},
        {"another relay's id of that session, too fast", receipt(otherKey, "q", session.id, kNow, 1 << 20, 0),
         textOf(Refusal::ReceiptOtherRelay)},
        {"unknown relay, too fast", receipt(relayKey, "ghost", p + "ghost", kNow, 1 << 20, 0),
         textOf(Refusal::RelayNotRegistered)},
        {"starts after it ends", backwards(p + "backwards"), textOf(Refusal::ReceiptStartsAfterEnd)},
        {"ends beyond the skew", receipt(relayKey, "r", p + "future", kNow + 61), textOf(Refusal::ReceiptInFuture)},
        {"ends at the skew", receipt(relayKey, "r", p + "soon", kNow + 60), ok},
        {"ended too long ago", receipt(relayKey, "r", p + "ancient", kNow - 3601), textOf(Refusal::ReceiptTooOld)},
        {"ended at the age limit", receipt(relayKey, "r", p + "aged", kNow - 3600), ok},
        {"too fast", receipt(relayKey, "r", p + "rushed", kNow, 0, 11001), textOf(Refusal::ReceiptTooFast)},
        {"at the rate", receipt(relayKey, "r", p + "brisk", kNow, 11000, 11000), ok},
    };
  };
  // These three were stored before the limits and stay stored; the cases only add to them.
  std::set<std::string> want = {"fast", "old", session.id};
  for (const auto& [label, r, error] : cases("one.")) {
    EXPECT_EQ(errorOf(store().SaveReceipt(ctx, r)), error) << "one by one: " << label;
    if (error == ok) want.insert(r.sessionId);
  }
  const auto inBatch = cases("batch.");
  std::vector<SessionReceipt> batch;
  for (const auto& c : inBatch) batch.push_back(std::get<1>(c));
  // The batch must give each receipt the same outcome as one-by-one saving, in batch order.
  const auto outcomes = saveBatch(store(), batch);
  ASSERT_EQ(outcomes.size(), batch.size());
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const auto& [label, r, error] = inBatch[i];
    EXPECT_EQ(outcomes[i], error) << "in a batch: " << label;
    if (error == ok) want.insert(r.sessionId);
  }
  EXPECT_EQ(receiptIds(store()), want);
}

// Once an epoch is stored, a new receipt ending inside its window (of any
// mint, ends included) would be paid by none: it is refused, a resend of
// one it counted is accepted, and receipts just outside are taken.
TEST_P(StoreContract, ANewReceiptEndingInsideAStoredEpochIsRefused) {
  mustRegister(registerRequest(relayKey, "r"));
  const SessionReceipt counted = receipt(relayKey, "r", "counted", 1500);
  ASSERT_TRUE(store().SaveReceipt(ctx, counted));
  auto epoch = store().CreateRewardEpoch(ctx, epochRequest("e1", 1000, 2000));
  ASSERT_TRUE(epoch) << epoch.error().message();
  // A second epoch in another mint; receipts ending inside its window are refused too, whatever
  // mint they would pay.
  ASSERT_TRUE(store().CreateRewardEpoch(ctx, {"e2", 5000, 6000, kOtherMint, "1", "0"}));

  const std::string ok = "(success)", late = textOf(Refusal::ReceiptAfterEpoch);
  const struct {
    std::string label;
    std::string id;
    std::int64_t end;
    std::string want;
  } cases[] = {
      {"resend of a counted receipt", "counted", 1500, ok},
      {"just before the window", "before", 999, ok},
      {"at its start", "start", 1000, late},
      {"inside", "inside", 1700, late},
      {"at its end", "end", 2000, late},
      {"just after", "after", 2001, ok},
      {"inside another mint's epoch", "other-mint", 5500, late},
  };
  std::vector<SessionReceipt> batch;
  std::set<std::string> want = {"counted"};
  for (const auto& c : cases) {
    // counted is resent unchanged on both routes; every other case gets distinct one. and batch.
    // ids.
    const auto r = c.id == "counted" ? counted : receipt(relayKey, "r", "one." + c.id, c.end);
    EXPECT_EQ(errorOf(store().SaveReceipt(ctx, r)), c.want) << "one by one: " << c.label;
    batch.push_back(c.id == "counted" ? counted : receipt(relayKey, "r", "batch." + c.id, c.end));
    if (c.want == ok && c.id != "counted") want.insert({"one." + c.id, "batch." + c.id});
  }
  const auto outcomes = saveBatch(store(), batch);
  ASSERT_EQ(outcomes.size(), std::size(cases));
  for (std::size_t i = 0; i < outcomes.size(); ++i)
    EXPECT_EQ(outcomes[i], cases[i].want) << "in a batch: " << cases[i].label;

  EXPECT_EQ(receiptIds(store()), want);
  const auto epochs = store().ListRewardEpochs(ctx, 10).value();
  for (const RewardEpoch& e : epochs) {
    if (e.epochId == "e1") {
      // The resends were not counted again and no refused receipt was added, so e1 still holds one
      // receipt.
      EXPECT_EQ(e.receiptCount, 1u);
    }
  }
  // The counted receipt can still be proved in e1.
  EXPECT_TRUE(store().ProveReceipt(ctx, "e1", "counted"));
}

// Windows include both ends. The duplicate id is looked at first; an epoch
// over a stored one of its mint names the earliest starting of them.
TEST_P(StoreContract, AnEpochOverlappingOneOfItsMintIsRefused) {
  ASSERT_TRUE(store().CreateRewardEpoch(ctx, epochRequest("e1", 1000, 2000)));
  const std::string ok = "(success)";
  // Overlap errors name the stored epoch that is hit; over is a shorthand for that text.
  auto over = [](std::string id) { return "epoch window overlaps epoch " + id; };
  const struct {
    std::string label;
    std::string id;
    std::int64_t start, end;
    std::string mint;
    std::string want;
  } cases[] = {
      {"repeated id, overlapping", "e1", 1500, 2500, "", "reward epoch already exists"},
      {"ends at its start", "x1", 500, 1000, "", over("e1")},
      {"starts at its end", "x2", 2000, 3000, "", over("e1")},
      {"inside", "x3", 1200, 1300, "", over("e1")},
      {"the default mint named", "x4", 1500, 1600, std::string(kMint), over("e1")},
      {"just before", "before", 500, 999, "", ok},
      {"just after", "after", 2001, 3000, "", ok},
      {"another mint, the same window", "other", 1000, 2000, kOtherMint, ok},
      {"over several: the earliest starting", "x5", 0, 5000, "", over("before")},
      {"over another mint's", "x6", 1999, 2000, kOtherMint, over("other")},
      {"a bad request before its window", "x7", 1500, 1500, "", "endedAtUnix must be greater than startedAtUnix"},
  };
  for (const auto& c : cases) {
    // Windows touching at one end overlap, and an empty mint is the default mint. x5 at 0..5000
    // hits before, e1 and after, and names before, which starts earliest at 500. A bad window is
    // refused before any overlap check.
    EXPECT_EQ(errorOf(store().CreateRewardEpoch(ctx, {c.id, c.start, c.end, c.mint, "1073741824", "0"})), c.want)
        << c.label;
  }
  std::set<std::string> ids;
  const auto epochs = store().ListRewardEpochs(ctx, 100).value();
  for (const RewardEpoch& e : epochs) ids.insert(e.epochId);
  // Only the four accepted epochs are stored.
  EXPECT_EQ(ids, (std::set<std::string>{"e1", "before", "after", "other"}));
}

// Receipts saved from several threads, one by one and in batches, while an
// epoch over their window is created: each is counted by it or refused,
// never accepted and left out.
TEST_P(StoreContract, ReceiptsSavedWhileAnEpochIsCreatedAreCountedOrRefused) {
  mustRegister(registerRequest(relayKey, "r"));
  constexpr int kThreads = 4;
  constexpr int kMaxRounds = 400;
  std::atomic<int> saved{0};
  std::atomic<bool> created{false};
  std::vector<std::vector<std::pair<std::string, std::string>>> outcomes(kThreads);  // id, error
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  Result<RewardEpoch> epoch = fail("not run");
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const std::size_t n = t % 2 == 0 ? 1 : 4;  // odd threads save batches
        int late = 0;                              // rounds begun after the epoch was stored
        // Each thread stops after 400 rounds, at the deadline, or 5 rounds after the epoch is
        // stored, so every run ends and some receipts arrive after the epoch.
        for (int i = 0; i < kMaxRounds && late < 5 && std::chrono::steady_clock::now() < deadline; ++i) {
          if (created) ++late;
          std::vector<SessionReceipt> batch;
          for (std::size_t j = 0; j < n; ++j) {
            // Every end falls in 1000..2000, inside the epoch's window; for example t=1, i=3 gives
            // 1000 + 22 = 1022.
            batch.push_back(receipt(relayKey, "r", fmt::format("t{}.{}.{}", t, i, j), 1000 + (i * 7 + t) % 1001));
          }
          std::vector<std::string> got;
          if (n == 1) {
            got.push_back(errorOf(store().SaveReceipt(Context::background(), batch[0])));
          } else {
            got = saveBatch(store(), batch);
          }
          for (std::size_t j = 0; j < n && j < got.size(); ++j) outcomes[t].emplace_back(batch[j].sessionId, got[j]);
          saved += static_cast<int>(n);
        }
      });
    }
    while (saved < 20 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    epoch = store().CreateRewardEpoch(Context::background(), epochRequest("e1", 1000, 2000));
    created = true;
  }
  ASSERT_TRUE(epoch) << epoch.error().message();

  std::set<std::string> accepted, refused;
  for (const auto& thread : outcomes) {
    for (const auto& [id, error] : thread) {
      if (error == "(success)") {
        accepted.insert(id);
      } else {
        EXPECT_EQ(error, textOf(Refusal::ReceiptAfterEpoch)) << id;
        refused.insert(id);
      }
    }
  }
  ASSERT_FALSE(accepted.empty());
  ASSERT_FALSE(refused.empty());
  // Every receipt was either accepted and counted in the epoch or refused; the count must equal
  // the accepted ones exactly.
  EXPECT_EQ(epoch->receiptCount, accepted.size());
  std::set<std::string> counted;
  std::string after;
  for (int page = 0; page < 100; ++page) {
    const auto leaves = store().ListEpochLeaves(ctx, "e1", "r", after, 1000).value();
    if (leaves.empty()) break;
    for (const ReceiptLeaf& l : leaves) counted.insert(l.sessionId);
    // Leaves are paged by the last session id, up to 1000 per page and at most 100 pages.
    after = leaves.back().sessionId;
  }
  EXPECT_EQ(counted, accepted);
  EXPECT_TRUE(store().ProveReceipt(ctx, "e1", *accepted.begin()));
  EXPECT_EQ(errorOf(store().ProveReceipt(ctx, "e1", *refused.begin())), textOf(Refusal::ReceiptNotInEpoch));
  // A refused receipt is not stored at all.
  EXPECT_TRUE(store().ListSessionReceipts(ctx, *refused.rbegin(), 10).value().empty());
}

// The answer to creating an epoch names each relay with receipts in its
// window that it does not pay, and why; the stored epoch never shows them.
TEST_P(StoreContract, AnEpochTellsItsCreatorWhoWentUnpaidAndWhy) {
  const TestKey zeroKey = TestKey::make(), paidKey = TestKey::make();
  std::string amount;  // what the chain shows moved
  useVerifier([&](const Context&, const http::Request&, const http::Options&) {
    return reply(200, "200 OK", verifiedAnswer(amount));
  });
  constexpr std::uint64_t kGiB = 1073741824;
  const struct {
    std::string relay;
    const TestKey* key;
    std::string stake;  // "" for one declared without a transaction
    std::uint64_t bytes;
    std::string reason;  // "" when paid
  } cases[] = {
      {"a-declared-only", &relayKey, "", 5, "no verified stake in this mint"},
      {"b-below", &otherKey, "10", kGiB, "stake below the minimum"},
      {"c-zero", &zeroKey, "1000", kGiB - 1, "reward rounds to zero"},
      {"d-paid", &paidKey, "1000", 2 * kGiB, ""},
  };
  std::vector<protocol::UnpaidRelay> want;
  for (const auto& c : cases) {
    mustRegister(registerRequest(*c.key, c.relay));
    amount = c.stake;
    // The declared-only relay sends no transaction, so no RPC is made and its status stays
    // "declared". The others' transfers show the amount set just above.
    auto d = store().SaveStakeDeclaration(ctx, c.stake.empty()
                                                   ? stakeDeclaration(*c.key, c.relay, "5000")
                                                   : stakeDeclaration(*c.key, c.relay, c.stake, "tx-" + c.relay));
    ASSERT_TRUE(d) << c.relay << ": " << d.error().message();
    ASSERT_TRUE(store().SaveReceipt(ctx, receipt(*c.key, c.relay, "s-" + c.relay, 1500, c.bytes, 0))) << c.relay;
    if (!c.reason.empty()) want.push_back({c.relay, c.bytes, c.reason});
  }
  // The reward is 1 raw per GiB and the minimum stake 100. Stake 10 is below it; kGiB - 1 bytes
  // rounds to 0; 2 GiB earns "2".
  auto epoch = store().CreateRewardEpoch(ctx, {"e1", 1000, 2000, "", "1", "100"});
  ASSERT_TRUE(epoch) << epoch.error().message();
  // Unpaid relays come back with their bytes and reason, in the same order as the cases.
  EXPECT_EQ(epoch->unpaid, want);
  ASSERT_EQ(epoch->allocations.size(), 1u);
  EXPECT_EQ(epoch->allocations[0].relayId, "d-paid");
  EXPECT_EQ(epoch->allocations[0].rewardRaw, "2");

  RewardEpoch stored = *epoch;
  stored.unpaid.clear();
  // The stored epoch equals the answer minus its unpaid list.
  EXPECT_EQ(store().ListRewardEpochs(ctx, 10).value(), std::vector<RewardEpoch>{stored});
}

TEST_P(StoreContract, CancelledContextChangesNothing) {
  mustRegister(registerRequest(relayKey, "r"));
  Session s = mustCreate(sessionRequest(clientKey));
  useVerifier([](const Context&, const http::Request&, const http::Options&) {
    ADD_FAILURE() << "the verifier was called";
    return reply(200, "200 OK", verifiedAnswer("1000"));
  });
  const auto before = snapshot(store());

  // The context is cancelled before any call, so each operation must refuse at once.
  Context cancelled = Context::withCancel(Context::background());
  cancelled.cancel();
  Store& st = store();
  std::vector<std::pair<std::string, std::function<std::string()>>> ops = {
      {"ActivateSession", [&] { return errorOf(st.ActivateSession(cancelled, activateRequest(relayKey, s.id, "r"))); }},
      {"CloseSession", [&] { return errorOf(st.CloseSession(cancelled, closeRequest(clientKey, s.id))); }},
      {"CreateRewardEpoch", [&] { return errorOf(st.CreateRewardEpoch(cancelled, epochRequest("e"))); }},
      {"CreateSession", [&] { return errorOf(st.CreateSession(cancelled, sessionRequest(clientKey))); }},
      {"Heartbeat", [&] { return errorOf(st.Heartbeat(cancelled, heartbeatRequest(relayKey, "r", 1, 1, 1))); }},
      {"ListReceipts", [&] { return errorOf(st.ListReceipts(cancelled, 10)); }},
      {"ListSessionReceipts", [&] { return errorOf(st.ListSessionReceipts(cancelled, "s", 10)); }},
      {"ListRelaySessions", [&] { return errorOf(st.ListRelaySessions(cancelled, "", "")); }},
      {"ListChangedSessions", [&] { return errorOf(st.ListChangedSessions(cancelled, "r", "closed", {})); }},
      {"ListRelays", [&] { return errorOf(st.ListRelays(cancelled)); }},
      {"ListRelaysJSON", [&] { return errorOf(st.ListRelaysJSON(cancelled)); }},
      {"ListRewardEpochs", [&] { return errorOf(st.ListRewardEpochs(cancelled, 10)); }},
      {"ListStakeDeclarations", [&] { return errorOf(st.ListStakeDeclarations(cancelled)); }},
      {"RegisterRelay", [&] { return errorOf(st.RegisterRelay(cancelled, registerRequest(relayKey, "new"))); }},
      {"SaveReceipt", [&] { return errorOf(st.SaveReceipt(cancelled, receipt(relayKey, "r", "s", 1))); }},
      {"SaveStakeDeclaration",
       [&] { return errorOf(st.SaveStakeDeclaration(cancelled, stakeDeclaration(relayKey, "r", "1", "tx"))); }},
  };
  // Every operation, reads included, gives the same cancellation text. The verifier is never
  // called, and the snapshot shows no write went through.
  for (const auto& [name, op] : ops) EXPECT_EQ(op(), "context canceled") << name;
  EXPECT_EQ(snapshot(store()), before);
}

TEST_P(StoreContract, EncodedRelayListFollowsChanges) {
  auto encoded = [&] { return protocol::encode(store().ListRelays(ctx).value()); };
  mustRegister(registerRequest(relayKey, "b"));
  // After each change the cached JSON must equal a fresh encoding of ListRelays, so whatever list
  // the store keeps follows registrations and heartbeats.
  EXPECT_EQ(*store().ListRelaysJSON(ctx).value(), encoded());
  mustRegister(registerRequest(otherKey, "a<&>"));
  EXPECT_EQ(*store().ListRelaysJSON(ctx).value(), encoded());
  ASSERT_TRUE(store().Heartbeat(ctx, heartbeatRequest(relayKey, "b", 7, 8, 9)));
  const auto json = *store().ListRelaysJSON(ctx).value();
  EXPECT_EQ(json, encoded());
  EXPECT_NE(json.find(R"("bytesIn":7)"), std::string::npos);
  EXPECT_LT(json.find("a\\u003c"), json.find(R"("id":"b")"));
}

}  // namespace
}  // namespace vorl::control::testing
