/*
 * Runs the shared store contract against PostgresStore, then adds checks that need a real
 * database. These cover the created schema, upgrading an older relays table, query plans, bigint
 * and timestamp limits, time-zone independence, two stores on one database, retries and cancels
 * under locks, and the pool bound. Each test opens a store on a fresh schema from freshSchemaDSN,
 * drives it through its public methods, and inspects the database directly with querySQL, execSQL
 * or a raw pqxx connection. Tests that wait on locks tag connections with a unique
 * application_name, so pg_stat_activity can show when a statement is blocked.
 */
#include "control/postgres/postgres_store.h"

#include <unistd.h>
#include <pqxx/pqxx>

#include <chrono>
#include <future>
#include <limits>
#include <set>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "control/postgres/schema.h"
#include "control/rules.h"
#include "store_contract.h"
#include "support/postgres.h"

namespace vorl::control::testing {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// The open gets at most 10 s. A failure throws rather than returning a Result, so this helper
// works inside the contract's factory lambda and in test bodies that need a plain pointer.
std::unique_ptr<PostgresStore> mustOpen(const std::string& dsn) {
  auto s = OpenPostgres(Context::withTimeout(Context::background(), 10s), dsn);
  if (!s) throw std::runtime_error("open postgres store: " + s.error().message());
  return std::move(*s);
}

// This store does not limit receipts by acceptance, and it checks whether a session is closed
// before checking the signature. setClock needs the downcast because the contract holds only a
// Store.
INSTANTIATE_TEST_SUITE_P(
    Postgres, StoreContract,
    ::testing::Values(StoreTraits{
        .name = "Postgres",
        .make = [] { return std::unique_ptr<Store>(mustOpen(freshSchemaDSN())); },
        .setClock = [](Store& s, PostgresStore::Clock c) { dynamic_cast<PostgresStore&>(s).setClock(std::move(c)); },
        .receiptLimitByAcceptance = false,
        .closedCheckedBeforeSignature = true,
    }),
    storeName);

// Turns a result into one comparable string, so expected errors and unexpected successes both show
// up readably in an assertion.
template <class T>
std::string errorOf(const Result<T>& r) {
  return r ? std::string("(success)") : r.error().message();
}

// Polls until `query` answers `want`; false after 30 s.
bool eventually(const std::string& query, const std::string& want) {
  // Both a wall-clock deadline and an iteration cap stop the poll; at 2 ms or more per try, the 30
  // s deadline is the one normally reached.
  const auto until = steady_clock::now() + 30s;
  for (int i = 0; i < 100000 && steady_clock::now() < until; ++i) {
    // Asks through the server DSN, since pg_stat_activity covers every backend on the server, not
    // just the test schema.
    if (querySQL(testServerDSN(), query) == want) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

// The process id keeps names apart between test processes sharing one server, and the counter
// keeps them apart within one process. The static counter has no guard, and the tests here call
// this only from the test body's own thread.
std::string uniqueName(std::string_view prefix) {
  static int n = 0;
  return fmt::format("{}_{}_{}", prefix, getpid(), ++n);
}

// Counts backends of the given application that are blocked on a lock. Tests wait for "1" to know
// a statement is stuck and for "0" to know its wait has ended.
std::string waitingQuery(const std::string& app) {
  return fmt::format("SELECT count(*) FROM pg_stat_activity WHERE application_name = '{}' AND wait_event_type = 'Lock'",
                     app);
}

// Each test gets a fresh schema, a background context, and separate relay and client keys for
// signing requests.
class PostgresStoreTest : public ::testing::Test {
 protected:
  std::string dsn = freshSchemaDSN();
  Context ctx = Context::background();
  TestKey relayKey = TestKey::make();
  TestKey clientKey = TestKey::make();
};

// The first open creates every table and named index. Reopening must leave columns, defaults,
// index definitions and every stored row unchanged.
TEST_F(PostgresStoreTest, SchemaIsCreatedOnceAndReopeningKeepsEverything) {
  auto store = mustOpen(dsn);
  EXPECT_EQ(querySQL(dsn,
                     "SELECT string_agg(table_name, ',' ORDER BY table_name) FROM information_schema.tables "
                     "WHERE table_schema = current_schema()"),
            "epoch_leaves,relays,reward_epochs,session_receipts,sessions,stake_transactions,staking_declarations");
  EXPECT_EQ(querySQL(dsn,
                     "SELECT string_agg(indexname, ',' ORDER BY indexname) FROM pg_indexes "
                     "WHERE schemaname = current_schema() AND indexname NOT LIKE '%pkey'"),
            "epoch_leaves_relay_session_idx,"
            "reward_epochs_window_idx,"
            "session_receipts_ended_at_idx,session_receipts_relay_id_idx,session_receipts_session_prefix_idx,"
            "sessions_active_address_idx,"
            "sessions_allocated_created_idx,sessions_open_client_idx,sessions_relay_changes_idx,"
            "sessions_relay_status_idx,"
            "staking_declarations_relay_idx,staking_declarations_signature_idx");
  // These snapshots are taken before any writes, so the reopen check also catches a changed
  // default or a changed index definition, not only a missing table.
  const std::string schemaQuery =
      "SELECT string_agg(table_name || '.' || column_name || ' ' || data_type || ' ' || "
      "coalesce(column_default, '-'), ',' ORDER BY table_name, ordinal_position) "
      "FROM information_schema.columns WHERE table_schema = current_schema()";
  const std::string indexQuery =
      "SELECT string_agg(indexdef, ',' ORDER BY indexname) FROM pg_indexes WHERE schemaname = current_schema()";
  const std::string columns = querySQL(dsn, schemaQuery);
  const std::string indexes = querySQL(dsn, indexQuery);

  ASSERT_TRUE(store->RegisterRelay(ctx, registerRequest(relayKey, "r")));
  Session s = store->CreateSession(ctx, sessionRequest(clientKey)).value();
  ASSERT_TRUE(store->SaveReceipt(ctx, receipt(relayKey, "r", "s1", 1500)));
  ASSERT_TRUE(store->SaveStakeDeclaration(ctx, stakeDeclaration(relayKey, "r")));
  ASSERT_TRUE(store->CreateRewardEpoch(ctx, {"e1", 1000, 2000, "", "1073741824", "0"}));
  // Reads every list the store offers, so one tuple comparison covers all the data written above.
  auto lists = [](Store& st) {
    Context c = Context::background();
    return std::make_tuple(st.ListRelays(c).value(), st.ListRelaySessions(c, "", "").value(),
                           st.ListReceipts(c, 100).value(), st.ListStakeDeclarations(c).value(),
                           st.ListRewardEpochs(c, 100).value());
  };
  const auto before = lists(*store);
  // The first store is destroyed before the reopen, so the second open runs its schema setup
  // against a schema that already exists.
  store.reset();

  auto again = mustOpen(dsn);
  EXPECT_EQ(querySQL(dsn, schemaQuery), columns);
  EXPECT_EQ(querySQL(dsn, indexQuery), indexes);
  EXPECT_EQ(lists(*again), before);
  // The address pool continues where the first store left it.
  EXPECT_EQ(again->CreateSession(ctx, sessionRequest(clientKey)).value().clientAddress, "10.66.0.3/32");
  // A session created by the first store can be closed through the second with the same client
  // key.
  EXPECT_EQ(again->CloseSession(ctx, closeRequest(clientKey, s.id)).value().status, "closed");
}

// An older relays table without the WireGuard columns must gain them on open. Existing rows keep
// their values, and such a relay is not chosen for sessions until it registers again.
TEST_F(PostgresStoreTest, RelaysTableWithoutWireGuardColumnsGainsThem) {
  execSQL(dsn, fmt::format(R"(
    CREATE TABLE relays (id TEXT PRIMARY KEY, name TEXT NOT NULL, region TEXT NOT NULL,
      public_url TEXT NOT NULL, capacity TEXT NOT NULL, public_key TEXT NOT NULL, status TEXT NOT NULL,
      last_seen TIMESTAMPTZ NOT NULL, bytes_in BIGINT NOT NULL DEFAULT 0, bytes_out BIGINT NOT NULL DEFAULT 0,
      sessions BIGINT NOT NULL DEFAULT 0, created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
      updated_at TIMESTAMPTZ NOT NULL DEFAULT now());
    INSERT INTO relays (id, name, region, public_url, capacity, public_key, status, last_seen, bytes_in)
      VALUES ('r', 'old relay', 'eu', 'http://r.example:9000', 'unknown', '{}', 'online',
              '2025-03-04 05:06:07.5+00', 42);)",
                           relayKey.pub));
  auto store = mustOpen(dsn);
  // Both new columns must read as empty strings rather than NULL; a NULL would make the whole
  // concatenation NULL instead of "|".
  EXPECT_EQ(querySQL(dsn, "SELECT wireguard_public_key || '|' || wireguard_endpoint FROM relays"), "|");

  auto relays = store->ListRelays(ctx).value();
  ASSERT_EQ(relays.size(), 1u);
  EXPECT_EQ(relays[0].name, "old relay");
  EXPECT_EQ(relays[0].wireGuardPublicKey, "");
  // The stored half second is dropped in the formatted time.
  EXPECT_EQ(relays[0].lastSeen, "2025-03-04T05:06:07Z");
  EXPECT_EQ(relays[0].bytesIn, 42u);
  // A relay with no WireGuard key is skipped when a session picks a relay.
  EXPECT_EQ(errorOf(store->CreateSession(ctx, sessionRequest(clientKey))), "no eligible relay available");

  // Its key still holds, and registering again advertises WireGuard.
  Relay r = store->RegisterRelay(ctx, registerRequest(relayKey, "r")).value();
  // Re-registering fills in the endpoint from the relay's public URL host, and the byte counter
  // from the old row survives it.
  EXPECT_EQ(r.wireGuardEndpoint, "r.example:51820");
  EXPECT_EQ(r.bytesIn, 42u);
  EXPECT_EQ(store->CreateSession(ctx, sessionRequest(clientKey)).value().relayWireGuardPublicKey, "wg-key-r");
}

// The plan PostgreSQL makes for a statement of the store with these arguments.
std::string planOf(const std::string& dsn, std::string_view sql, const std::string& arguments) {
  // PREPARE turns the store's placeholders into parameters, so EXPLAIN EXECUTE plans the statement
  // with these literal arguments. A nontransaction is enough because nothing is written.
  pqxx::connection c(dsn);
  pqxx::nontransaction tx(c);
  tx.exec(std::string("PREPARE statement AS ") + std::string(sql));
  std::string plan;
  for (const auto& row : tx.exec("EXPLAIN EXECUTE statement(" + arguments + ")")) {
    plan += row[0].as<std::string>() + "\n";
  }
  return plan;
}

// A page of one relay's changes reads what changed since its start, through
// the index, not the relay's whole history.
TEST_F(PostgresStoreTest, APageOfARelaysChangesIsReadThroughTheIndex) {
  auto store = mustOpen(dsn);
  // Seeds 20000 closed sessions spread over five relays, each one second older than the previous.
  // ANALYZE then gives the planner real row counts, so it does not plan as if the table were
  // empty.
  execSQL(dsn,
          "INSERT INTO sessions (id, relay_id, client_public_key, client_wireguard_public_key, client_address, "
          "relay_wireguard_public_key, relay_wireguard_endpoint, status, updated_at) "
          "SELECT md5(i::text), 'r' || (i % 5), 'c', 'w', '10.66.0.2/32', 'rw', 'e', 'closed', "
          "now() - i * interval '1 second' FROM generate_series(1, 20000) AS i; ANALYZE sessions");
  // What a pass asks: the last minute of a relay's long history.
  const std::string since = formatTime(std::chrono::system_clock::now() - 1min);
  const std::string plan =
      planOf(dsn, postgres::kRelayChangedSessions.sql, fmt::format("'r2', 'closed', '{}', '', 1000", since));
  // The index bounds the read to the page's start, not only to the relay.
  const auto scan = plan.find("sessions_relay_changes_idx");
  ASSERT_NE(scan, std::string::npos) << plan;
  // A row comparison inside the index condition shows the scan starts at the page's position, not
  // at the first index entry for relay r2.
  EXPECT_NE(plan.find("> ROW(", plan.find("Index Cond", scan)), std::string::npos) << plan;
  // And the page is what the store answers.
  auto page = store->ListChangedSessions(ctx, "r2", "closed", {0, "", 3});
  ASSERT_TRUE(page) << page.error().message();
  // r2 holds 4000 of the seeded sessions, so the page comes back full at three.
  EXPECT_EQ(page->size(), 3u);
}

// A batch of new receipts asks the epochs' window index whether an epoch
// holds their end, so a long history of epochs costs it nothing.
TEST_F(PostgresStoreTest, ABatchOfReceiptsLooksForEpochsThroughTheWindowIndex) {
  auto store = mustOpen(dsn);
  // Seeds 20000 disjoint epochs, each starting 1000 s after the previous and ending 999 s after
  // its own start. ANALYZE makes a sequential scan over them look as costly as it is.
  execSQL(dsn,
          "INSERT INTO reward_epochs (epoch_id, started_at, ended_at, token_mint, reward_per_gib_raw, "
          "minimum_stake_raw, total_reward_raw, allocations) "
          "SELECT 'e' || i, to_timestamp(i * 1000), to_timestamp(i * 1000 + 999), 'm', '1', '0', '0', '[]' "
          "FROM generate_series(1, 20000) AS i; ANALYZE reward_epochs");
  // Every argument is a one-element array: the statement takes a batch as one array per column,
  // with one element per receipt.
  const std::string plan = planOf(dsn, postgres::kSaveReceipts.sql,
                                  "'{s1}', '{r}', '{c}', '{t}', '{1}', '{30000000}', '{1}', '{1}', '{k}', '{sig}', "
                                  "'{\"\"}'");
  EXPECT_NE(plan.find("reward_epochs_window_idx"), std::string::npos) << plan;
}

// Values beyond the int64 range must fail with the database's own out-of-range error and write
// nothing. The int64 maximum itself must be accepted and read back unchanged.
TEST_F(PostgresStoreTest, CountersBeyondBigintAreRefusedByTheDatabase) {
  auto store = mustOpen(dsn);
  ASSERT_TRUE(store->RegisterRelay(ctx, registerRequest(relayKey, "r")));
  constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
  // kMax + 1 is 2^63, which still fits in uint64 but not in bigint.
  auto bigReceipt = receipt(relayKey, "r", "s1", 1500, 1, kMax + 1);
  auto lateReceipt = receipt(relayKey, "r", "s2", 1500);
  lateReceipt.endedAtUnix = std::numeric_limits<std::int64_t>::max();
  // The end time is changed after the receipt is built, so it is signed again. That way only the
  // time, not the signature, can be refused.
  lateReceipt = accounting::Sign(relayKey.sk, lateReceipt);

  struct {
    std::string label;
    std::function<std::string()> op;
    std::string want;
  } refused[] = {
      {"heartbeat bytesIn",
       [&] { return errorOf(store->Heartbeat(ctx, heartbeatRequest(relayKey, "r", kMax + 1, 0, 0))); },
       R"(value "9223372036854775808" is out of range for type bigint)"},
      {"heartbeat sessions",
       [&] { return errorOf(store->Heartbeat(ctx, heartbeatRequest(relayKey, "r", 0, 0, ~std::uint64_t{0}))); },
       R"(value "18446744073709551615" is out of range for type bigint)"},
      {"receipt bytesOut",
       [&] {
         auto s = store->SaveReceipt(ctx, bigReceipt);
         return s ? std::string("(success)") : s.error().message();
       },
       R"(value "9223372036854775808" is out of range for type bigint)"},
      {"receipt end time",
       [&] {
         auto s = store->SaveReceipt(ctx, lateReceipt);
         return s ? std::string("(success)") : s.error().message();
       },
       R"(timestamp out of range: "9.22337e+18")"},
  };
  for (const auto& c : refused) EXPECT_EQ(c.op(), c.want) << c.label;
  // None of the refused calls left a receipt or changed the relay's byte counter.
  EXPECT_TRUE(store->ListReceipts(ctx, 100).value().empty());
  EXPECT_EQ(store->ListRelays(ctx).value().at(0).bytesIn, 0u);

  // The largest bigint value is accepted for all three counters at once, and a later list returns
  // the same relay.
  Relay r = store->Heartbeat(ctx, heartbeatRequest(relayKey, "r", kMax, kMax, kMax)).value();
  EXPECT_EQ(std::tie(r.bytesIn, r.bytesOut, r.sessions), std::make_tuple(kMax, kMax, kMax));
  EXPECT_EQ(store->ListRelays(ctx).value().at(0), r);
}

// In zones whose offsets are not whole hours, times written from the store's clock and from the
// database's clock must still read back in UTC with a trailing Z.
TEST(PostgresTimeZoneTest, TimesReadBackInUTCWhateverTheSessionTimeZone) {
  TestKey relayKey = TestKey::make(), clientKey = TestKey::make();
  Context ctx = Context::background();
  for (const char* zone : {"Asia/Kathmandu", "America/St_Johns", "Pacific/Chatham"}) {
    // The zone is set through the connection options, so every connection the store opens starts
    // in it.
    const std::string dsn = freshSchemaDSN(fmt::format("-c TimeZone={}", zone));
    EXPECT_EQ(querySQL(dsn, "SHOW TimeZone"), zone);
    auto store = mustOpen(dsn);
    // 2025-03-04T05:06:07.900Z: the fraction is dropped, not rounded.
    store->setClock([] { return system_clock::time_point(seconds(1741064767) + 900ms); });
    EXPECT_EQ(store->RegisterRelay(ctx, registerRequest(relayKey, "r")).value().lastSeen, "2025-03-04T05:06:07Z")
        << zone;
    EXPECT_EQ(store->Heartbeat(ctx, heartbeatRequest(relayKey, "r", 1, 1, 1)).value().lastSeen, "2025-03-04T05:06:07Z")
        << zone;
    EXPECT_EQ(store->ListRelays(ctx).value().at(0).lastSeen, "2025-03-04T05:06:07Z") << zone;
    // The database keeps the full fraction; only the formatted value drops it.
    EXPECT_EQ(querySQL(dsn, "SELECT last_seen = '2025-03-04 05:06:07.9+00' FROM relays"), "t") << zone;

    // Times from the database's clock come out the same way.
    const std::string before = formatTime(system_clock::now());
    Session s = store->CreateSession(ctx, sessionRequest(clientKey)).value();
    // One second of slack covers the dropped fraction. These are string comparisons, which follow
    // time order for this format.
    const std::string after = formatTime(system_clock::now() + 1s);
    EXPECT_LE(before, s.createdAt) << zone;
    EXPECT_LE(s.createdAt, after) << zone;
    EXPECT_EQ(s.createdAt.back(), 'Z');
  }
}

// Two stores with separate pools share one database. A write through one is visible to the other,
// and 50 concurrent creations split between them must get distinct, consecutive addresses.
TEST_F(PostgresStoreTest, TwoStoresOnOneDatabaseActAsOne) {
  auto a = mustOpen(dsn + " vorl_pool_size=4");
  auto b = mustOpen(dsn + " vorl_pool_size=4");
  ASSERT_TRUE(a->RegisterRelay(ctx, registerRequest(relayKey, "r")));
  EXPECT_EQ(b->ListRelays(ctx).value(), a->ListRelays(ctx).value());

  constexpr int kEach = 25;
  const auto req = sessionRequest(clientKey);
  // Pre-filled with a failure, so a slot that no thread ever wrote would fail the check below.
  std::vector<Result<Session>> results(2 * kEach, fail("not run"));
  {
    // The jthreads join when this block ends, so every result has been written after it.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 2 * kEach; ++i) {
      PostgresStore* st = i % 2 == 0 ? a.get() : b.get();
      threads.emplace_back([&results, st, &req, i] { results[i] = st->CreateSession(Context::background(), req); });
    }
  }
  std::set<std::string> addresses;
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().message();
    addresses.insert(r->clientAddress);
  }
  std::set<std::string> want;
  // The wanted set is host numbers 2 through 51 within the pool, one per session, with none
  // skipped or repeated.
  for (int n = 2; n < 2 + 2 * kEach; ++n) want.insert(fmt::format("10.66.0.{}/32", n));
  EXPECT_EQ(addresses, want);
  // All 50 sessions went to relay r and are still allocated.
  EXPECT_EQ(a->ListRelaySessions(ctx, "r", "allocated").value().size(), 2u * kEach);
}

