/*
 * Exercises the JSON-over-HTTP helpers against a LoopbackServer that records each request and
 * answers with a scripted reply. getJSON and postJSON decode the first JSON value of a success
 * body. They turn a refusal into an error made of the status line and the trimmed start of the
 * body, and that error also carries the status code and any numeric Retry-After. fetchJSON puts
 * only the status line in its error and refuses a body over its size cap. queryValue,
 * firstNonEmpty and controlURL build addresses, and the Context given to each call limits how long
 * it may wait.
 */
#include "api/jsonhttp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/http.h"
#include "protocol/records.h"
#include "support/loopback_server.h"

namespace vorl::api {
namespace {

using namespace std::chrono_literals;
using protocol::Relay;
using protocol::Session;
using vorl::testing::answer;
using vorl::testing::LoopbackServer;
using vorl::testing::ReceivedRequest;
using vorl::testing::Reply;

// Each call gets its own timeout counted from the background context, so one slow case cannot use
// up another's time.
Context within(std::chrono::milliseconds d) { return Context::withTimeout(Context::background(), d); }

TEST(GetJSON, DecodesOneValueAndIgnoresWhatFollows) {
  LoopbackServer server([](const ReceivedRequest& r) {
    if (r.target == "/api/relays") return Reply{answer("200 OK", "[{\"id\":\"a\",\"bytesIn\":5},{\"id\":\"b\"}]\n")};
    // The single-record answer has a second value and trailing text after the first; getJSON must
    // decode only the first value and ignore the rest.
    return Reply{answer("200 OK", "{\"id\":\"r1\",\"status\":\"online\"}\n{\"id\":\"other\"} trailing")};
  });
  Relay relay;
  // The same getJSON fills either one record or a vector, depending on the type of the output
  // argument.
  auto one = getJSON(within(10s), server.url("/api/relays/r1"), relay);
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(relay.id, "r1");
  EXPECT_EQ(relay.status, "online");

  std::vector<Relay> relays;
  auto list = getJSON(within(10s), server.url("/api/relays"), relays);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(relays.size(), 2u);
  EXPECT_EQ(relays[0].bytesIn, 5u);
  EXPECT_EQ(relays[1].id, "b");

  // Both calls were sent as GET with an empty body.
  auto got = server.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].body, "");
}

TEST(GetJSON, EmptySuccessBodyIsTheEndOfInputError) {
  LoopbackServer server([](const ReceivedRequest&) { return Reply{answer("200 OK", "")}; });
  Relay relay, unused;
  auto r = getJSON(within(10s), server.url("/api/relays/x"), relay);
  ASSERT_FALSE(r);
  // Empty input with trailing text ignored, decoded directly; getJSON must give the very same
  // error, so it adds no wording of its own to a decoding failure.
  auto direct = protocol::decode("", unused, protocol::Trailing::Ignore);
  ASSERT_FALSE(direct);
  EXPECT_EQ(r.error().message(), direct.error().message());
}

