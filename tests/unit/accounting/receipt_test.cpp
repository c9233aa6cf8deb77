/*
 * Checks session receipts from creation through signing to their JSON form. NewSessionReceipt
 * copies its arguments, stamps the end time from the current clock and leaves the signature empty.
 * Sign returns a signed copy and leaves its argument as it was, and Verify must reject a change to
 * any single field. protocol::encode writes the fields in declaration order with HTML characters
 * escaped, and decode reads the text back to an equal receipt even at the ends of the 64-bit
 * ranges.
 */
#include <gtest/gtest.h>

#include <functional>

#include "accounting/receipt.h"
#include "support/test_key.h"

namespace vorl::accounting {
namespace {

// Current wall-clock time in whole seconds since the Unix epoch, used to bracket the end stamp
// that NewSessionReceipt takes from the clock itself.
std::int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(Receipt, NewReceiptEndsNowAndIsUnsigned) {
  // The end time is not passed in, so the test can only check that it falls between the readings
  // taken just before and just after the call.
  const std::int64_t before = nowUnix();
  SessionReceipt r = NewSessionReceipt("sid", "relay-1", "client=", "example.com:443", 1700000000, 10, 20, "relay=");
  const std::int64_t after = nowUnix();
  EXPECT_EQ(r.sessionId, "sid");
  EXPECT_EQ(r.relayId, "relay-1");
  EXPECT_EQ(r.clientPubKey, "client=");
  EXPECT_EQ(r.target, "example.com:443");
  EXPECT_EQ(r.startedAtUnix, 1700000000);
  EXPECT_GE(r.endedAtUnix, before);
  EXPECT_LE(r.endedAtUnix, after);
  EXPECT_EQ(r.bytesIn, 10u);
  EXPECT_EQ(r.bytesOut, 20u);
  EXPECT_EQ(r.relayPubKey, "relay=");
  EXPECT_EQ(r.signature, "");

  // A start time is taken in whole seconds, rounded down before 1970 too.
  using namespace std::chrono;
  // -1500 ms is 1.5 s before 1970, and rounding down gives -2, where truncating toward zero would
  // give -1.
  const system_clock::time_point start{duration_cast<system_clock::duration>(milliseconds(-1500))};
  EXPECT_EQ(NewSessionReceipt("s", "r", "c", "t", start, 0, 0, "k").startedAtUnix, -2);
  // 1700000000999 ms loses its 999 ms fraction and becomes 1700000000 s.
  const system_clock::time_point later{duration_cast<system_clock::duration>(milliseconds(1700000000999))};
  EXPECT_EQ(NewSessionReceipt("s", "r", "c", "t", later, 0, 0, "k").startedAtUnix, 1700000000);
}

TEST(Receipt, SignedReceiptVerifiesAndAnyChangeBreaksIt) {
  const identity::PrivateKey key = testKey();
  // bytesIn is the largest uint64, so signing and verifying are checked with a value at the top of
  // its range.
  const SessionReceipt unsigned_ =
      NewSessionReceipt("0123456789abcdef0123456789abcdef", "relay-1", "client=", "wireguard", 1700000000,
                        18446744073709551615ull, 7, identity::PublicKeyString(publicHalf(key)));
  const SessionReceipt signed_ = Sign(key, unsigned_);
  EXPECT_EQ(unsigned_.signature, "") << "the argument is left as it was";
  // The expected signature is computed separately over Message of the unsigned receipt, which ties
  // Sign to exactly that text.
  EXPECT_EQ(signed_.signature, identity::Sign(key, Message(unsigned_)));
  ASSERT_TRUE(Verify(signed_));

  struct Change {
    const char* name;
    std::function<void(SessionReceipt&)> apply;
  };
  // Each entry changes one field of a copy of the signed receipt, and every entry, the signature
  // included, must make Verify fail with the same message.
  const Change changes[] = {
      {"sessionId", [](auto& r) { r.sessionId[0] = '1'; }},
      {"relayId", [](auto& r) { r.relayId = "relay-2"; }},
      {"clientPubKey", [](auto& r) { r.clientPubKey = "other="; }},
      {"target", [](auto& r) { r.target = "example.com:80"; }},
      {"startedAtUnix", [](auto& r) { r.startedAtUnix -= 1; }},
      {"endedAtUnix", [](auto& r) { r.endedAtUnix += 1; }},
      {"bytesIn", [](auto& r) { r.bytesIn -= 1; }},
      {"bytesOut", [](auto& r) { r.bytesOut = 8; }},
      {"relayPubKey",
       [](auto& r) { r.relayPubKey = /* another relay */ "PUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgw="; }},
      {"signature", [](auto& r) { r.signature = identity::Sign(testKey(), "other text"); }},
  };
  for (const auto& c : changes) {
    // A fresh copy for each case keeps the changes from adding up.
    SessionReceipt r = signed_;
    c.apply(r);
    auto st = Verify(r);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), "signature verification failed") << c.name;
  }

  SessionReceipt unsignedCopy = unsigned_;
  EXPECT_EQ(Verify(unsignedCopy).error().message(), "signature verification failed");
  // With an empty relay key the size check fails first, so this error replaces the signature
  // failure.
  unsignedCopy.relayPubKey = "";
  EXPECT_EQ(Verify(unsignedCopy).error().message(), "invalid public key size");
}

TEST(Receipt, WireRecordKeysAndRange) {
  // INT64_MIN is written as -9223372036854775807 - 1 because 9223372036854775808 on its own does
  // not fit in int64.
  SessionReceipt r{.sessionId = "sid",
                   .relayId = "relay-1",
                   .clientPubKey = "",
                   .target = "a<b>&c",
                   .startedAtUnix = -9223372036854775807 - 1,
                   .endedAtUnix = 9223372036854775807,
                   .bytesIn = 18446744073709551615ull,
                   .bytesOut = 0,
                   .relayPubKey = "k",
                   .signature = ""};
  const std::string json = protocol::encode(r);
  EXPECT_EQ(json,
            "{\"sessionId\":\"sid\",\"relayId\":\"relay-1\",\"clientPubKey\":\"\","
            "\"target\":\"a\\u003cb\\u003e\\u0026c\",\"startedAtUnix\":-9223372036854775808,"
            "\"endedAtUnix\":9223372036854775807,\"bytesIn\":18446744073709551615,\"bytesOut\":0,"
            "\"relayPubKey\":\"k\",\"signature\":\"\"}");
  SessionReceipt back;
  ASSERT_TRUE(protocol::decode(json, back));
  // The round trip must give back every field, including the empty strings and both range ends.
  EXPECT_EQ(back, r);
}

}  // namespace
}  // namespace vorl::accounting
