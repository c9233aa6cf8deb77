/*
 * Unit tests for the per-source session rate limiter and its helpers: token buckets kept per
 * source key, the reduction of an address to that key, the trusted proxy list, and the choice of
 * client address behind proxies. FakeClock stands in for the limiter's clock, so refill and
 * forgetting are checked by moving time by hand instead of sleeping.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "control/session_rate.h"

namespace vorl::control {
namespace {

using namespace std::chrono_literals;

// The limiter calls the returned function whenever it needs the time. The lambda captures this, so
// the FakeClock must outlive the limiter, and every change to now is seen at once.
struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  SessionRateLimiter::Clock fn() {
    return [this] { return now; };
  }
};

TEST(SessionRate, BurstThenRefusalsWithWaitThenRefill) {
  FakeClock clock;
  SessionRateLimiter limiter({30, 10}, clock.fn());  // one token every 2 seconds
  // take returns nothing when it grants a token and the wait when it refuses, so a granted take is
  // EXPECT_FALSE. Ten takes empty the burst.
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(limiter.take("192.0.2.1")) << i;
  auto wait = limiter.take("192.0.2.1");
  ASSERT_TRUE(wait);
  EXPECT_EQ(*wait, 2s);
  EXPECT_FALSE(limiter.take("192.0.2.2"));  // another source has its own bucket

  // One second in, half of the next token has refilled, so the wait drops from 2 s to 1 s.
  clock.now += 1s;
  auto again = limiter.take("192.0.2.1");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 1s);
  clock.now += 1s;
  EXPECT_FALSE(limiter.take("192.0.2.1"));  // refilled one token
  EXPECT_TRUE(limiter.take("192.0.2.1"));

  clock.now += 1h;  // a long pause saves up no more than the burst
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(limiter.take("192.0.2.1")) << i;
  // The eleventh take after the pause is refused, which shows the bucket stayed capped at ten.
  EXPECT_TRUE(limiter.take("192.0.2.1"));
}

TEST(SessionRate, ZeroRateIsOff) {
  SessionRateLimiter limiter({0, 10});
  EXPECT_FALSE(limiter.enabled());
  for (int i = 0; i < 1000; ++i) ASSERT_FALSE(limiter.take("192.0.2.1"));
  EXPECT_EQ(limiter.tracked(), 0u);
}

TEST(SessionRate, FullBucketsAreForgotten) {
  FakeClock clock;
  SessionRateLimiter limiter({60, 2}, clock.fn());
  for (int i = 0; i < 5000; ++i) limiter.take("198.51.100." + std::to_string(i));
  EXPECT_GE(limiter.tracked(), 4096u);
  clock.now += 61s;  // every bucket is full again, and a minute has passed
  // The count is read only after this take, and by then the buckets that had refilled fully have
  // been dropped.
  limiter.take("203.0.113.1");
  EXPECT_LT(limiter.tracked(), 10u);
}

TEST(SessionRate, SourceKeys) {
  struct Case {
    const char* address;
    const char* key;
  } cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::ffff", "2001:db8:1:2::/64"},
      {"[2001:db8:1:3::1]:443", "2001:db8:1:3::/64"},
      {"192.0.2.9:1234", "192.0.2.9"},
      {"not an address", "not an address"},
  };
  // IPv4 and IPv4-mapped addresses key by the address and IPv6 by its /64 prefix, with port and
  // brackets stripped. Text that does not parse is its own key.
  for (const auto& c : cases) EXPECT_EQ(sourceKey(c.address), c.key) << c.address;
}

TEST(SessionRate, TrustedProxiesParse) {
  // Entries are comma separated with spaces trimmed, and a bare address is a single host. IPv4
  // ranges also match IPv4-mapped IPv6 addresses.
  auto list = ProxyList::parse(" 10.0.0.0/8, 2001:db8::/32,192.0.2.7 ");
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_TRUE(list->contains("10.200.3.4"));
  EXPECT_TRUE(list->contains("::ffff:10.1.1.1"));
  EXPECT_TRUE(list->contains("2001:db8:ffff::1"));
  EXPECT_TRUE(list->contains("192.0.2.7"));
  EXPECT_FALSE(list->contains("192.0.2.8"));
  EXPECT_FALSE(list->contains("11.0.0.1"));
  EXPECT_FALSE(list->contains("2001:db9::1"));
  EXPECT_FALSE(list->contains("garbage"));
  EXPECT_TRUE(ProxyList::parse("")->empty());

  // One malformed entry fails the whole parse.
  for (const char* bad : {"10.0.0.0/33", "2001:db8::/129", "nonsense", "10.0.0.0/", "10.0.0.0/x", "[::1]"}) {
    auto r = ProxyList::parse(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().message().find("invalid trusted proxy"), std::string::npos);
  }
}

TEST(SessionRate, ForwardedForOnlyFromTrustedProxies) {
  auto proxies = *ProxyList::parse("10.0.0.0/8");
  const ProxyList none;
  struct Case {
    const char* remote;
    const char* forwarded;
    const ProxyList* trusted;
    const char* client;
  } cases[] = {
      {"10.0.0.5", "198.51.100.7", &proxies, "198.51.100.7"},
      // A client's own entry on the left is not believed; the right-most untrusted one counts.
      {"10.0.0.5", "1.2.3.4, 198.51.100.7", &proxies, "198.51.100.7"},
      {"10.0.0.5", "1.2.3.4, 198.51.100.7, 10.0.0.9", &proxies, "198.51.100.7"},
      {"10.0.0.5", "10.0.0.8, 10.0.0.9", &proxies, "10.0.0.8"},  // all trusted: the left-most
      {"10.0.0.5", "", &proxies, "10.0.0.5"},
      {"203.0.113.5", "198.51.100.7", &proxies, "203.0.113.5"},  // not from a proxy: ignored
      {"10.0.0.5", "198.51.100.7", &none, "10.0.0.5"},           // no proxies: ignored
  };
  // The header counts only when the remote peer is trusted. Hops are read from the right and
  // trusted ones are skipped; the first untrusted hop is the client. If all hops are trusted the
  // left-most is taken, and an empty header falls back to the remote address.
  for (const auto& c : cases) {
    EXPECT_EQ(clientAddress(c.remote, c.forwarded, *c.trusted), c.client) << c.remote << " / " << c.forwarded;
  }
}

}  // namespace
}  // namespace vorl::control
