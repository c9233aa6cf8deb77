// What the control plane believes of a receipt and when it computes an epoch,
// under `control run`'s settings: receipts that cannot be true are refused
// with their texts, single and in batches, and an epoch waits out the grace
// after its window. Driven through the built binary; the suite runs once on
// each store.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "protocol/codec.h"
#include "protocol/records.h"

namespace vorl::control::testing {
namespace {

constexpr const char* kAccepted = "{\"status\":\"accepted\"}\n";
constexpr const char* kStartsAfterEnd = "receipt starts after it ends";
constexpr const char* kInFuture = "receipt ends beyond the allowed clock skew in the future";
constexpr const char* kTooOld = "receipt ended longer ago than the control plane accepts";
constexpr const char* kTooFast = "receipt bytes exceed the most its duration allows";
constexpr const char* kWindowOpen = "epoch window has not closed yet\n";
constexpr std::uint64_t kTiB = std::uint64_t{1} << 40;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

template <class T>
std::string json(const T& record) {
  return protocol::encode(record);
}

HttpResult post(const ControlServer& server, const std::string& target, const std::string& body,
                const std::string& headers = {}) {
  return call(server.port(), "POST", target, body, headers);
}

// Signed now: some servers here hold requests to a short clock skew.
void registerRelay(const ControlServer& server, const TestKey& key, const std::string& id) {
  auto req = registerRequest(key, id);
  req.timestamp = nowUnix();
  HttpResult r = post(server, "/api/relays/register", json(signWith(key, req)));
  ASSERT_EQ(r.status, 200) << r.body;
}

// A receipt of relay r1 over [start, end], signed after its times are set.
accounting::SessionReceipt claim(const TestKey& key, const std::string& id, std::int64_t start, std::int64_t end,
                                 std::uint64_t in, std::uint64_t out) {
  auto r = receipt(key, "r1", id, end, in, out);
  r.startedAtUnix = start;
  return accounting::Sign(key.sk, r);
}

std::vector<accounting::SessionReceipt> stored(const ControlServer& server) {
  std::vector<accounting::SessionReceipt> list;
  HttpResult r = call(server.port(), "GET", "/api/accounting/receipts?limit=500");
  EXPECT_TRUE(protocol::decode(r.body, list)) << r.body;
  return list;
}

// The default limits: the clock skew (5 min) ahead, 30 days back, 10 Gbit/s
// each way over the duration plus one second. Each receipt gets the same
// answer alone and in a batch, and none refused is stored.
TEST(ControlReceiptLimits, ImplausibleReceiptsAreRefusedWithTheirTexts) {
  ControlServer server;
  const TestKey key = TestKey::make();
  registerRelay(server, key, "r1");
  const std::int64_t now = nowUnix();
  constexpr std::int64_t kDay = 86400;
  constexpr std::uint64_t kPerSecond = 1'250'000'000;  // 10 Gbit/s in bytes
  struct Case {
    const char* name;
    accounting::SessionReceipt receipt;
    const char* refusal;  // null: accepted
  };
  const Case cases[] = {
      {"starts after it ends", claim(key, "after", now - 100, now - 101, 1, 1), kStartsAfterEnd},
      {"ends an hour ahead", claim(key, "ahead", now + 3590, now + 3600, 1, 1), kInFuture},
      {"ends a year ahead", claim(key, "year", now - 10, now + 365 * kDay, 1, 1), kInFuture},
      {"ended 31 days ago", claim(key, "old", now - 31 * kDay - 10, now - 31 * kDay, 1, 1), kTooOld},
      {"ended five years ago", claim(key, "ancient", now - 5 * 365 * kDay, now - 5 * 365 * kDay, 1, 1), kTooOld},
      // Whole seconds: 0.2 s is a receipt that starts and ends in one second.
      {"2 TiB in 0.2 s", claim(key, "fast", now - 60, now - 60, 2 * kTiB, 0), kTooFast},
      {"2^64-1 both ways in no time", claim(key, "max", now - 60, now - 60, kMax, kMax), kTooFast},
      {"out alone too fast", claim(key, "out", now - 69, now - 60, 1, 10 * kPerSecond + 1), kTooFast},
      // A start is the relay's word too: one in 1970 earns 30 days' room at most.
      {"started in 1970", claim(key, "epoch0", 1, now - 60, 31 * kDay * kPerSecond, 0), kTooFast},
      // The rate's edge: ten seconds (nine of duration plus one) at the most.
      {"at the rate", claim(key, "edge", now - 69, now - 60, 10 * kPerSecond, 10 * kPerSecond), nullptr},
      {"a plausible one", claim(key, "plausible", now - 240, now - 120, 1 << 30, 1 << 20), nullptr},
      {"ends within the skew", claim(key, "skewed", now, now + 60, 1, 1), nullptr},
      {"ended 29 days ago", claim(key, "month", now - 29 * kDay - 10, now - 29 * kDay, 1, 1), nullptr},
  };
  for (const Case& c : cases) {
    HttpResult r = post(server, "/api/accounting/receipts", json(c.receipt));
    EXPECT_EQ(r.status, c.refusal ? 400 : 200) << c.name;
    EXPECT_EQ(r.body, c.refusal ? std::string(c.refusal) + "\n" : kAccepted) << c.name;
  }

  // In a batch, after the refused ones were refused alone: each the same
  // again (the accepted ones are resends by now), nothing new stored.
  std::string batch = "[";
  std::string want = "[";
  for (const Case& c : cases) {
    if (batch.size() > 1) batch += ",", want += ",";
    batch += json(c.receipt);
    want += c.refusal ? std::string(R"({"status":400,"message":")") + c.refusal + "\"}"
                      : R"({"status":200,"message":"accepted"})";
  }
  HttpResult answered = post(server, "/api/accounting/receipts/batch", batch + "]");
  EXPECT_EQ(answered.status, 200);
  EXPECT_EQ(answered.body, want + "]\n");

  std::vector<std::string> ids;
  for (const auto& r : stored(server)) ids.push_back(r.sessionId);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"edge", "month", "plausible", "skewed"}));
}

