// Heartbeats and receipts written in shared batches on PostgreSQL: every
// request keeps its own outcome, nothing is acknowledged before its commit,
// and control planes sharing a database keep the rules together.

#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "integration/control/harness.h"
#include "protocol/codec.h"
#include "protocol/records.h"
#include "support/postgres.h"
#include "support/signing.h"

namespace vorl::control::testing {
namespace {

using namespace std::chrono_literals;

HttpResult post(int port, const std::string& target, const std::string& body) {
  return call(port, "POST", target, body);
}

// The status of a POST, or 0 when no answer came (the server went away).
int tryPost(int port, const std::string& target, const std::string& body) {
  try {
    Conn c(port);
    c.send(requestText("POST", target, body, {}));
    return c.read(false).status;
  } catch (const std::exception&) {
    return 0;
  }
}

std::string batchOf(const std::vector<accounting::SessionReceipt>& receipts) { return protocol::encode(receipts); }

// The ids in a text of comma-separated values, as querySQL's string_agg gives them.
std::set<std::string> idsOf(const std::string& joined) {
  auto ids = text::splitCommas(joined);
  return {ids.begin(), ids.end()};
}

class GroupCommit : public ::testing::Test {
 protected:
  std::string dsn = freshSchemaDSN();
  TestKey relayKey = TestKey::make();
};

// A value the database refuses (a counter beyond bigint) fails the batch's
// statement; the rows are then written one by one, so only that receipt or
// heartbeat is refused, with the text it gets alone, among many at once.
// No rate limit, so such a receipt reaches the database.
TEST_F(GroupCommit, ARowTheDatabaseRefusesLeavesTheOthersOfItsBatch) {
  ControlServer control({"--postgres-dsn", dsn, "--max-receipt-rate", "0"});
  ASSERT_EQ(post(control.port(), "/api/relays/register", protocol::encode(registerRequest(relayKey, "r"))).status, 200);
  constexpr auto kHuge = std::numeric_limits<std::uint64_t>::max();
  const auto huge = receipt(relayKey, "r", "huge", kRecentEnd, kHuge);
  HttpResult alone = post(control.port(), "/api/accounting/receipts", protocol::encode(huge));
  ASSERT_EQ(alone.status, 400);
  ASSERT_NE(alone.body.find("out of range"), std::string::npos) << alone.body;

  HttpResult mixed =
      post(control.port(), "/api/accounting/receipts/batch",
           batchOf({receipt(relayKey, "r", "a", kRecentEnd), huge, receipt(relayKey, "r", "b", kRecentEnd)}));
  ASSERT_EQ(mixed.status, 200);
  std::string text;
  protocol::appendQuoted(text, alone.body.substr(0, alone.body.size() - 1));
  EXPECT_EQ(mixed.body, R"([{"status":200,"message":"accepted"},{"status":400,"message":)" + text +
                            R"(},{"status":200,"message":"accepted"}])" + "\n");

  // Concurrent single requests share batches: each answered on its own.
  constexpr int kEach = 40;
  std::vector<std::future<HttpResult>> replies;
  for (int i = 0; i < kEach; ++i) {
    const bool bad = i % 10 == 3;
    const auto r = receipt(relayKey, "r", "c" + std::to_string(i), kRecentEnd, bad ? kHuge : 7);
    replies.push_back(std::async(std::launch::async, [&, body = protocol::encode(r)] {
      return post(control.port(), "/api/accounting/receipts", body);
    }));
    auto beat = heartbeatRequest(relayKey, "r", bad ? kHuge : 1, 1, 1);
    replies.push_back(std::async(std::launch::async, [&, body = protocol::encode(beat)] {
      return post(control.port(), "/api/relays/heartbeat", body);
    }));
  }
  for (int i = 0; i < kEach; ++i) {
    const bool bad = i % 10 == 3;
    HttpResult r = replies[2 * i].get();
    HttpResult h = replies[2 * i + 1].get();
    EXPECT_EQ(r.status, bad ? 400 : 200) << i << " " << r.body;
    // Heartbeats share one timestamp: all but the refused ones pass.
    EXPECT_EQ(h.status, bad ? 404 : 200) << i << " " << h.body;
    if (bad) EXPECT_NE(h.body.find("out of range"), std::string::npos) << h.body;
  }
  EXPECT_EQ(idsOf(querySQL(dsn,
                           "SELECT string_agg(session_id, ',' ORDER BY session_id) FROM session_receipts "
                           "WHERE session_id LIKE 'c%'"))
                .size(),
            static_cast<std::size_t>(kEach - kEach / 10));
}

// Killed while batches are being written: every receipt and heartbeat it
// acknowledged is in the database.
TEST_F(GroupCommit, AControlPlaneKilledMidCommitLosesNothingItAcknowledged) {
  auto control = std::make_unique<ControlServer>(std::vector<std::string>{"--postgres-dsn", dsn});
  const int port = control->port();
  ASSERT_EQ(post(port, "/api/relays/register", protocol::encode(registerRequest(relayKey, "r"))).status, 200);
  std::mutex mu;
  std::set<std::string> acknowledged;
  std::int64_t newestBeat = 0;
  std::atomic<bool> stop{false};
  std::atomic<int> acks{0};
  const std::int64_t base = nowUnix();
  std::vector<std::thread> senders;
  for (int t = 0; t < 8; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < 5000 && !stop; ++i) {
        const std::string id = "k" + std::to_string(t) + "-" + std::to_string(i);
        if (t == 0) {
          // One sender's heartbeats, newer each time.
          auto beat = heartbeatRequest(relayKey, "r", static_cast<std::uint64_t>(i), 0, 0);
          beat.timestamp = base + i;
          if (tryPost(port, "/api/relays/heartbeat", protocol::encode(signWith(relayKey, beat))) != 200) break;
          std::lock_guard lock(mu);
          newestBeat = beat.timestamp;
        } else if (t % 2 == 0) {
          std::vector<accounting::SessionReceipt> batch;
          for (int j = 0; j < 20; ++j)
            batch.push_back(receipt(relayKey, "r", id + "-" + std::to_string(j), kRecentEnd));
          if (tryPost(port, "/api/accounting/receipts/batch", batchOf(batch)) != 200) break;
          std::lock_guard lock(mu);
          for (const auto& rec : batch) acknowledged.insert(rec.sessionId);
        } else {
          if (tryPost(port, "/api/accounting/receipts", protocol::encode(receipt(relayKey, "r", id, kRecentEnd))) !=
              200)
            break;
          std::lock_guard lock(mu);
          acknowledged.insert(id);
        }
        ++acks;
      }
    });
  }
  for (int i = 0; i < 300 && acks < 400; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(::kill(control->pid(), SIGKILL), 0);
  for (auto& s : senders) s.join();
  control.reset();
  ASSERT_GE(acks.load(), 100);

  const std::set<std::string> stored = idsOf(querySQL(dsn, "SELECT string_agg(session_id, ',') FROM session_receipts"));
  std::size_t missing = 0;
  for (const auto& id : acknowledged) missing += stored.count(id) == 0 ? 1 : 0;
  EXPECT_EQ(missing, 0u) << "of " << acknowledged.size() << " acknowledged, " << stored.size() << " stored";
  EXPECT_GE(std::stoll(querySQL(dsn, "SELECT heartbeat_timestamp FROM relays WHERE id = 'r'")), newestBeat);
}

