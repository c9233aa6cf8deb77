#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "net/source.h"

namespace vorl::net {
namespace {

IPBytes ip(const char* text) {
  auto parsed = parseIP(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(IPBytes{});
}

TEST(Source, KeysOfEveryAddressForm) {
  struct Case {
    const char* address;
    const char* key;        // the text form
    const char* sameAs;     // an address that must share the 16-byte key
    const char* otherThan;  // one that must not
  } cases[] = {
      {"192.0.2.1", "192.0.2.1", "::ffff:192.0.2.1", "192.0.2.2"},
      {"::ffff:192.0.2.1", "192.0.2.1", "192.0.2.1:9000", "::ffff:192.0.2.2"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64", "2001:db8:1:2::ffff", "2001:db8:1:3::6"},
      {"[2001:db8:1:3::1]:443", "2001:db8:1:3::/64", "2001:db8:1:3:ffff:ffff:ffff:ffff", "2001:db8:1:2::1"},
      // An IPv4 address never shares a key with the /64 its mapped form lies in.
      {"192.0.2.9", "192.0.2.9", "[::ffff:192.0.2.9]", "::"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sourceKey(c.address), c.key) << c.address;
    EXPECT_EQ(sourceOf(ip(c.address)), sourceOf(ip(c.sameAs))) << c.address << " / " << c.sameAs;
    EXPECT_NE(sourceOf(ip(c.address)), sourceOf(ip(c.otherThan))) << c.address << " / " << c.otherThan;
  }
  // The /64 key holds nothing of the host part.
  const IPBytes key = sourceOf(ip("2001:db8:1:2:aaaa:bbbb:cccc:dddd"));
  EXPECT_EQ(key, sourceOf(ip("2001:db8:1:2::")));
  EXPECT_EQ(key, ip("2001:db8:1:2::"));
}

TEST(Source, TextThatIsNoAddress) {
  for (const char* bad : {"", "not an address", "192.0.2", "192.0.2.256", "2001:db8::g", "[2001:db8::1", "host:80",
                          "01234567890123456789012345678901234567890123456789012345678901234"}) {
    EXPECT_FALSE(parseIP(bad)) << bad;
    EXPECT_EQ(sourceKey(bad), bad);
  }
}

TEST(Source, Loopback) {
  for (const char* yes : {"127.0.0.1", "127.255.0.9", "::ffff:127.0.0.1", "::1"})
    EXPECT_TRUE(isLoopback(ip(yes))) << yes;
  for (const char* no : {"128.0.0.1", "10.0.0.1", "::2", "::", "::127.0.0.1", "2001:db8::1"}) {
    EXPECT_FALSE(isLoopback(ip(no))) << no;
  }
}

TEST(Source, CountsUpToTheLimitPerSource) {
  SourceCounts counts(3);
  const IPBytes a = sourceOf(ip("192.0.2.1"));
  const IPBytes b = sourceOf(ip("2001:db8::1"));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(counts.take(a)) << i;
  EXPECT_FALSE(counts.take(a));
  EXPECT_FALSE(counts.take(sourceOf(ip("::ffff:192.0.2.1"))));  // the same source
  EXPECT_TRUE(counts.take(b));                                  // another has its own count
  counts.give(a);
  EXPECT_TRUE(counts.take(a));
  EXPECT_FALSE(counts.take(a));
  for (int i = 0; i < 3; ++i) counts.give(a);
  counts.give(b);
  EXPECT_EQ(counts.tracked(), 0u);  // a source holding nothing is forgotten
  counts.give(a);                   // more gives than takes count nothing
  EXPECT_TRUE(counts.take(a));
  EXPECT_EQ(counts.tracked(), 1u);

  SourceCounts none(0);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(none.take(a));
  EXPECT_EQ(none.tracked(), 0u);
}

TEST(Source, CountsFromManyThreads) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  SourceCounts counts(kThreads);
  const IPBytes a = sourceOf(ip("198.51.100.7"));
  std::vector<std::thread> threads;
  std::atomic<int> refused{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        if (!counts.take(a)) {
          refused.fetch_add(1);
          continue;
        }
        counts.give(a);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(refused.load(), 0);  // never more than one each at a time
  EXPECT_EQ(counts.tracked(), 0u);
}

}  // namespace
}  // namespace vorl::net