// The options move the limits, and 0 turns each off.
TEST(ControlReceiptLimits, TheOptionsSetTheLimits) {
  const TestKey key = TestKey::make();
  const std::int64_t now = nowUnix();
  {
    // 8000 bit/s: 1000 bytes each way in a receipt of one second.
    ControlServer server({"--max-receipt-rate", "8000", "--max-receipt-age", "1h", "--max-clock-skew", "1m"});
    registerRelay(server, key, "r1");
    struct Case {
      accounting::SessionReceipt receipt;
      const char* refusal;
    } cases[] = {
        {claim(key, "1000", now - 5, now - 5, 1000, 1000), nullptr},
        {claim(key, "1001", now - 5, now - 5, 1001, 0), kTooFast},
        {claim(key, "2h", now - 7205, now - 7200, 1, 1), kTooOld},
        {claim(key, "2m", now + 110, now + 120, 1, 1), kInFuture},
    };
    for (const auto& c : cases) {
      HttpResult r = post(server, "/api/accounting/receipts", json(c.receipt));
      EXPECT_EQ(r.body, c.refusal ? std::string(c.refusal) + "\n" : kAccepted) << c.receipt.sessionId;
    }
  }
  {
    ControlServer server({"--max-receipt-rate", "0", "--max-receipt-age", "0", "--max-clock-skew", "0"});
    registerRelay(server, key, "r1");
    // Below 2^63 each way, which PostgreSQL's columns hold.
    constexpr std::uint64_t kHuge = std::uint64_t{1} << 62;
    for (const auto& r : {claim(key, "huge", now - 60, now - 60, kHuge, kHuge), claim(key, "old", 4, 5, 1, 1),
                          claim(key, "ahead", now, now + 365 * 86400, 1, 1)}) {
      EXPECT_EQ(post(server, "/api/accounting/receipts", json(r)).body, kAccepted) << r.sessionId;
    }
    // Some claims stay impossible whatever the options say.
    EXPECT_EQ(post(server, "/api/accounting/receipts", json(claim(key, "after", 6, 5, 1, 1))).body,
              std::string(kStartsAfterEnd) + "\n");
  }
}