// Two control planes take heartbeats and receipts of the same relays at
// once: the newest heartbeat wins whatever the order, and a session's
// receipts stay its relay's.
TEST_F(GroupCommit, TwoControlPlanesKeepTheStalenessAndSquattingRules) {
  ControlServer a({"--postgres-dsn", dsn});
  ControlServer b({"--postgres-dsn", dsn});
  TestKey otherKey = TestKey::make();
  TestKey clientKey = TestKey::make();
  ASSERT_EQ(post(a.port(), "/api/relays/register", protocol::encode(registerRequest(relayKey, "r1"))).status, 200);
  ASSERT_EQ(post(b.port(), "/api/relays/register", protocol::encode(registerRequest(otherKey, "r2"))).status, 200);
  HttpResult created = post(a.port(), "/api/sessions", protocol::encode(sessionRequest(clientKey, "r1")));
  ASSERT_EQ(created.status, 200) << created.body;
  protocol::Session session;
  ASSERT_TRUE(protocol::decode(created.body, session, protocol::Trailing::Ignore));

  constexpr int kBeats = 60;
  const std::int64_t base = nowUnix() - kBeats;
  std::vector<std::future<std::pair<std::int64_t, HttpResult>>> beats;
  for (int i = 0; i < kBeats; ++i) {
    for (const auto& [key, id] : {std::pair<const TestKey*, const char*>{&relayKey, "r1"}, {&otherKey, "r2"}}) {
      // Timestamps out of order, each plane getting every other one.
      const std::int64_t ts = base + (i * 37) % kBeats;
      auto beat = heartbeatRequest(*key, id, static_cast<std::uint64_t>(ts), 0, 0);
      beat.timestamp = ts;
      const int port = i % 2 == 0 ? a.port() : b.port();
      beats.push_back(std::async(std::launch::async, [port, ts, body = protocol::encode(signWith(*key, beat))] {
        return std::make_pair(ts, post(port, "/api/relays/heartbeat", body));
      }));
    }
  }
  std::vector<std::future<HttpResult>> receipts;
  for (int i = 0; i < 20; ++i) {
    const std::string id = session.id + (i == 0 ? "" : "-" + std::to_string(i + 1));
    receipts.push_back(std::async(std::launch::async, [&, id] {
      return post(a.port(), "/api/accounting/receipts", protocol::encode(receipt(relayKey, "r1", id, kRecentEnd)));
    }));
    // The squatter, through the other control plane, for the same ids and a free one.
    receipts.push_back(std::async(std::launch::async, [&, id, i] {
      return post(b.port(), "/api/accounting/receipts/batch",
                  batchOf({receipt(otherKey, "r2", id, kRecentEnd),
                           receipt(otherKey, "r2", "free-" + std::to_string(i), kRecentEnd)}));
    }));
  }
  for (auto& f : beats) {
    auto [ts, r] = f.get();
    if (r.status != 200) EXPECT_EQ(r.body, "stale relay request\n") << ts;
    if (ts == base + kBeats - 1) EXPECT_EQ(r.status, 200) << "the newest heartbeat was refused";
  }
  for (std::size_t i = 0; i < receipts.size(); ++i) {
    HttpResult r = receipts[i].get();
    ASSERT_EQ(r.status, 200) << r.body;
    if (i % 2 == 0) {
      EXPECT_EQ(r.body, "{\"status\":\"accepted\"}\n");
    } else {
      EXPECT_EQ(r.body, R"([{"status":400,"message":"session belongs to another relay"},)"
                        R"({"status":200,"message":"accepted"}])"
                        "\n");
    }
  }
  const std::string newest = std::to_string(base + kBeats - 1);
  EXPECT_EQ(querySQL(dsn, "SELECT string_agg(heartbeat_timestamp || ':' || bytes_in, ',' ORDER BY id) FROM relays"),
            newest + ":" + newest + "," + newest + ":" + newest);
  EXPECT_EQ(querySQL(dsn,
                     "SELECT count(*) FROM session_receipts WHERE relay_id = 'r2' AND session_id NOT LIKE "
                     "'free-%'"),
            "0");
  EXPECT_EQ(querySQL(dsn, "SELECT count(*) FROM session_receipts WHERE relay_id = 'r1'"), "20");
}

}  // namespace
}  // namespace vorl::control::testing
