// `vorl control run` on PostgreSQL: state that outlives the process, several
// control planes on one database, and start-up failures that never show the
// connection text's password.

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "integration/control/harness.h"
#include "protocol/codec.h"
#include "protocol/records.h"
#include "support/postgres.h"
#include "support/signing.h"

namespace vorl::control::testing {
namespace {

// Decodes the reply body into a value-initialized T. A decode failure is recorded as a non-fatal
// failure showing the message and the body, and the value is returned as decode left it, so the
// test goes on and fails on the fields it checks.
template <class T>
T decoded(const HttpResult& r) {
  T value{};
  auto st = protocol::decode(r.body, value);
  EXPECT_TRUE(st) << (st ? "" : st.error().message()) << " in " << r.body;
  return value;
}

// Every POST goes through call on the server's own port, so each ControlServer in a test is
// reached only at its own address.
HttpResult post(const ControlServer& s, const std::string& target, const std::string& body) {
  return call(s.port(), "POST", target, body);
}

// Each test gets a DSN from freshSchemaDSN and two new keys. The relay key registers relay "r" and
// signs its requests, and the client key asks for sessions.
class ControlOnPostgres : public ::testing::Test {
 protected:
  std::string dsn = freshSchemaDSN();
  TestKey relayKey = TestKey::make();
  TestKey clientKey = TestKey::make();
};

// The first server registers a relay, opens one session and stores one receipt. The second server,
// given only the environment variable, has to list all three from the database.
TEST_F(ControlOnPostgres, StateSurvivesARestart) {
  std::string sessionId;
  {
    // The scope block ends this server before the second one starts, so anything the second one
    // reports can only come from PostgreSQL.
    ControlServer first({"--postgres-dsn", dsn});
    EXPECT_NE(first.log().find("using postgres control store\n"), std::string::npos) << first.log();
    ASSERT_EQ(post(first, "/api/relays/register", protocol::encode(registerRequest(relayKey, "r"))).status, 200);
    HttpResult s = post(first, "/api/sessions", protocol::encode(sessionRequest(clientKey)));
    ASSERT_EQ(s.status, 200) << s.body;
    // The id is copied out of the block so it can be matched against what the restarted server
    // lists.
    sessionId = decoded<protocol::Session>(s).id;
    ASSERT_EQ(
        post(first, "/api/accounting/receipts", protocol::encode(receipt(relayKey, "r", "s1", kRecentEnd))).status,
        200);
  }  // killed, like an operator's restart

  // The environment variable selects the store as the option does.
  ControlServer second({}, SpawnOptions{{{"VORL_POSTGRES_DSN", dsn}}, std::nullopt});
  auto relays = decoded<std::vector<protocol::Relay>>(call(second.port(), "GET", "/api/relays"));
  ASSERT_EQ(relays.size(), 1u);
  EXPECT_EQ(relays[0].publicKey, relayKey.pub);
  auto sessions = decoded<std::vector<protocol::Session>>(call(second.port(), "GET", "/api/sessions?relayId=r"));
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].id, sessionId);
  EXPECT_EQ(
      decoded<std::vector<accounting::SessionReceipt>>(call(second.port(), "GET", "/api/accounting/receipts")).size(),
      1u);
  // The exact address expected for the next session depends on the session stored before the
  // restart. An allocator that began again from empty state could hand out the earlier session's
  // address.
  HttpResult next = post(second, "/api/sessions", protocol::encode(sessionRequest(clientKey)));
  EXPECT_EQ(decoded<protocol::Session>(next).clientAddress, "10.66.0.3/32");
  // The key bound before the restart still holds.
  EXPECT_EQ(post(second, "/api/relays/register", protocol::encode(registerRequest(TestKey::make(), "r"))).body,
            "relay id already belongs to a different public key\n");
}

