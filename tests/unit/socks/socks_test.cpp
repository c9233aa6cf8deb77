// SOCKS5 greeting and request parsing as the bytes arrive, the answers, and
// the reply codes that relay refusals turn into.

#include <gtest/gtest.h>

#include <string>

#include "socks/socks.h"

namespace vorl::socks {
namespace {

using namespace std::string_literals;

// Builds a byte string from integers so inputs can hold zero bytes and values above 127; each
// value is narrowed to char, so 0xff becomes the byte 255.
std::string bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

// Each case gives the bytes received so far, the size readGreeting should report and the method it
// picks. Size 0 means the greeting is still incomplete. A nonzero size means the answer is decided
// after that many bytes, even when it is a refusal. For version 5 the size is 2 plus the method
// count, e.g. {5, 3, 2, 1, 0} gives 5.
TEST(Greeting, MethodsAndVersions) {
  struct Case {
    std::string received;
    std::size_t size;
    std::uint8_t method;
  } cases[] = {
      {"", 0, kNoAcceptableMethods},
      {bytes({5}), 0, kNoAcceptableMethods},
      {bytes({5, 2, 0}), 0, kNoAcceptableMethods},  // one method still missing
      {bytes({5, 1, 0}), 3, kNoAuthentication},
      {bytes({5, 3, 2, 1, 0}), 5, kNoAuthentication},                    // offered last
      {bytes({5, 2, 2, 1}), 4, kNoAcceptableMethods},                    // only login methods
      {bytes({5, 0}), 2, kNoAcceptableMethods},                          // no method at all
      {bytes({5, 1, 0, 5, 1, 0, 1}), 3, kNoAuthentication},              // the request may follow at once
      {bytes({4, 1, 0, 80, 127, 0, 0, 1, 0}), 1, kNoAcceptableMethods},  // SOCKS4 CONNECT: decided at once
      {bytes({4}), 1, kNoAcceptableMethods},
      {"GET / HTTP/1.1\r\n"s, 1, kNoAcceptableMethods},
  };
  for (const auto& c : cases) {
    Greeting g = readGreeting(c.received);
    EXPECT_EQ(g.size, c.size) << testing::PrintToString(c.received);
    EXPECT_EQ(g.method, c.method) << testing::PrintToString(c.received);
  }
  // Largest greeting: version 5, count 255, then 255 method bytes of 0x01 with the last one set to
  // 0. That is 2 + 255 = 257 bytes, and no-authentication is found only in the final slot.
  std::string all(2 + 255, '\x01');
  all[0] = 5;
  all[1] = static_cast<char>(255);
  all.back() = 0;
  EXPECT_EQ(readGreeting(all).size, 257u);
  EXPECT_EQ(readGreeting(all).method, kNoAuthentication);
}

// Each case lists the bytes, the size at which readRequest decides, the reply code and the
// host:port target; a refusal other than Succeeded has an empty target. Ports are big-endian, e.g.
// 0x1f, 0x90 is 31 * 256 + 144 = 8080. A name request is 4 header bytes, a length byte, the name
// and 2 port bytes, so example.com takes 5 + 11 + 2 = 18.
TEST(Request, AddressFormsAndRefusals) {
  struct Case {
    std::string received;
    std::size_t size;
    Reply refusal;
    std::string target;
  } cases[] = {
      {bytes({5, 1, 0, 1, 127, 0, 0, 1, 0x1f, 0x90}), 10, Reply::Succeeded, "127.0.0.1:8080"},
      {bytes({5, 1, 0, 1, 203, 0, 113, 255, 0, 0}), 10, Reply::Succeeded, "203.0.113.255:0"},
      {bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0xff}), 22, Reply::Succeeded,
       "[::1]:65535"},
      {bytes({5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0xab, 0xcd, 0, 0, 0, 80}), 22,
       Reply::Succeeded, "[2001:db8::abcd:0]:80"},
      {bytes({5, 1, 0, 3, 11}) + "example.com" + bytes({1, 187}), 18, Reply::Succeeded, "example.com:443"},
      {bytes({5, 1, 0, 3, 14}) + "Xn--_a-1.test." + bytes({0, 25}), 21, Reply::Succeeded, "Xn--_a-1.test.:25"},
      // An IPv6 literal sent as a name is bracketed like the address form.
      {bytes({5, 1, 0, 3, 7}) + "fe80::1" + bytes({0, 22}), 14, Reply::Succeeded, "[fe80::1]:22"},
      // Names that could change how the relay splits or reads the target.
      {bytes({5, 1, 0, 3, 0, 0, 80}), 7, Reply::HostUnreachable, ""},
      {bytes({5, 1, 0, 3, 6}) + "a.b:99" + bytes({0, 80}), 13, Reply::HostUnreachable, ""},
      {bytes({5, 1, 0, 3, 5}) + "[::1]" + bytes({0, 80}), 12, Reply::HostUnreachable, ""},
      {bytes({5, 1, 0, 3, 5}) + "a\nb c" + bytes({0, 80}), 12, Reply::HostUnreachable, ""},
      {bytes({5, 1, 0, 3, 4}) + "a\0bc"s + bytes({0, 80}), 11, Reply::HostUnreachable, ""},
      {bytes({5, 1, 0, 3, 5}) + "::1\0x"s + bytes({0, 80}), 12, Reply::HostUnreachable, ""},
      {bytes({5, 1, 0, 3, 12}) + "fe80::1%eth0" + bytes({0, 22}), 19, Reply::HostUnreachable, ""},
      // Other commands, address types and versions, decided at their byte.
      {bytes({5, 2}), 2, Reply::CommandNotSupported, ""},
      {bytes({5, 3, 0, 1, 0, 0, 0, 0, 0, 0}), 2, Reply::CommandNotSupported, ""},
      {bytes({5, 0}), 2, Reply::CommandNotSupported, ""},
      {bytes({5, 1, 0, 2}), 4, Reply::AddressTypeNotSupported, ""},
      {bytes({5, 1, 0, 0}), 4, Reply::AddressTypeNotSupported, ""},
      {bytes({4, 1, 0, 80}), 1, Reply::GeneralFailure, ""},
  };
  // Each case is checked three ways: the full bytes, every shorter prefix, and the bytes followed
  // by early data.
  for (const auto& c : cases) {
    const std::string what = testing::PrintToString(c.received);
    Request r = readRequest(c.received);
    EXPECT_EQ(r.size, c.size) << what;
    EXPECT_EQ(r.refusal, c.refusal) << what;
    EXPECT_EQ(r.target, c.target) << what;
    // Every prefix short of the deciding byte waits for more.
    for (std::size_t n = 0; n < c.size; ++n) {
      // Because n stays below the expected size, each prefix lacks at least the deciding byte; for
      // the 10-byte IPv4 request, prefixes of 0 to 9 bytes must all report size 0.
      EXPECT_EQ(readRequest(std::string_view(c.received).substr(0, n)).size, 0u) << what << " cut at " << n;
    }
    // Bytes behind the request (data sent early) change nothing.
    Request more = readRequest(c.received + "GET /");
    EXPECT_EQ(more.size, c.size) << what;
    EXPECT_EQ(more.target, c.target) << what;
  }
}