// The store's insert loses its chosen address to an outside row committed meanwhile. With the
// default number of attempts it retries and gets the next address; with one attempt the
// unique-index error comes back unchanged.
TEST(PostgresRaceTest, CreationThatLosesItsAddressIsRetriedUntilAttemptsRunOut) {
  struct {
    int attempts;
    std::string want;  // the address, or the error
  } cases[] = {
      {0, "10.66.0.3/32"},
      {1, R"(duplicate key value violates unique constraint "sessions_active_address_idx")"},
  };
  TestKey relayKey = TestKey::make(), clientKey = TestKey::make();
  for (const auto& c : cases) {
    const std::string app = uniqueName("vorl_race");
    const std::string dsn = freshSchemaDSN() + " application_name=" + app;
    auto store = mustOpen(dsn);
    // Zero keeps the store's default number of attempts.
    if (c.attempts > 0) store->setCreateAttemptsForTesting(c.attempts);
    ASSERT_TRUE(store->RegisterRelay(Context::background(), registerRequest(relayKey, "r")));

    // A writer that does not queue for addresses takes the lowest one and
    // holds it uncommitted, so the store's insert has to wait for it.
    pqxx::connection outside(dsn);
    pqxx::work tx(outside);
    tx.exec(
        "INSERT INTO sessions (id, relay_id, client_public_key, client_wireguard_public_key, client_address, "
        "relay_wireguard_public_key, relay_wireguard_endpoint, status) "
        "VALUES ('outside', 'r', 'k', 'wg', '10.66.0.2/32', 'wg-key-r', 'r.example:51820', 'allocated')");
    auto creating = std::async(std::launch::async,
                               [&] { return store->CreateSession(Context::background(), sessionRequest(clientKey)); });
    // Commit only after pg_stat_activity shows the store's insert waiting. Committing earlier
    // would let the store see the row and pick another address, so the retry path would never run.
    ASSERT_TRUE(eventually(waitingQuery(app), "1")) << "the insert never waited";
    tx.commit();

    ASSERT_EQ(creating.wait_for(30s), std::future_status::ready);
    auto s = creating.get();
    EXPECT_EQ(s ? s->clientAddress : s.error().message(), c.want) << "attempts " << c.attempts;
    // A failed creation leaves no row behind, so only the outside session remains.
    EXPECT_EQ(store->ListRelaySessions(Context::background(), "", "").value().size(), s ? 2u : 1u);
  }
}