// The limits meet new receipts only: one stored while it passed is taken
// again after it stopped passing, as a relay's resend must be.
TEST(ControlReceiptLimits, AResendOfAStoredReceiptIsAcceptedWhateverTheLimitsSayNow) {
  ControlServer server({"--max-receipt-age", "1s"});
  const TestKey key = TestKey::make();
  registerRelay(server, key, "r1");
  const std::int64_t end = nowUnix();
  const auto kept = claim(key, "kept", end - 10, end, 100, 100);
  ASSERT_EQ(post(server, "/api/accounting/receipts", json(kept)).body, kAccepted);
  // Bounded: the age passes one second within a few.
  for (int i = 0; i < 50 && nowUnix() - end <= 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_GT(nowUnix() - end, 1);

  EXPECT_EQ(post(server, "/api/accounting/receipts", json(kept)).body, kAccepted);
  HttpResult batch = post(server, "/api/accounting/receipts/batch", "[" + json(kept) + "]");
  EXPECT_EQ(batch.body, "[{\"status\":200,\"message\":\"accepted\"}]\n");
  // A new receipt with the same times is refused.
  EXPECT_EQ(post(server, "/api/accounting/receipts", json(claim(key, "new", end - 10, end, 100, 100))).body,
            std::string(kTooOld) + "\n");
  const auto list = stored(server);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].sessionId, "kept");
}

std::string epoch(const std::string& id, std::int64_t start, std::int64_t end) {
  return json(protocol::CreateRewardEpochRequest{id, start, end, "", "1000", "0"});
}

std::string listedEpochs(const ControlServer& server) { return call(server.port(), "GET", "/api/rewards/epochs").body; }

// An epoch waits --epoch-grace (1 h by default) after its window, so the
// receipts in relays' outboxes arrive before it is paid; refused, nothing
// is stored and the id stays free.
TEST(ControlEpochGrace, AnEpochWaitsForItsWindowToCloseTheGraceAgo) {
  ControlServer server;
  const std::int64_t now = nowUnix();
  struct Case {
    const char* id;
    std::int64_t start, end;
    bool open;
  } cases[] = {
      {"ahead", now - 600, now + 600, true},
      {"just ended", now - 600, now - 60, true},
      {"within the hour", now - 7200, now - 3540, true},
      {"an hour ago", now - 9000, now - 3660, false},
      {"long ago", 1, 1000, false},
  };
  for (const Case& c : cases) {
    HttpResult r = post(server, "/api/rewards/epochs", epoch(c.id, c.start, c.end));
    EXPECT_EQ(r.status, c.open ? 400 : 200) << c.id;
    if (c.open) {
      EXPECT_EQ(r.body, kWindowOpen) << c.id;
    }
  }
  const std::string listed = listedEpochs(server);
  EXPECT_EQ(listed.find("ahead"), std::string::npos) << listed;
  EXPECT_NE(listed.find("\"epochId\":\"long ago\""), std::string::npos) << listed;

  // The body is decoded and its fields checked first; the window only then.
  EXPECT_EQ(post(server, "/api/rewards/epochs", "{").status, 400);
  EXPECT_EQ(post(server, "/api/rewards/epochs",
                 R"({"epochId":")" + std::string(129, 'e') + R"(","endedAtUnix":)" + std::to_string(now) + "}")
                .body,
            "epochId is too long\n");

  // The id a refusal left free is taken once the grace is over (here: once
  // the window is moved back).
  EXPECT_EQ(post(server, "/api/rewards/epochs", epoch("ahead", now - 10000, now - 9001)).status, 200);
}