// A database that went away (here: every connection of the store ended, as
// in a restart) is the control plane's trouble, not the request's: 503, so a
// relay posts its receipt again instead of setting it aside as refused.
TEST_F(ControlOnPostgres, ADatabaseThatWentAwayIsNotARefusal) {
  // The pid makes the application name unique to this process. The pg_stat_activity filter then
  // matches only this server's connections and no other test's.
  const std::string app = "vorl_gone_" + std::to_string(::getpid());
  // No rate limit: the receipt the database refuses below reaches it.
  ControlServer control({"--postgres-dsn", dsn + " application_name=" + app, "--max-receipt-rate", "0"});
  ASSERT_EQ(post(control, "/api/relays/register", protocol::encode(registerRequest(relayKey, "r"))).status, 200);
  // This single WHERE fragment serves both the terminate query and the count query, so they always
  // look at the same set of backends.
  const std::string mine = "FROM pg_stat_activity WHERE application_name = '" + app + "'";
  // The terminate query runs over a separate connection to the test server, because this server's
  // own connections are the ones being ended.
  execSQL(testServerDSN(), "SELECT pg_terminate_backend(pid) " + mine);
  // Polls at most 500 times, 10 ms apart (about 5 s), until no backend is left. On timeout the
  // loop just ends and the expectations below report the failure.
  for (int i = 0; i < 500 && querySQL(testServerDSN(), "SELECT count(*) " + mine) != "0"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The three posts below send identical bytes, so the second and third are repeats of one
  // receipt.
  const std::string body = protocol::encode(receipt(relayKey, "r", "s1", kRecentEnd));
  // This first request runs into the ended connections. It must come back as 503, not as a 4xx
  // refusal.
  HttpResult first = post(control, "/api/accounting/receipts", body);
  EXPECT_EQ(first.status, 503) << first.body;
  // The store connects again; the repeat is taken, once.
  HttpResult again = post(control, "/api/accounting/receipts", body);
  EXPECT_EQ(again.status, 200) << again.body;
  // A third identical post is still answered 200, yet the listing below holds one receipt, so
  // repeats are accepted without being stored again.
  EXPECT_EQ(post(control, "/api/accounting/receipts", body).status, 200);
  EXPECT_EQ(
      decoded<std::vector<accounting::SessionReceipt>>(call(control.port(), "GET", "/api/accounting/receipts")).size(),
      1u);
  // A request the database itself refuses stays a refusal.
  auto huge = receipt(relayKey, "r", "s2", kRecentEnd, 1, std::uint64_t{1} << 63);
  // The last argument is 2^63, one past the largest signed 64-bit value. Here the database rejects
  // the value itself, and that must surface as 400 rather than 503.
  EXPECT_EQ(post(control, "/api/accounting/receipts", protocol::encode(huge)).status, 400);
}

TEST_F(ControlOnPostgres, TwoControlPlanesOnOneDatabaseServeAsOne) {
  std::vector<std::string> args{"--postgres-dsn", dsn};
  // Both servers get identical arguments, kNoSessionLimits flags included.
  args.insert(args.end(), kNoSessionLimits.begin(), kNoSessionLimits.end());
  ControlServer a(args);
  ControlServer b(args);
  ASSERT_EQ(post(a, "/api/relays/register", protocol::encode(registerRequest(relayKey, "r"))).status, 200);
  // Relay "r" was registered only through a, yet b must return the same list.
  EXPECT_EQ(decoded<std::vector<protocol::Relay>>(call(b.port(), "GET", "/api/relays")),
            decoded<std::vector<protocol::Relay>>(call(a.port(), "GET", "/api/relays")));

  // 30 concurrent session requests, split between a and b by index parity, compete for addresses
  // in the one database.
  constexpr int kEach = 15;
  const std::string body = protocol::encode(sessionRequest(clientKey));
  std::vector<std::future<HttpResult>> replies;
  for (int i = 0; i < 2 * kEach; ++i) {
    const ControlServer& s = i % 2 == 0 ? a : b;
    // The lambda captures s and body by reference. Both outlive every future, because the futures
    // are consumed below, and any left after an early ASSERT return block in their destructors
    // first.
    replies.push_back(std::async(std::launch::async, [&s, &body] { return post(s, "/api/sessions", body); }));
  }
  std::set<std::string> addresses;
  for (auto& f : replies) {
    HttpResult r = f.get();
    ASSERT_EQ(r.status, 200) << r.body;
    addresses.insert(decoded<protocol::Session>(r).clientAddress);
  }
  // Thirty distinct addresses means no two sessions got the same address, even when they were
  // granted by different servers.
  EXPECT_EQ(addresses.size(), 2u * kEach);
  // Listing through a alone returns all 30 sessions, including those b created.
  EXPECT_EQ(decoded<std::vector<protocol::Session>>(call(a.port(), "GET", "/api/sessions")).size(), 2u * kEach);
}

TEST_F(ControlOnPostgres, OneStakeDeclarationPerSignatureAndNoStaleRelayRequestAcrossControlPlanes) {
  // The declaration is encoded once, so each later post of it carries the same signature.
  const std::string declaration = protocol::encode(stakeDeclaration(relayKey, "r", "1000"));
  {
    ControlServer first({"--postgres-dsn", dsn});
    ASSERT_EQ(post(first, "/api/relays/register", protocol::encode(registerRequest(relayKey, "r"))).status, 200);
    ASSERT_EQ(post(first, "/api/staking/declarations", declaration).status, 200);
    // The declaration with amount "7" is a second, distinct row. It is what remains besides the
    // '1000' row once duplicates are removed.
    ASSERT_EQ(post(first, "/api/staking/declarations", protocol::encode(stakeDeclaration(relayKey, "r", "7"))).status,
              200);
  }
  // A database from before the unique index, with the same declaration stored three times.
  execSQL(dsn,
          "DROP INDEX staking_declarations_signature_idx;"
          "INSERT INTO staking_declarations (relay_id, solana_wallet, token_mint, amount_raw, stake_tx_signature, "
          "status, declared_at, signature, created_at) SELECT relay_id, solana_wallet, token_mint, amount_raw, "
          "stake_tx_signature, status, declared_at, signature, created_at + make_interval(secs => n) "
          "FROM staking_declarations, generate_series(1, 2) n WHERE amount_raw = '1000'");
  // One original '1000' row, two copies made by generate_series(1, 2), and the '7' row give 4.
  ASSERT_EQ(querySQL(dsn, "SELECT count(*) FROM staking_declarations"), "4");
  // The lowest id among the '1000' rows is the one expected to survive start-up.
  const std::string earliest = querySQL(dsn, "SELECT min(id) FROM staking_declarations WHERE amount_raw = '1000'");

  ControlServer a({"--postgres-dsn", dsn});
  ControlServer b({"--postgres-dsn", dsn});
  // After a and b start, string_agg over the '1000' ids is the earliest id alone and the table
  // count drops to 2, so start-up removed the later copies.
  EXPECT_EQ(querySQL(dsn, "SELECT string_agg(id::text, ',') FROM staking_declarations WHERE amount_raw = '1000'"),
            earliest);
  EXPECT_EQ(querySQL(dsn, "SELECT count(*) FROM staking_declarations"), "2");
  // Re-posting the stored declaration through either server returns 200 with that declaration, and
  // the listing still shows 2 rows.
  for (const ControlServer* s : {&a, &b}) {
    HttpResult again = post(*s, "/api/staking/declarations", declaration);
    EXPECT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(decoded<protocol::StakeDeclaration>(again).amountRaw, "1000");
  }
  EXPECT_EQ(decoded<std::vector<protocol::StakeDeclaration>>(call(b.port(), "GET", "/api/staking/declarations")).size(),
            2u);

  // What one control plane accepted, the other holds against older requests.
  const std::int64_t now = nowUnix();
  auto beat = heartbeatRequest(relayKey, "r", 9, 9, 9);
  beat.timestamp = now;
  // a accepts a heartbeat stamped now. b has never seen that request but still refuses one stamped
  // now - 1 as stale, so the last accepted timestamp is shared through the database.
  ASSERT_EQ(post(a, "/api/relays/heartbeat", protocol::encode(signWith(relayKey, beat))).status, 200);
  beat.timestamp = now - 1;
  HttpResult stale = post(b, "/api/relays/heartbeat", protocol::encode(signWith(relayKey, beat)));
  EXPECT_EQ(stale.status, 404);
  EXPECT_EQ(stale.body, "stale relay request\n");
  auto reg = registerRequest(relayKey, "r");
  // b accepts a registration stamped now + 1. a then refuses one stamped now, in the reverse
  // direction.
  reg.timestamp = now + 1;
  ASSERT_EQ(post(b, "/api/relays/register", protocol::encode(signWith(relayKey, reg))).status, 200);
  reg.timestamp = now;
  EXPECT_EQ(post(a, "/api/relays/register", protocol::encode(signWith(relayKey, reg))).body, "stale relay request\n");
}

// An epoch stored before epochs committed to receipts keeps its row as it
// was and lists without the new keys; epochs created since keep their roots
// and proofs across a restart.
TEST_F(ControlOnPostgres, EpochsStoredBeforeCommitmentsShowNoneAndNewOnesKeepTheirs) {
  { ControlServer schema({"--postgres-dsn", dsn}); }
  // The tables as they were before, with one epoch stored then.
  execSQL(dsn,
          "DROP TABLE epoch_leaves;"
          "ALTER TABLE reward_epochs DROP COLUMN receipt_count, DROP COLUMN receipts_root, DROP COLUMN leaf_run_roots;"
          "INSERT INTO reward_epochs (epoch_id, started_at, ended_at, token_mint, reward_per_gib_raw, "
          "minimum_stake_raw, total_reward_raw, allocations) VALUES ('old', to_timestamp(1), to_timestamp(2), 'm', "
          "'1', '0', '5', '[{\"relayId\":\"r\",\"solanaWallet\":\"w\",\"billableBytes\":5,"
          "\"stakeAmountRaw\":\"1\",\"rewardRaw\":\"5\"}]')");
  // This is the expected listing of the old epoch up to the createdAt value. That value depends on
  // when the row was inserted, so it is matched only as a prefix.
  const std::string oldJSON =
      R"({"epochId":"old","startedAtUnix":1,"endedAtUnix":2,"tokenMint":"m","rewardPerGiBRaw":"1",)"
      R"("minimumStakeRaw":"0","totalRewardRaw":"5","allocations":[{"relayId":"r","solanaWallet":"w",)"
      R"("billableBytes":5,"stakeAmountRaw":"1","rewardRaw":"5"}],"createdAt":")";

  std::string root;
  {
    ControlServer upgraded({"--postgres-dsn", dsn});
    HttpResult listed = call(upgraded.port(), "GET", "/api/rewards/epochs");
    // rfind with position 0 tests whether the body starts with the old epoch as the first array
    // element.
    EXPECT_EQ(listed.body.rfind("[" + oldJSON, 0), 0u) << listed.body;
    // The word "receipt" appears nowhere in the listing, so the old row lists without any of the
    // newer keys.
    EXPECT_EQ(listed.body.find("receipt"), std::string::npos) << listed.body;
    HttpResult proof = call(upgraded.port(), "GET", "/api/rewards/proof?epochId=old&sessionId=s1");
    EXPECT_EQ(proof.status, 404);
    EXPECT_EQ(proof.body, "receipt not in epoch\n");
    EXPECT_EQ(call(upgraded.port(), "GET", "/api/rewards/leaves?epochId=old&relayId=r").body, "[]\n");

    ASSERT_EQ(post(upgraded, "/api/relays/register", protocol::encode(registerRequest(relayKey, "r"))).status, 200);
    ASSERT_EQ(
        post(upgraded, "/api/accounting/receipts", protocol::encode(receipt(relayKey, "r", "s1", kPaidEnd))).status,
        200);
    // The two times lie 500 either side of kPaidEnd, the value the receipt above was built with.
    // The receipt count of 1 checked below relies on that receipt falling inside.
    HttpResult created =
        post(upgraded, "/api/rewards/epochs",
             protocol::encode(protocol::CreateRewardEpochRequest{"new", kPaidEnd - 500, kPaidEnd + 500, "", "1", "0"}));
    ASSERT_EQ(created.status, 200) << created.body;
    const auto epoch = decoded<protocol::RewardEpoch>(created);
    EXPECT_EQ(epoch.receiptCount, 1u);
    root = epoch.receiptsRoot;
    // Requiring a 64-character root means the comparison after the restart cannot pass on two
    // empty strings.
    ASSERT_EQ(root.size(), 64u);
  }
  ControlServer restarted({"--postgres-dsn", dsn});
  const auto epochs = decoded<std::vector<protocol::RewardEpoch>>(call(restarted.port(), "GET", "/api/rewards/epochs"));
  ASSERT_EQ(epochs.size(), 2u);
  EXPECT_EQ(epochs[0].epochId, "new");
  EXPECT_EQ(epochs[0].receiptsRoot, root);
  // The epoch stored before commitments lists second, with no receipt count at all rather than
  // zero.
  EXPECT_EQ(epochs[1].receiptCount, std::nullopt);
  HttpResult proof = call(restarted.port(), "GET", "/api/rewards/proof?epochId=new&sessionId=s1");
  EXPECT_EQ(proof.status, 200) << proof.body;
  // With one receipt the tree has one leaf: index 0, size 1, an empty audit path, and the root
  // kept from before the restart.
  EXPECT_NE(proof.body.find(R"("leafIndex":0,"treeSize":1,"auditPath":[],"receiptsRoot":")" + root + "\"}"),
            std::string::npos)
      << proof.body;
}