// A finished context, whether cancelled or past its deadline, must end a statement blocked behind
// an outside lock. The call must return the context's own error, the server-side wait must stop,
// and nothing must be written.
TEST(PostgresCancelTest, FinishedContextCancelsTheWaitingStatement) {
  TestKey relayKey = TestKey::make(), clientKey = TestKey::make();
  struct {
    std::string label;
    std::string lock;  // taken by an outside transaction
    bool deadline;     // else the context is cancelled once the statement waits
    std::function<std::string(PostgresStore&, const Context&)> op;
    std::string want;
  } cases[] = {
      {"list behind a table lock", "LOCK TABLE relays IN ACCESS EXCLUSIVE MODE", false,
       [](PostgresStore& s, const Context& c) { return errorOf(s.ListRelays(c)); }, "context canceled"},
      {"creation behind the address queue", "SELECT pg_advisory_xact_lock(1987015276, 1)", true,
       [&](PostgresStore& s, const Context& c) { return errorOf(s.CreateSession(c, sessionRequest(clientKey))); },
       "context deadline exceeded"},
  };
  for (const auto& c : cases) {
    const std::string app = uniqueName("vorl_cancel");
    const std::string dsn = freshSchemaDSN() + " application_name=" + app;
    auto store = mustOpen(dsn);
    ASSERT_TRUE(store->RegisterRelay(Context::background(), registerRequest(relayKey, "r")));

    pqxx::connection outside(dsn);
    pqxx::work tx(outside);
    // The outside transaction takes the lock first and holds it until the abort below.
    tx.exec(c.lock);
    Context opCtx =
        c.deadline ? Context::withTimeout(Context::background(), 300ms) : Context::withCancel(Context::background());
    auto running = std::async(std::launch::async, [&] { return c.op(*store, opCtx); });
    // The cancel is sent only after the statement is seen waiting, so it has to stop a statement
    // already running on the server. The deadline case relies on its 300 ms timeout instead.
    if (!c.deadline) {
      ASSERT_TRUE(eventually(waitingQuery(app), "1")) << c.label;
      opCtx.cancel();
    }
    ASSERT_EQ(running.wait_for(30s), std::future_status::ready) << c.label;
    EXPECT_EQ(running.get(), c.want) << c.label;
    // The lock is still held: only a cancel on the server ends the wait.
    EXPECT_TRUE(eventually(waitingQuery(app), "0")) << c.label;
    // Releases the lock; the store must still work afterwards and hold only the relay.
    tx.abort();

    EXPECT_EQ(store->ListRelays(Context::background()).value().size(), 1u) << c.label;
    EXPECT_TRUE(store->ListRelaySessions(Context::background(), "", "").value().empty()) << c.label;
  }
}