TEST(ControlEpochGrace, TheOptionSetsTheGraceAndZeroTurnsItOff) {
  const std::int64_t now = nowUnix();
  {
    ControlServer server({"--epoch-grace", "10m"});
    EXPECT_EQ(post(server, "/api/rewards/epochs", epoch("e1", now - 600, now - 300)).body, kWindowOpen);
    EXPECT_EQ(post(server, "/api/rewards/epochs", epoch("e2", now - 1200, now - 900)).status, 200);
  }
  {
    ControlServer server({"--epoch-grace", "0"});
    HttpResult r = post(server, "/api/rewards/epochs", epoch("e1", now - 60, now + 60));
    EXPECT_EQ(r.status, 200) << r.body;
  }
}

// Only an operator learns whether a window is open: the token is checked first.
TEST(ControlEpochGrace, TheAdminTokenIsCheckedBeforeTheWindow) {
  ControlServer server({"--admin-token", "tok"});
  const std::int64_t now = nowUnix();
  const std::string open = epoch("e1", now - 60, now);
  EXPECT_EQ(post(server, "/api/rewards/epochs", open).status, 401);
  EXPECT_EQ(post(server, "/api/rewards/epochs", open, "Authorization: Bearer tok\r\n").body, kWindowOpen);
  EXPECT_EQ(listedEpochs(server), "[]\n");
}

// Each receipt is paid by one epoch at most: once an epoch covers a window,
// a new receipt ending in it is refused (a resend of a counted one is not),
// and another epoch of the mint may not overlap it.
TEST(ControlPaidWindows, AWindowIsPaidOnce) {
  ControlServer server;
  const TestKey key = TestKey::make();
  registerRelay(server, key, "r1");
  const std::int64_t end = kPaidEnd;
  const auto counted = claim(key, "counted", end - 10, end, 100, 100);
  ASSERT_EQ(post(server, "/api/accounting/receipts", json(counted)).body, kAccepted);
  HttpResult e1 = post(server, "/api/rewards/epochs", epoch("e1", end - 100, end + 100));
  ASSERT_EQ(e1.status, 200) << e1.body;
  protocol::RewardEpoch created;
  ASSERT_TRUE(protocol::decode(e1.body, created, protocol::Trailing::Ignore));
  EXPECT_EQ(created.receiptCount, 1u);

  EXPECT_EQ(post(server, "/api/accounting/receipts", json(counted)).body, kAccepted);
  for (const auto& late : {claim(key, "late", end - 5, end, 1, 1), claim(key, "first", end - 200, end - 100, 1, 1),
                           claim(key, "last", end + 90, end + 100, 1, 1)}) {
    HttpResult r = post(server, "/api/accounting/receipts", json(late));
    EXPECT_EQ(r.status, 400) << late.sessionId;
    EXPECT_EQ(r.body, "receipt arrived after its epoch was created\n") << late.sessionId;
  }
  EXPECT_EQ(post(server, "/api/accounting/receipts", json(claim(key, "next", end + 95, end + 101, 1, 1))).body,
            kAccepted);

  // Both ends of a window count: the next epoch starts at the last one's end + 1.
  HttpResult overlapping = post(server, "/api/rewards/epochs", epoch("e2", end + 100, end + 200));
  EXPECT_EQ(overlapping.status, 400);
  EXPECT_EQ(overlapping.body, "epoch window overlaps epoch e1\n");
  HttpResult e2 = post(server, "/api/rewards/epochs", epoch("e2", end + 101, end + 200));
  ASSERT_EQ(e2.status, 200) << e2.body;
  ASSERT_TRUE(protocol::decode(e2.body, created, protocol::Trailing::Ignore));
  EXPECT_EQ(created.receiptCount, 1u);  // "next"
}

}  // namespace
}  // namespace vorl::control::testing