// The longest name request is 5 bytes of header and length, 255 name bytes and 2 port bytes, 262
// in all, and it must equal kMaxRequestBytes. The whole name comes back with port 0 * 256 + 80.
TEST(Request, LongestNameFits) {
  const std::string name(255, 'a');
  const std::string req = bytes({5, 1, 0, 3, 255}) + name + bytes({0, 80});
  ASSERT_EQ(req.size(), kMaxRequestBytes);
  Request r = readRequest(req);
  EXPECT_EQ(r.size, kMaxRequestBytes);
  EXPECT_EQ(r.target, name + ":80");
}

// The method answer is 2 bytes: version 5 and the method. A reply is 10 bytes: version 5, the
// reply code, a reserved 0, address type 1, then four address bytes and two port bytes, all 0.
TEST(Answers, ExactBytes) {
  EXPECT_EQ(std::string(methodAnswer(kNoAuthentication).data(), 2), bytes({5, 0}));
  EXPECT_EQ(std::string(methodAnswer(kNoAcceptableMethods).data(), 2), bytes({5, 0xff}));
  EXPECT_EQ(std::string(replyBytes(Reply::Succeeded).data(), 10), bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(std::string(replyBytes(Reply::ConnectionRefused).data(), 10), bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}));
}

// replyForRefusal picks a code from the wording of a relay error. A not-allowed target becomes
// NotAllowed. Connection refused and network unreachable keep their own codes. No route, host
// unreachable in either capitalization, failed lookups and timeouts all become HostUnreachable.
// Any other text, including the empty string, falls back to GeneralFailure.
TEST(Refusal, RelayTextsBecomeReplyCodes) {
  struct Case {
    const char* message;
    Reply reply;
  } cases[] = {
      {"target address not allowed", Reply::NotAllowed},
      {"dial tcp 127.0.0.1:9: connect: connection refused", Reply::ConnectionRefused},
      {"dial tcp [2001:db8::1]:80: connect: network is unreachable", Reply::NetworkUnreachable},
      {"dial tcp 10.9.9.9:80: connect: no route to host", Reply::HostUnreachable},
      {"dial tcp 10.9.9.9:80: connect: Host is unreachable", Reply::HostUnreachable},
      {"dial tcp: lookup nosuch.invalid: no such host", Reply::HostUnreachable},
      {"dial tcp: lookup x: Host not found (authoritative)", Reply::HostUnreachable},
      {"dial tcp 192.0.2.1:80: i/o timeout", Reply::HostUnreachable},
      {"dial tcp 192.0.2.1:80: connect: Connection timed out", Reply::HostUnreachable},
      {"target must be host:port", Reply::GeneralFailure},
      // The relay's limits and the receipt rules are no policy on the target.
      {"client public key is invalid", Reply::GeneralFailure},
      {"target is too long", Reply::GeneralFailure},
      {"too many connections from this address", Reply::GeneralFailure},
      {"relay is at its connection limit", Reply::GeneralFailure},
      {"unsupported protocol version", Reply::GeneralFailure},
      {"bad handshake: EOF", Reply::GeneralFailure},
      {"", Reply::GeneralFailure},
  };
  // The message is streamed on failure so the text that mapped wrongly is named.
  for (const auto& c : cases) EXPECT_EQ(replyForRefusal(c.message), c.reply) << c.message;
}

}  // namespace
}  // namespace vorl::socks