TEST(GetJSON, RefusalBecomesStatusLineAndTrimmedText) {
  // 1020 spaces followed by 8 letters: the first 1024 bytes end just after abcd, and trimming the
  // leading spaces leaves only abcd.
  const std::string longBody = std::string(1020, ' ') + "abcdefgh" + std::string(2000, 'z');
  struct Case {
    std::string statusLine, body, message;
  } cases[] = {
      {"404 Not Found", "", "404 Not Found: "},
      {"400 Bad Request", "relay not registered\n", "400 Bad Request: relay not registered"},
      {"503 Service Unavailable", "  \t\n", "503 Service Unavailable: "},
      // The first 1024 bytes are taken before trimming.
      {"500 Internal Server Error", longBody, "500 Internal Server Error: abcd"},
  };
  // An empty or blank-only body trims to nothing, but the colon and space after the status line
  // stay in the message.
  for (const auto& c : cases) {
    // A fresh server for each case; the handler holds the case by reference, and the case stays
    // alive for the whole loop body.
    LoopbackServer server([&](const ReceivedRequest&) { return Reply{answer(c.statusLine, c.body)}; });
    Session s;
    auto r = getJSON(within(10s), server.url("/api/sessions"), s);
    ASSERT_FALSE(r) << c.statusLine;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(PostJSON, ARefusalKeepsTheWaitItAskedFor) {
  // The header name matches whatever its case, and spaces around the value are ignored. Only a
  // non-negative whole number of seconds is kept, and 0 is a wait of zero rather than no wait. An
  // HTTP date, a negative number or a differently named header gives no wait.
  struct Case {
    std::string headers;
    std::optional<std::chrono::seconds> wait;
  } cases[] = {
      {"Retry-After: 7\r\n", 7s},
      {"retry-after:  12 \r\n", 12s},
      {"Retry-After: 0\r\n", 0s},
      {"Retry-After: Wed, 21 Oct 2015 07:28:00 GMT\r\n", std::nullopt},
      {"Retry-After: -3\r\n", std::nullopt},
      {"X-Retry-After: 5\r\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    LoopbackServer server([&](const ReceivedRequest&) {
      return Reply{answer("429 Too Many Requests", "too many session requests", c.headers)};
    });
    Session in, out;
    auto r = postJSON(within(10s), server.url("/api/sessions"), in, out);
    ASSERT_FALSE(r) << c.headers;
    EXPECT_EQ(r.error().message(), "429 Too Many Requests: too many session requests");
    // The status code and the wait travel inside the error and are read back with http::statusOf
    // and http::retryAfterOf.
    EXPECT_EQ(http::statusOf(r.error()), 429);
    EXPECT_EQ(http::retryAfterOf(r.error()), c.wait) << c.headers;
  }
}

TEST(PostJSON, SendsTheRecordAsJsonAndDecodesTheAnswer) {
  LoopbackServer server(
      [](const ReceivedRequest&) { return Reply{answer("200 OK", "{\"id\":\"s1\",\"status\":\"allocated\"}\n")}; });
  protocol::CreateSessionRequest req;
  // These characters are escaped by the encoder, so the body sent is compared with
  // protocol::encode instead of a hand-written string.
  req.clientPublicKey = "pk<&>";
  req.timestamp = 1700000000;
  Session out;
  // The base ends in extra slashes; controlURL removes them, so the request target is exactly
  // /api/sessions.
  auto r = postJSON(within(10s), controlURL(server.url("/") + "//", "/api/sessions"), req, out);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(out.id, "s1");
  EXPECT_EQ(out.status, "allocated");

  auto got = server.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/api/sessions");
  EXPECT_EQ(got[0].header("Content-Type"), "application/json");
  EXPECT_EQ(got[0].body, protocol::encode(req));
}

TEST(PostJSON, WithoutAnOutputRecordSucceedsWithoutReadingTheBody) {
  // The headers promise a body that never comes: reading it would run into the deadline.
  LoopbackServer server([](const ReceivedRequest& r) {
    if (r.target == "/refused") return Reply{answer("400 Bad Request", "signature invalid")};
    // A raw reply whose Content-Length promises 100000 bytes while only five body bytes are sent.
    return Reply{"HTTP/1.1 202 Accepted\r\nContent-Length: 100000\r\n\r\n{\"id\"", true};
  });
  protocol::HeartbeatRequest hb;
  hb.id = "relay-1";
  // Without an output record a 2xx status is success once the status is read; reading the body
  // would instead wait out the 20-second deadline and fail.
  auto ok = postJSON(within(20s), server.url("/api/relays/heartbeat"), hb);
  ASSERT_TRUE(ok) << ok.error().message();

  // A refusal still reads its body to build the message.
  auto refused = postJSON(within(20s), server.url("/refused"), hb);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "400 Bad Request: signature invalid");
}

