/*
 * Tests the JSON codec for protocol records. `encode` writes compact objects with a fixed key
 * order, `encodeIndented` writes the same content in an indented layout, and `appendQuoted`
 * escapes one text. `decode` reads JSON back into a record or a vector and returns a status that
 * is false on failure; its error message names the JSON kind found, the field and the target type.
 * Most tests either compare exact output strings, or encode a record, decode it and compare the
 * result with the original using operator==. A `Trailing` argument decides whether input after the
 * first value is refused or ignored.
 */
#include <gtest/gtest.h>

#include <limits>

#include "protocol/records.h"

namespace vorl::protocol {
namespace {

// Each case pairs an encoder result with its exact expected text, so key order, number form and
// dropped fields are all fixed at once. In these cases only `ConnectResponse.message` is left out
// when empty; every other empty text, zero number and empty list is still written.
TEST(Encode, WritesKeysInOrderAndOmitsOnlyMarkedEmptyTexts) {
  struct Case {
    std::string got;
    std::string want;
  };
  // A timestamp of -5 shows that signed numbers are written bare with their sign, and that an
  // empty signature is still written as "".
  CreateSessionRequest noPrefs{.clientPublicKey = "k", .clientWireGuardPublicKey = "w", .timestamp = -5};
  // `amountRaw` is a text, so "+0100" must come back exactly as given, with its sign and leading
  // zero.
  StakeDeclaration decl{.relayId = "r", .amountRaw = "+0100", .timestamp = 1};
  RewardEpoch epoch{.epochId = "e", .totalRewardRaw = "0"};
  // `bytesIn` at uint64 max must print as the full 20-digit decimal 18446744073709551615.
  Relay relay{.id = "a", .bytesIn = std::numeric_limits<std::uint64_t>::max()};
  // The last two cases are vectors: an empty one writes [], and the elements are joined by commas,
  // each using the same omission rule as a single record.
  const Case cases[] = {
      {encode(ConnectResponse{.ok = true, .message = "connected"}), R"({"ok":true,"message":"connected"})"},
      {encode(ConnectResponse{.ok = true}), R"({"ok":true})"},
      {encode(noPrefs), R"({"clientPublicKey":"k","clientWireGuardPublicKey":"w","timestamp":-5,"signature":""})"},
      {encode(decl),
       R"({"relayId":"r","solanaWallet":"","tokenMint":"","amountRaw":"+0100","status":"","timestamp":1,"signature":""})"},
      {encode(epoch),
       R"({"epochId":"e","startedAtUnix":0,"endedAtUnix":0,"tokenMint":"","rewardPerGiBRaw":"","minimumStakeRaw":"","totalRewardRaw":"0","allocations":[]})"},
      {encode(relay),
       R"({"id":"a","name":"","region":"","publicUrl":"","capacity":"","publicKey":"","wireGuardPublicKey":"","wireGuardEndpoint":"","status":"","lastSeen":"","bytesIn":18446744073709551615,"bytesOut":0,"sessions":0})"},
      {encode(std::vector<Session>{}), "[]"},
      {encode(std::vector<ConnectResponse>{{true, ""}, {false, "x"}}), R"([{"ok":true},{"ok":false,"message":"x"}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Encode, EscapesMarkupControlAndInvalidText) {
  struct Case {
    std::string in, want;
  };
  // The cases holding NUL or low bytes are built with an explicit length, because a plain literal
  // would end at the NUL.
  const Case cases[] = {
      {"<b>&</b>", R"("\u003cb\u003e\u0026\u003c/b\u003e")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"bad\xff\xc3", R"("bad\ufffd\ufffd")"},
      {std::string("nul\0", 4), R"("nul\u0000")"},
  };
  for (const auto& c : cases) {
    std::string out;
    // `out` starts empty, so it holds exactly what `appendQuoted` added; the streamed input labels
    // a failing case.
    appendQuoted(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

// The indented form puts one member per line at two spaces per depth, with ": " after each key;
// nested lists and objects go one level deeper, and escaping matches the compact form.
TEST(Encode, IndentedLayout) {
  RewardEpoch e{.epochId = "e<1>", .allocations = {{.relayId = "a", .billableBytes = 3}}};
  EXPECT_EQ(encodeIndented(ConnectResponse{.ok = true}), "{\n  \"ok\": true\n}");
  const std::string got = encodeIndented(e);
  EXPECT_NE(got.find("  \"epochId\": \"e\\u003c1\\u003e\",\n"), std::string::npos) << got;
  EXPECT_NE(got.find("  \"allocations\": [\n    {\n      \"relayId\": \"a\",\n"), std::string::npos) << got;
  // `rewardRaw` closes the allocation, then the array closes at depth one and the outer object at
  // depth zero. That shows allocations is the last member written when `receiptCount` is absent.
  EXPECT_NE(got.find("      \"rewardRaw\": \"\"\n    }\n  ]\n}"), std::string::npos) << got;
}

// Every field kind is pushed to its limits: int64 min and max, uint64 max, a long digit text,
// escaped markup, U+2028 inside an id, and one full and one empty list element.
TEST(Decode, RoundTripsEveryFieldKind) {
  RewardEpoch e{.epochId = "ep<&>",
                .startedAtUnix = std::numeric_limits<std::int64_t>::min(),
                .endedAtUnix = std::numeric_limits<std::int64_t>::max(),
                .totalRewardRaw = "12345678901234567890123",
                .allocations = {{"a", "w", std::numeric_limits<std::uint64_t>::max(), "5", "6"}, {"b", "", 0, "", ""}},
                .createdAt = "2025-03-04T05:06:07Z"};
  RewardEpoch back;
  // `ASSERT` stops the test before a partly filled record would be compared.
  ASSERT_TRUE(decode(encode(e), back));
  EXPECT_EQ(back, e);

  Relay r{.id = "x\xe2\x80\xa8y", .bytesIn = std::numeric_limits<std::uint64_t>::max(), .sessions = 7};
  Relay rb;
  ASSERT_TRUE(decode(encode(r), rb));
  EXPECT_EQ(rb, r);
}

// A count that may be absent: left out when absent, written when zero, and
// read back as it was, through both readers.
TEST(Decode, OptionalCountsKeepAbsentApartFromZero) {
  RewardEpoch absent{.epochId = "e"};
  RewardEpoch zero{.epochId = "e", .receiptCount = 0, .receiptsRoot = "ab"};
  EXPECT_EQ(encode(absent).find("receipt"), std::string::npos) << encode(absent);
  // The expected tail shows `receiptCount` and `receiptsRoot` are the final two keys, right before
  // the closing brace.
  EXPECT_NE(encode(zero).find(R"(,"receiptCount":0,"receiptsRoot":"ab"})"), std::string::npos) << encode(zero);
  // The third value, a count at uint64 max with every other field default, checks the top of the
  // range through both readers.
  for (const RewardEpoch& e : {absent, zero, RewardEpoch{.receiptCount = std::numeric_limits<std::uint64_t>::max()}}) {
    RewardEpoch back;
    ASSERT_TRUE(decode(encode(e), back)) << encode(e);
    EXPECT_EQ(back, e) << encode(e);
    RewardEpoch nested;  // the general reader, past the flat one
    // `substr(1)` drops the opening brace, so the same members now follow a leading empty
    // allocations array inside one object.
    ASSERT_TRUE(decode(R"({"allocations":[],)" + encode(e).substr(1), nested)) << encode(e);
    EXPECT_EQ(nested.receiptCount, e.receiptCount) << encode(e);
  }
  RewardEpoch bad;
  // A negative count or a quoted number fails, both at the top level and inside an allocation
  // element.
  EXPECT_FALSE(decode(R"({"receiptCount":-1})", bad));
  EXPECT_FALSE(decode(R"({"receiptCount":"1"})", bad));
  EXPECT_FALSE(decode(R"({"allocations":[{"receiptCount":-1}]})", bad));
}

// Key names match regardless of case. Unknown keys are skipped whatever they hold, nested values
// included. A null value leaves its field at the default, and integer bounds are read exactly.
TEST(Decode, ReadingRules) {
  ConnectRequest c;
  ASSERT_TRUE(decode(R"({"VERSION":"x","Target":"t","unknown":{"a":[1,{"b":null}]},"clientPublicKey":null})", c));
  EXPECT_EQ(c.version, "x");
  EXPECT_EQ(c.target, "t");
  EXPECT_EQ(c.clientPublicKey, "");

  // The exact key wins over a folded one; the last value of a field counts.
  ConnectRequest d;
  ASSERT_TRUE(decode(R"({"Version":"folded","version":"exact"})", d));
  EXPECT_EQ(d.version, "exact");

  HeartbeatRequest h;
  ASSERT_TRUE(decode(R"({"id":"r","bytesIn":18446744073709551615,"timestamp":-9223372036854775808})", h));
  EXPECT_EQ(h.bytesIn, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(h.timestamp, std::numeric_limits<std::int64_t>::min());

  RewardEpoch e;
  // A null list reads as empty. A null element inside a list becomes a default allocation, so the
  // size still counts it.
  ASSERT_TRUE(decode(R"({"allocations":null})", e));
  EXPECT_TRUE(e.allocations.empty());
  ASSERT_TRUE(decode(R"({"allocations":[{"relayId":"a"},null]})", e));
  ASSERT_EQ(e.allocations.size(), 2u);
  EXPECT_EQ(e.allocations[0].relayId, "a");

  // Blanks anywhere between tokens, a negative zero, and plain and escaped texts alike.
  HeartbeatRequest w;
  ASSERT_TRUE(decode(" {\r\n\t\"id\" : \"ab\" ,\"bytesIn\":-0 , \"sessions\":7, \"x\":false }", w));
  EXPECT_EQ(w.id, "ab");
  EXPECT_EQ(w.bytesIn, 0u);
  EXPECT_EQ(w.sessions, 7u);
  ASSERT_TRUE(decode(R"({"id":"a\u0062","sessions":1})", w));
  EXPECT_EQ(w.id, "ab");

  HeartbeatRequest z;
  // A top-level null succeeds and leaves the record equal to a default one.
  EXPECT_TRUE(decode("null", z));
  EXPECT_EQ(z, HeartbeatRequest{});
}

// Any bad value fails the whole decode. The message quotes the literal number and names
// Record.field and the target type. Fractions, exponents, leading zeros, a lone minus,
// out-of-range integers, raw control bytes in texts, trailing commas, missing commas and a second
// value are all refused.
TEST(Decode, FailsTheWholeRecord) {
  struct Case {
    const char* json;
    const char* error;  // a part of the expected text
  };
  const Case cases[] = {
      {R"({"timestamp":1.5})", "number 1.5 into field HeartbeatRequest.timestamp of type int64"},
      {R"({"timestamp":1e3})", "number 1e3"},
      {R"({"timestamp":9223372036854775808})", "number 9223372036854775808"},
      {R"({"bytesIn":-1})", "number -1 into field HeartbeatRequest.bytesIn of type uint64"},
      {R"({"bytesIn":18446744073709551616})", "of type uint64"},
      {R"({"bytesIn":"5"})", "string into field HeartbeatRequest.bytesIn"},
      {R"({"id":5})", "number 5 into field HeartbeatRequest.id of type string"},
      {R"({"id":{}})", "object into field"},
      {R"({"id":[]})", "array into field"},
      {R"({"id":true})", "bool into field"},
      {R"([{"id":"a"}])", "array into a value of type HeartbeatRequest"},
      {R"("text")", "string into a value of type HeartbeatRequest"},
      {"", "unexpected end of JSON input"},
      {" \r\n", "unexpected end of JSON input"},
      {R"({"id":"a")", "parse error"},
      {R"({"id":"a"} {"id":"b"})", "parse error"},
      {"{\"id\":\"\xff\"}", "parse error"},
      {"{\"id\":\"a\tb\"}", "parse error"},
      {R"({"timestamp":01})", "parse error"},
      {R"({"timestamp":-})", "parse error"},
      {R"({"id":"a",})", "parse error"},
      {R"({"id":"a" "sessions":1})", "parse error"},
  };
  // A fresh record per case keeps one case from affecting the next; only a fragment of the message
  // is checked.
  for (const auto& c : cases) {
    HeartbeatRequest h;
    auto st = decode(c.json, h);
    ASSERT_FALSE(st) << c.json;
    EXPECT_NE(st.error().message().find(c.error), std::string::npos) << c.json << " -> " << st.error().message();
  }
  RewardEpoch e;
  // Inside allocations, a negative count, a nested array, or an object or text in place of the
  // list also fails.
  EXPECT_FALSE(decode(R"({"allocations":[{"billableBytes":-3}]})", e));
  EXPECT_FALSE(decode(R"({"allocations":[[1]]})", e));
  EXPECT_FALSE(decode(R"({"allocations":{}})", e));
  EXPECT_FALSE(decode(R"({"allocations":"x"})", e));
}

// `Trailing::Ignore` stops after the first value and drops everything after it, even non-JSON
// text. `Trailing::Reject` still allows whitespace after the value, here CR LF.
TEST(Decode, TrailingInputAndLists) {
  HeartbeatRequest h;
  ASSERT_TRUE(decode(R"({"id":"a"} {"id":"b"} garbage)", h, Trailing::Ignore));
  EXPECT_EQ(h.id, "a");
  EXPECT_TRUE(decode("{\"id\":\"a\"}\r\n", h, Trailing::Reject));

  // Decoding into a vector replaces its contents, so the stale element is gone; the key "ID" folds
  // to id.
  std::vector<Session> list{{.id = "stale"}};
  ASSERT_TRUE(decode(R"([{"id":"s1","status":"active"},{"ID":"s2"}])", list));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].id, "s2");
  ASSERT_TRUE(decode("null", list));
  EXPECT_TRUE(list.empty());
  // An object where a list is expected, or a number as an element, fails.
  EXPECT_FALSE(decode(R"({"id":"s1"})", list));
  EXPECT_FALSE(decode(R"([1])", list));
}

}  // namespace
}  // namespace vorl::protocol