// No fixture and no schema: the process must fail while opening the store and never reach serving.
TEST(ControlOnPostgresStart, AStoreThatCannotOpenEndsTheProcessWithoutShowingThePassword) {
  // Each case pairs a DSN holding the password s3cret with the expected error text. The second
  // DSN's unclosed IPv6 bracket makes the error echo the URI, and there the password must appear
  // as xxxxx.
  struct {
    std::string dsn;
    std::string want;  // the log line, after the store's prefix
  } cases[] = {
      {"host=/nonexistent-vorl-test user=vorl password=s3cret dbname=vorl",
       R"(connection to server on socket "/nonexistent-vorl-test/.s.PGSQL.5432" failed: No such file or directory)"},
      {"postgres://vorl:s3cret@[::1/vorl",
       R"(end of string reached when looking for matching "]" in IPv6 host address in URI: "postgres://vorl:xxxxx@[::1/vorl")"},
  };
  for (const auto& c : cases) {
    // Each DSN is tried both through the option and through the environment variable, so both
    // paths must hide the password.
    for (bool fromEnv : {false, true}) {
      Outcome o = fromEnv ? runVorl({"control", "run", "--addr", "127.0.0.1:0"}, {{"VORL_POSTGRES_DSN", c.dsn}})
                          : runVorl({"control", "run", "--addr", "127.0.0.1:0", "--postgres-dsn", c.dsn});
      // The process exits with 1 and prints the store error on its own line. The password appears
      // in neither stream, and no "listening" line shows the server never started.
      EXPECT_EQ(o.exit, 1) << c.dsn;
      EXPECT_NE(o.err.find("\nopen postgres store: " + c.want), std::string::npos) << o.err;
      EXPECT_EQ(o.err.find("s3cret"), std::string::npos) << o.err;
      EXPECT_EQ(o.out.find("s3cret"), std::string::npos) << o.out;
      EXPECT_EQ(o.err.find("listening"), std::string::npos) << o.err;
    }
  }
}

}  // namespace
}  // namespace vorl::control::testing