TEST(PostJSON, SilentServerIsCutByTheDeadline) {
  LoopbackServer server([](const ReceivedRequest&) { return Reply{"", true}; });
  protocol::HeartbeatRequest hb;
  Relay out;
  const std::string url = server.url("/api/x");
  // 300 ms is enough to time out without slowing the suite; the error names the method and the
  // quoted URL before the context's deadline text.
  auto r = postJSON(within(300ms), url, hb, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Post \"" + url + "\": context deadline exceeded");
}

// The relay and session lists: a refusal names the status line only, and an
// answer over the cap is refused rather than cut.
TEST(FetchJSON, RefusalIsTheStatusLineAndTheCapIsKept) {
  LoopbackServer server([](const ReceivedRequest& r) {
    if (r.target == "/refused") return Reply{answer("503 Service Unavailable", "store unavailable")};
    return Reply{answer("200 OK", "[{\"id\":\"a\"},{\"id\":\"b\"}]\n")};
  });
  std::vector<Relay> relays;
  // fetchJSON decodes the same list answer that getJSON handled above.
  auto ok = fetchJSON(within(10s), server.url("/api/relays"), relays);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(relays.size(), 2u);

  // Unlike getJSON, the body text is left out of the message; only the status line remains, and
  // the code is still carried in the error.
  auto refused = fetchJSON(within(10s), server.url("/refused"), relays);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "control plane returned 503 Service Unavailable");
  EXPECT_EQ(http::statusOf(refused.error()), 503);

  std::vector<Relay> capped;
  // A cap of 8 bytes is below the answer's length, so the whole answer is refused and the vector
  // stays empty instead of holding a partial list.
  auto big = fetchJSON(within(10s), server.url("/api/relays"), capped, 8);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "control plane answer too large");
  EXPECT_TRUE(capped.empty());
}

TEST(Settings, QueryValuesArePercentEncoded) {
  // Values use form encoding: letters, digits and - _ . ~ pass through and a space becomes +.
  // Every other byte, including a literal + or %, each non-ASCII byte and an embedded NUL, becomes
  // %XX in upper-case hex.
  struct Case {
    std::string value, encoded;
  } cases[] = {
      {"relay-1_a.b~c", "relay-1_a.b~c"},
      {"", ""},
      {"a b", "a+b"},
      {"r&status=closed", "r%26status%3Dclosed"},
      {"50%+/?#", "50%25%2B%2F%3F%23"},
      {"\xc3\xa9", "%C3%A9"},
      {std::string("a\0b", 3), "a%00b"},
  };
  for (const auto& c : cases) EXPECT_EQ(queryValue(c.value), c.encoded) << c.value;
}

TEST(Settings, FirstNonEmptyAndControlURL) {
  // firstNonEmpty takes any number of string-like arguments, mixing std::string, literals and
  // string_view. It returns the first non-empty one, or an empty string when there are no
  // arguments or all of them are empty.
  EXPECT_EQ(firstNonEmpty(), "");
  EXPECT_EQ(firstNonEmpty(std::string(), "", "http://localhost:8080"), "http://localhost:8080");
  EXPECT_EQ(firstNonEmpty(std::string("flag"), "file", "default"), "flag");
  EXPECT_EQ(firstNonEmpty("", std::string_view("file"), "default"), "file");

  // controlURL drops every trailing slash from the base but keeps a path prefix; with an empty
  // base it returns the path alone.
  struct Case {
    std::string base, path, url;
  } cases[] = {
      {"http://cp:8080", "/api/sessions", "http://cp:8080/api/sessions"},
      {"http://cp:8080///", "/api/sessions", "http://cp:8080/api/sessions"},
      {"http://cp:8080/prefix/", "/api/relays", "http://cp:8080/prefix/api/relays"},
      {"", "/api/relays", "/api/relays"},
  };
  for (const auto& c : cases) EXPECT_EQ(controlURL(c.base, c.path), c.url) << c.base;
}

}  // namespace
}  // namespace vorl::api
