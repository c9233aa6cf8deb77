// The relay's own addresses: the address forms, the hosts of advertised
// names, the machine's sources, the cache's refreshing (only when asked, at
// most once a period, never on the asking thread) and the dial rule.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/own_addresses.h"

namespace vorl::net {
namespace {

using namespace std::chrono_literals;

IPBytes key(const std::string& text) {
  std::uint8_t b[16] = {};
  if (::inet_pton(AF_INET, text.c_str(), b) == 1) return ipBytes(std::span<const std::uint8_t>(b, 4));
  if (::inet_pton(AF_INET6, text.c_str(), b) == 1) return ipBytes(std::span<const std::uint8_t>(b, 16));
  ADD_FAILURE() << "not an address: " << text;
  return {};
}

bool holds(const std::vector<IPBytes>& list, const IPBytes& a) {
  return std::find(list.begin(), list.end(), a) != list.end();
}

TEST(OwnAddresses, AnIPv4AddressAndItsMappedFormAreOneKey) {
  struct Case {
    const char* address;
    const char* text;
    bool local;
  } cases[] = {
      {"198.51.100.7", "198.51.100.7", false},
      {"::ffff:198.51.100.7", "198.51.100.7", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.8.9.10", "127.8.9.10", true},
      {"::ffff:127.0.0.1", "127.0.0.1", true},
      {"0.0.0.0", "0.0.0.0", true},
      {"::ffff:0.0.0.0", "0.0.0.0", true},
      {"::", "::", true},
      {"::1", "::1", true},
      {"::2", "::2", false},
      {"128.0.0.1", "128.0.0.1", false},
      {"0.0.0.1", "0.0.0.1", false},
      {"::127.0.0.1", "::127.0.0.1", false},  // the old IPv4-compatible form is an IPv6 address
      {"2001:db8::1", "2001:db8::1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(addressText(key(c.address)), c.text);
    EXPECT_EQ(loopbackOrUnspecified(key(c.address)), c.local);
  }
  EXPECT_EQ(key("198.51.100.7"), key("::ffff:198.51.100.7"));
  EXPECT_NE(key("198.51.100.7"), key("::198.51.100.7"));
}

TEST(OwnAddresses, TheHostOfEachFormOfAdvertisedName) {
  struct Case {
    const char* text;
    const char* host;
  } cases[] = {
      {"198.51.100.7:51820", "198.51.100.7"},
      {"[2001:db8::5]:443", "2001:db8::5"},
      {"relay.example:9000", "relay.example"},
      {" relay.example:9000\n", "relay.example"},
      {"https://user:pw@relay.example:8443/path?q=1#f", "relay.example"},
      {"http://[2001:db8::9]/", "2001:db8::9"},
      {"http://198.51.100.8", "198.51.100.8"},
      {"relay.example", "relay.example"},
      {"2001:db8::7", "2001:db8::7"},
      {"[2001:db8::8]", "2001:db8::8"},
      {"", ""},
      {"   ", ""},
      {"http://", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(hostOf(c.text), c.host) << '"' << c.text << '"';
}

TEST(OwnAddresses, TheMachineSourcesHoldItsAddresses) {
  const auto interfaces = interfaceAddresses();
  EXPECT_TRUE(holds(interfaces, key("127.0.0.1")));
  // The source address toward a public address is one of the machine's own.
  for (const IPBytes& a : outboundAddresses()) EXPECT_TRUE(holds(interfaces, a)) << addressText(a);

  EXPECT_EQ(hostAddresses("198.51.100.7"), std::vector<IPBytes>{key("198.51.100.7")});
  EXPECT_EQ(hostAddresses("2001:db8::5"), std::vector<IPBytes>{key("2001:db8::5")});
  EXPECT_TRUE(hostAddresses("").empty());
  EXPECT_TRUE(holds(hostAddresses("localhost"), key("127.0.0.1")));  // from /etc/hosts
}

TEST(OwnAddresses, TheCacheHoldsEverySourceInBothForms) {
  OwnAddresses own({"198.51.100.7:9000", "http://[2001:db8::5]:80/", "", "localhost:9000"});
  for (const char* a : {"198.51.100.7", "::ffff:198.51.100.7", "2001:db8::5", "127.0.0.1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(own.contains(key(a))) << a;
  }
  for (const IPBytes& a : interfaceAddresses()) EXPECT_TRUE(own.contains(a)) << addressText(a);
  for (const IPBytes& a : outboundAddresses()) EXPECT_TRUE(own.contains(a)) << addressText(a);
  EXPECT_FALSE(own.contains(key("203.0.113.9")));
  const auto all = own.addresses();
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

// A source the test changes, counting how often it is gathered.
struct Source {
  std::mutex mu;
  std::vector<IPBytes> list;
  std::atomic<int> gathered{0};
  OwnAddresses::Gather gather() {
    return [this] {
      ++gathered;
      std::lock_guard lock(mu);
      return list;
    };
  }
  void set(std::vector<IPBytes> l) {
    std::lock_guard lock(mu);
    list = std::move(l);
  }
};

TEST(OwnAddresses, GatheredAgainOnlyWhileAskedAndAtMostOncePerPeriod) {
  Source src;
  src.set({key("198.51.100.1")});
  OwnAddresses own(src.gather(), 100ms);
  EXPECT_EQ(src.gathered.load(), 1);  // once before serving
  EXPECT_TRUE(own.contains(key("198.51.100.1")));

  // A change is seen within a few periods of asking.
  src.set({key("198.51.100.2")});
  int asks = 0;
  while (!own.contains(key("198.51.100.2")) && ++asks < 500) std::this_thread::sleep_for(10ms);
  EXPECT_LT(asks, 500);
  EXPECT_FALSE(own.contains(key("198.51.100.1")));

  // Asked without a pause for 0.5 s: at most one gathering per period.
  const int before = src.gathered.load();
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < 500ms) own.contains(key("203.0.113.1"));
  const auto spent = std::chrono::steady_clock::now() - start;
  EXPECT_LE(src.gathered.load() - before, 2 + spent / 100ms);

  // Not asked: not gathered (no lookups on an idle relay).
  std::this_thread::sleep_for(250ms);
  const int idle = src.gathered.load();
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(src.gathered.load(), idle);
}

TEST(OwnAddresses, AskingNeverWaitsForAGathering) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> calls{0};
  OwnAddresses own(
      [&] {
        if (calls++ > 0) gate.wait();  // every gathering after the first hangs until released
        return std::vector<IPBytes>{key("198.51.100.1")};
      },
      10ms);
  auto asking = std::async(std::launch::async, [&] {
    for (int i = 0; i < 50; ++i) {
      if (!own.contains(key("198.51.100.1"))) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  });
  const bool answered = asking.wait_for(10s) == std::future_status::ready;
  release.set_value();
  ASSERT_TRUE(answered) << "an ask waited for the hanging gathering";
  EXPECT_TRUE(asking.get());
  EXPECT_GE(calls.load(), 2);
}

TEST(OwnAddresses, TheDialRule) {
  Source src;
  src.set({key("198.51.100.5"), key("2001:db8::5")});
  OwnAddresses own(src.gather(), 1s);
  constexpr std::uint16_t kRelayPort = 9000;
  struct Case {
    const char* address;
    std::uint16_t port;
    bool allowPrivate;
    bool refused;
  } cases[] = {
      // An own address: refused unless private targets are allowed.
      {"198.51.100.5", 80, false, true},
      {"::ffff:198.51.100.5", 80, false, true},
      {"2001:db8::5", 80, false, true},
      {"198.51.100.5", 80, true, false},
      {"2001:db8::5", 80, true, false},
      // A local address at the relay's own port: refused in every case.
      {"198.51.100.5", kRelayPort, true, true},
      {"::ffff:198.51.100.5", kRelayPort, true, true},
      {"2001:db8::5", kRelayPort, true, true},
      {"127.0.0.1", kRelayPort, true, true},
      {"127.0.0.2", kRelayPort, true, true},
      {"::ffff:127.0.0.1", kRelayPort, true, true},
      {"::1", kRelayPort, true, true},
      {"0.0.0.0", kRelayPort, true, true},
      {"::", kRelayPort, true, true},
      {"127.0.0.1", kRelayPort, false, true},
      // Loopback elsewhere is the private rule's business; others pass.
      {"127.0.0.1", kRelayPort + 1, true, false},
      {"127.0.0.1", kRelayPort + 1, false, false},
      {"203.0.113.9", kRelayPort, true, false},
      {"203.0.113.9", kRelayPort, false, false},
      {"203.0.113.9", 80, false, false},
      {"2001:db8::6", kRelayPort, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.address << " port " << c.port << " private " << c.allowPrivate);
    EXPECT_EQ(own.refuses(key(c.address), c.port, c.allowPrivate, kRelayPort), c.refused);
  }
  // Before the port is known nothing counts as the relay's own port.
  EXPECT_FALSE(own.refuses(key("127.0.0.1"), 0, true, 0));
}

}  // namespace
}  // namespace vorl::net