TEST_F(PostgresStoreTest, TextWithANulByteIsRefused) {
  auto store = mustOpen(dsn);
  auto req = registerRequest(relayKey, "r");
  // The length argument keeps the embedded NUL. The request is signed again, so only the name
  // check can refuse it.
  req.name = std::string("evil\0name", 9);
  signWith(relayKey, req);
  // A NUL is a control character: refused by the rules before the database sees it.
  EXPECT_EQ(errorOf(store->RegisterRelay(ctx, req)), "name holds a control character");
  EXPECT_TRUE(store->ListRelays(ctx).value().empty());
}

// Twelve threads with ten heartbeats each share a pool of three. Afterwards the server shows
// between one and three connections under the app name, and after Close every call fails with the
// closed error.
TEST_F(PostgresStoreTest, PoolOpensNoMoreConnectionsThanItsSize) {
  const std::string app = uniqueName("vorl_pool");
  auto store = mustOpen(dsn + " vorl_pool_size=3 application_name=" + app);
  EXPECT_EQ(store->poolSize(), 3u);
  ASSERT_TRUE(store->RegisterRelay(ctx, registerRequest(relayKey, "r")));
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 12; ++i) {
      threads.emplace_back([&] {
        for (int j = 0; j < 10; ++j) {
          EXPECT_TRUE(store->Heartbeat(Context::background(), heartbeatRequest(relayKey, "r", 1, 2, 3)));
        }
      });
    }
  }
  const std::string open =
      querySQL(testServerDSN(), "SELECT count(*) FROM pg_stat_activity WHERE application_name = '" + app + "'");
  EXPECT_GE(std::stoi(open), 1);
  EXPECT_LE(std::stoi(open), 3);
  ASSERT_TRUE(store->Close());
  EXPECT_EQ(errorOf(store->ListRelays(ctx)), "postgres store is closed");
}

