// Session limits of `vorl control run` over HTTP: the token bucket per
// client address, X-Forwarded-For only from trusted proxies, the per-client
// limit's 429, and a flood that leaves the pool to everyone else.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "protocol/codec.h"
#include "protocol/records.h"
#include "support/signing.h"

namespace vorl::control::testing {
namespace {

// A control plane with one relay that takes sessions.
class SessionLimits : public ::testing::Test {
 protected:
  void start(std::vector<std::string> args) {
    server_ = std::make_unique<ControlServer>(std::move(args));
    auto r = call(port(), "POST", "/api/relays/register", protocol::encode(registerRequest(relayKey_, "r")));
    ASSERT_EQ(r.status, 200) << r.body;
  }
  int port() const { return server_->port(); }

  // A creation by a fresh client key.
  static std::string creation() { return protocol::encode(sessionRequest(TestKey::make())); }
  // One, as if from `forwardedFor` (empty: no header).
  HttpResult create(const std::string& forwardedFor = "") {
    std::string headers = forwardedFor.empty() ? "" : "X-Forwarded-For: " + forwardedFor + "\r\n";
    return call(port(), "POST", "/api/sessions", creation(), headers);
  }

  TestKey relayKey_ = TestKey::make();
  std::unique_ptr<ControlServer> server_;
};

TEST_F(SessionLimits, BurstThenRefusalsWithRetryAfterThenRefill) {
  // One token a second, three at once.
  start({"--session-rate", "60", "--session-burst", "3", "--max-sessions-per-client", "0"});
  for (int i = 0; i < 3; ++i) ASSERT_EQ(create().status, 200) << i;
  auto refused = create();
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, "too many session requests\n");
  EXPECT_EQ(refused.header("retry-after"), "1");
  // Only creations count: other routes go on as before.
  EXPECT_EQ(call(port(), "GET", "/api/sessions").status, 200);
  EXPECT_EQ(call(port(), "POST", "/api/sessions/close", "{}").status, 400);

  // Refilled after the wait it named.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(create().status, 200);
  EXPECT_EQ(create().status, 429);
}

TEST_F(SessionLimits, ForwardedForCountsOnlyFromTrustedProxies) {
  struct Case {
    std::vector<std::string> args;
    bool honoured;
  } cases[] = {
      {{"--session-rate", "1", "--session-burst", "2", "--trusted-proxies", "10.0.0.0/8,127.0.0.1/32"}, true},
      {{"--session-rate", "1", "--session-burst", "2", "--trusted-proxies", "10.0.0.0/8"}, false},
      {{"--session-rate", "1", "--session-burst", "2"}, false},
  };
  for (const auto& c : cases) {
    start(c.args);
    EXPECT_EQ(create("198.51.100.1").status, 200);
    EXPECT_EQ(create("203.0.113.9, 198.51.100.1").status, 200);  // the left entry is the client's own word
    EXPECT_EQ(create("198.51.100.1").status, 429);
    // Another address behind the proxy has a bucket of its own, only when the proxy is trusted.
    EXPECT_EQ(create("198.51.100.2").status, c.honoured ? 200 : 429);
    EXPECT_EQ(create("2001:db8:1:2::1").status, c.honoured ? 200 : 429);
    EXPECT_EQ(create("2001:db8:1:2::99").status, c.honoured ? 200 : 429);
    EXPECT_EQ(create("2001:db8:1:2:ffff::7").status, 429);  // the same /64
  }
}

TEST_F(SessionLimits, OneClientKeyHoldsAtMostTheLimit) {
  start({"--session-rate", "0", "--max-sessions-per-client", "2"});
  const auto req = protocol::encode(sessionRequest(relayKey_));
  EXPECT_EQ(call(port(), "POST", "/api/sessions", req).status, 200);
  EXPECT_EQ(call(port(), "POST", "/api/sessions", req).status, 200);
  auto refused = call(port(), "POST", "/api/sessions", req);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, "too many open sessions for this client\n");
}

// Fresh keys from one address, then from many addresses of one /64: the
// pool stays open to a well-behaved client elsewhere.
TEST_F(SessionLimits, FloodLeavesThePoolToOthers) {
  // The defaults: 10 at once, then 30 a minute.
  start({"--trusted-proxies", "127.0.0.1/32", "--session-rate", "30", "--session-burst", "10",
         "--max-sessions-per-client", "4"});
  int granted = 0;
  const auto began = std::chrono::steady_clock::now();
  Conn c(port());
  for (int i = 0; i < 10000; ++i) {
    std::string headers = i % 2 == 0 ? "" : fmt::format("X-Forwarded-For: 2001:db8:7:7:{:x}::1\r\n", i);
    c.send(requestText("POST", "/api/sessions", creation(), headers, true));
    auto r = c.read();
    ASSERT_TRUE(r.status == 200 || r.status == 429) << r.status << " " << r.body;
    granted += r.status == 200;
  }
  // A burst for each of the two sources, and what refilled meanwhile (half a token a second each).
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count();
  EXPECT_LE(granted, 20 + seconds + 2);
  for (int i = 0; i < 5; ++i) {
    auto r = create("198.51.100.77");
    EXPECT_EQ(r.status, 200) << r.body;
  }
}

}  // namespace
}  // namespace vorl::control::testing