// A repeated epoch id is refused with the store's own message rather than a database key error,
// and the first epoch is left as it was.
TEST_F(PostgresStoreTest, RepeatedEpochIdIsRefusedBeforeTheDatabaseSeesIt) {
  auto store = mustOpen(dsn);
  RewardEpoch first = store->CreateRewardEpoch(ctx, {"e1", 1000, 2000, "", "1073741824", "0"}).value();
  // A new epoch's allocations are stored as an empty JSON array.
  EXPECT_EQ(querySQL(dsn, "SELECT allocations::text FROM reward_epochs"), "[]");
  EXPECT_EQ(errorOf(store->CreateRewardEpoch(ctx, {"e1", 0, 10, "", "1", "0"})), "reward epoch already exists");
  EXPECT_EQ(store->ListRewardEpochs(ctx, 0).value(), std::vector<RewardEpoch>{first});
}

// Two control planes on one database create overlapping epochs at once:
// the lock lets one in at a time, so exactly one is stored and every other
// names it.
TEST_F(PostgresStoreTest, OverlappingEpochsFromTwoControlPlanesAtOnceStoreOne) {
  auto a = mustOpen(dsn + " vorl_pool_size=4");
  auto b = mustOpen(dsn + " vorl_pool_size=4");
  // Eight epochs whose windows are shifted by one second each, so every pair overlaps, created
  // half through each store.
  constexpr int kEach = 4;
  std::vector<Result<RewardEpoch>> results(2 * kEach, fail("not run"));
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 2 * kEach; ++i) {
      PostgresStore* st = i % 2 == 0 ? a.get() : b.get();
      threads.emplace_back([&results, st, i] {
        results[i] =
            st->CreateRewardEpoch(Context::background(), {fmt::format("e{}", i), 1000 + i, 2000 + i, "", "1", "0"});
      });
    }
  }
  std::vector<std::string> stored;
  for (const auto& r : results) {
    if (r) stored.push_back(r->epochId);
  }
  // Exactly one epoch is stored whichever thread gets in first, and every loser's message names
  // that winner.
  ASSERT_EQ(stored.size(), 1u);
  for (const auto& r : results) {
    if (!r) {
      EXPECT_EQ(r.error().message(), "epoch window overlaps epoch " + stored[0]);
    }
  }
  const auto listed = b->ListRewardEpochs(ctx, 100).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].epochId, stored[0]);
}

}  // namespace
}  // namespace vorl::control::testing
