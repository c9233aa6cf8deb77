// The control plane's HTTP API, driven through the built binary.

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <string>
#include <vector>

#include "control/server.h"
#include "harness.h"
#include "protocol/codec.h"
#include "protocol/records.h"
#include "support/signing.h"

namespace vorl::control::testing {
namespace {

// The health body is 41 bytes including its final newline, which is the Content-Length that HEAD
// reports below.
constexpr const char* kHealth = "{\"status\":\"ok\",\"version\":\"vorl-alpha-1\"}\n";
// The reply to a single receipt that is accepted.
constexpr const char* kAccepted = "{\"status\":\"accepted\"}\n";

template <class T>
T decoded(const HttpResult& r) {
  T value{};
  auto st = protocol::decode(r.body, value);
  EXPECT_TRUE(st) << (st ? "" : st.error().message()) << " in " << r.body;
  return value;
}

template <class T>
std::string json(const T& record) {
  return protocol::encode(record);
}

// Only the id and the window vary between epochs. The other three request fields stay fixed.
std::string epochRequest(const std::string& id, std::int64_t start, std::int64_t end) {
  protocol::CreateRewardEpochRequest r{id, start, end, "", "1000", "0"};
  return json(r);
}

class ControlHttp : public ::testing::Test {
 protected:
  HttpResult get(const std::string& target) { return call(server.port(), "GET", target); }
  // headers is raw header text passed to call unchanged, for requests that need extra lines.
  HttpResult post(const std::string& target, const std::string& body, const std::string& headers = {}) {
    return call(server.port(), "POST", target, body, headers);
  }

  // The registration is checked without stopping the test, and the decoded relay is returned for
  // field checks.
  protocol::Relay registerRelay(const TestKey& key, const std::string& id, const std::string& region = "eu",
                                bool wireGuard = true) {
    HttpResult r = post("/api/relays/register", json(registerRequest(key, id, region, wireGuard)));
    EXPECT_EQ(r.status, 200) << r.body;
    return decoded<protocol::Relay>(r);
  }

  // An empty relay id or region means no preference for that field.
  HttpResult createSession(const TestKey& client, const std::string& relayId = {}, const std::string& region = {}) {
    return post("/api/sessions", json(sessionRequest(client, relayId, region)));
  }

  // The pool and concurrency cases create many sessions from loopback.
  ControlServer server{kNoSessionLimits};
  TestKey relayKey = TestKey::make();
  TestKey clientKey = TestKey::make();
};

TEST_F(ControlHttp, HealthAndEmptyListsOnAFreshStore) {
  HttpResult health = get("/api/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.header("content-type"), "application/json");
  EXPECT_EQ(health.body, kHealth);

  for (const char* list : {"/api/relays", "/api/accounting/receipts", "/api/staking/declarations",
                           "/api/rewards/epochs", "/api/sessions"}) {
    HttpResult r = get(list);
    EXPECT_EQ(r.status, 200) << list;
    EXPECT_EQ(r.header("content-type"), "application/json") << list;
    EXPECT_EQ(r.body, "[]\n") << list;
  }
}

TEST_F(ControlHttp, UnmatchedRequestsReachThePageHandler) {
  const std::pair<const char*, const char*> unmatched[] = {
      {"POST", "/api/health"}, {"DELETE", "/api/relays"},       {"PUT", "/api/relays"},     {"GET", "/api/relays/"},
      {"GET", "/api/nothing"}, {"GET", "/api/relays/register"}, {"POST", "/api/sessions/"}, {"GET", "/static/app.js"},
  };
  // Each API route answers only its own method and exact path. A trailing slash, a wrong method or
  // an unknown path falls through to the plain 404, which still carries the CORS header.
  for (const auto& [method, target] : unmatched) {
    HttpResult r = call(server.port(), method, target);
    EXPECT_EQ(r.status, 404) << method << " " << target;
    EXPECT_EQ(r.body, "404 page not found\n") << method << " " << target;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << method << " " << target;
    EXPECT_EQ(r.header("access-control-allow-origin"), "*") << method << " " << target;
  }
  // The explorer page answers every other path, for any method.
  for (const char* method : {"GET", "POST"}) {
    // "/" serves the explorer's HTML for both GET and POST.
    HttpResult page = call(server.port(), method, "/");
    EXPECT_EQ(page.status, 200) << method;
    EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8") << method;
    EXPECT_NE(page.body.find("<html"), std::string::npos) << method;
    EXPECT_EQ(page.header("access-control-allow-origin"), "*") << method;
  }
  // /index.html is redirected to "./" rather than served a second time.
  HttpResult moved = call(server.port(), "GET", "/index.html");
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.header("location"), "./");
}

TEST_F(ControlHttp, OptionsAnswers204OnAnyPath) {
  for (const char* target : {"/api/health", "/api/rewards/epochs", "/no/such/page", "/api/relays/"}) {
    // OPTIONS gets 204 with an empty body whatever the path, unknown or trailing-slash paths
    // included.
    HttpResult r = call(server.port(), "OPTIONS", target);
    EXPECT_EQ(r.status, 204) << target;
    EXPECT_EQ(r.body, "") << target;
  }
}

TEST_F(ControlHttp, HeadSendsHeadersOnlyAndKeepsTheConnectionUsable) {
  Conn c(server.port());
  c.send(requestText("HEAD", "/api/health", {}, {}, true));
  HttpResult head = c.read(true);
  EXPECT_EQ(head.status, 200);
  // The length of the GET body (41) is reported, even though HEAD sends no body.
  EXPECT_EQ(head.header("content-length"), "41");
  EXPECT_EQ(head.header("content-type"), "application/json");
  // A body sent after the HEAD answer would be read here as the next status line.
  c.send(requestText("GET", "/api/health", {}, {}, true));
  HttpResult next = c.read();
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.body, kHealth);
  // A HEAD to an unknown path gets the 404 status and no body, and the connection goes on to the
  // next GET.
  c.send(requestText("HEAD", "/api/nothing", {}, {}, true));
  EXPECT_EQ(c.read(true).status, 404);
  c.send(requestText("GET", "/api/sessions", {}, {}, true));
  EXPECT_EQ(c.read().body, "[]\n");
}

TEST_F(ControlHttp, BadBodiesAre400WithTheReadersText) {
  for (const char* route :
       {"/api/relays/register", "/api/relays/heartbeat", "/api/accounting/receipts", "/api/staking/declarations",
        "/api/rewards/epochs", "/api/sessions", "/api/sessions/close", "/api/sessions/activate"}) {
    HttpResult empty = post(route, "");
    EXPECT_EQ(empty.status, 400) << route;
    // An empty body gives the JSON reader's own end-of-input text, sent as plain text with
    // nosniff.
    EXPECT_EQ(empty.body, "unexpected end of JSON input\n") << route;
    EXPECT_EQ(empty.header("content-type"), "text/plain; charset=utf-8") << route;
    EXPECT_EQ(empty.header("x-content-type-options"), "nosniff") << route;
    EXPECT_EQ(post(route, "not json").status, 400) << route;
  }
  // A timestamp sent as a JSON string is refused, and the reply must give a reason, not just a
  // bare newline.
  HttpResult stringTimestamp = post("/api/sessions", R"({"clientPublicKey":"k","timestamp":"1700000000"})");
  EXPECT_EQ(stringTimestamp.status, 400);
  EXPECT_NE(stringTimestamp.body, "\n");
  // A negative value for the unsigned bytesIn field is refused.
  EXPECT_EQ(post("/api/relays/heartbeat", R"({"id":"r","bytesIn":-1})").status, 400);
}

TEST_F(ControlHttp, TextAfterTheBodyAndUnknownKeysAreIgnored) {
  std::string body = json(registerRequest(relayKey, "r1"));
  // An unknown key is put right after the opening brace, ahead of all the real fields.
  body.insert(1, "\"notAField\":[1,2],");
  // Text after the first complete JSON value is not read. This differs from the batch route, which
  // refuses "[{}] x".
  HttpResult r = post("/api/relays/register", body + "\n{trailing garbage");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(decoded<protocol::Relay>(r).id, "r1");
}

TEST_F(ControlHttp, RelayRegistrationAndHeartbeat) {
  // An empty region is stored as "unknown".
  protocol::Relay stored = registerRelay(relayKey, "r1", "");
  EXPECT_EQ(stored.status, "online");
  EXPECT_EQ(stored.region, "unknown");

  // The same relay id from a different key is refused, so an id stays with its first key.
  HttpResult otherKey = post("/api/relays/register", json(registerRequest(clientKey, "r1")));
  EXPECT_EQ(otherKey.status, 400);
  EXPECT_EQ(otherKey.body, "relay id already belongs to a different public key\n");

  HttpResult unknown = post("/api/relays/heartbeat", json(heartbeatRequest(relayKey, "ghost", 1, 2, 3)));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "relay not registered\n");
  // Every heartbeat refusal is 404, a bad signature included.
  EXPECT_EQ(post("/api/relays/heartbeat", json(heartbeatRequest(clientKey, "r1", 1, 2, 3))).status, 404);
  // A timestamp of 0 counts as missing, and the heartbeat route answers with its usual 404.
  auto zeroTime = heartbeatRequest(relayKey, "r1", 1, 2, 3);
  zeroTime.timestamp = 0;
  HttpResult noTime = post("/api/relays/heartbeat", json(zeroTime));
  EXPECT_EQ(noTime.status, 404);
  EXPECT_EQ(noTime.body, "signature and timestamp are required\n");

  HttpResult beat = post("/api/relays/heartbeat", json(heartbeatRequest(relayKey, "r1", 10, 20, 3)));
  ASSERT_EQ(beat.status, 200) << beat.body;
  auto relays = decoded<std::vector<protocol::Relay>>(get("/api/relays"));
  ASSERT_EQ(relays.size(), 1u);
  EXPECT_EQ(relays[0].bytesIn, 10u);
  EXPECT_EQ(relays[0].bytesOut, 20u);
  EXPECT_EQ(relays[0].sessions, 3u);
}

TEST_F(ControlHttp, RelaySelectionHonoursBothPreferences) {
  // Relay b is eu with WireGuard, a is us without it, and c is us with it.
  registerRelay(relayKey, "b", "eu");
  registerRelay(relayKey, "a", "us", /*wireGuard=*/false);
  registerRelay(relayKey, "c", "us");
  struct Case {
    std::string relayId, region;
    std::string chosen;  // empty: refused
  } cases[] = {
      {"", "", "b"}, {"", "us", "c"}, {"c", "", "c"},   {"c", "us", "c"},
      {"a", "", ""}, {"c", "eu", ""}, {"", "asia", ""}, {"B", "", ""},
  };
  for (const auto& c : cases) {
    HttpResult r = createSession(clientKey, c.relayId, c.region);
    if (c.chosen.empty()) {
      EXPECT_EQ(r.status, 400) << c.relayId << "/" << c.region;
      EXPECT_EQ(r.body, "no eligible relay available\n") << c.relayId << "/" << c.region;
    } else {
      ASSERT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(decoded<protocol::Session>(r).relayId, c.chosen) << c.relayId << "/" << c.region;
    }
  }
}

TEST_F(ControlHttp, SessionLifeCycleAndAddressPool) {
  registerRelay(relayKey, "r1");
  TestKey otherRelay = TestKey::make();
  registerRelay(otherRelay, "r2", "elsewhere");

  std::vector<protocol::Session> sessions;
  for (int i = 0; i < 3; ++i) {
    HttpResult r = createSession(clientKey, "r1");
    ASSERT_EQ(r.status, 200) << r.body;
    sessions.push_back(decoded<protocol::Session>(r));
    EXPECT_EQ(sessions.back().clientAddress, "10.66.0." + std::to_string(2 + i) + "/32");
    EXPECT_EQ(sessions.back().status, "allocated");
    EXPECT_EQ(sessions.back().id.size(), 32u);
  }

  HttpResult active = post("/api/sessions/activate", json(activateRequest(relayKey, sessions[0].id, "r1")));
  ASSERT_EQ(active.status, 200) << active.body;
  EXPECT_EQ(decoded<protocol::Session>(active).status, "active");
  // r2 may not activate a session allocated to r1, even with a valid signature of its own.
  HttpResult foreign = post("/api/sessions/activate", json(activateRequest(otherRelay, sessions[0].id, "r2")));
  EXPECT_EQ(foreign.status, 400);
  EXPECT_EQ(foreign.body, "session belongs to a different relay\n");
  HttpResult missing = post("/api/sessions/activate", json(activateRequest(relayKey, std::string(32, 'a'), "r1")));
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, "session not found\n");

  for (int i = 0; i < 2; ++i) {  // closing twice succeeds twice
    HttpResult closed = post("/api/sessions/close", json(closeRequest(clientKey, sessions[1].id)));
    ASSERT_EQ(closed.status, 200) << closed.body;
    EXPECT_EQ(decoded<protocol::Session>(closed).status, "closed");
  }
  // Closing with a key other than the creating client's is refused.
  EXPECT_EQ(post("/api/sessions/close", json(closeRequest(TestKey::make(), sessions[2].id))).status, 400);
  HttpResult reopen = post("/api/sessions/activate", json(activateRequest(relayKey, sessions[1].id, "r1")));
  EXPECT_EQ(reopen.status, 400);
  EXPECT_EQ(reopen.body, "closed session cannot be activated\n");

  // Filters arrive percent-decoded, and the first of a repeated parameter counts.
  auto closedOnes = decoded<std::vector<protocol::Session>>(get("/api/sessions?relayId=r%31&status=%63losed"));
  ASSERT_EQ(closedOnes.size(), 1u);
  EXPECT_EQ(closedOnes[0].id, sessions[1].id);
  // Only the first status value counts, so this filter returns the active session and not the
  // closed one.
  auto activeOnes = decoded<std::vector<protocol::Session>>(get("/api/sessions?status=active&status=closed"));
  ASSERT_EQ(activeOnes.size(), 1u);
  EXPECT_EQ(activeOnes[0].id, sessions[0].id);
  EXPECT_EQ(get("/api/sessions?relayId=r2").body, "[]\n");
  EXPECT_EQ(decoded<std::vector<protocol::Session>>(get("/api/sessions")).size(), 3u);

  // The closed session's address is the lowest free one.
  HttpResult reuse = createSession(clientKey);
  ASSERT_EQ(reuse.status, 200);
  EXPECT_EQ(decoded<protocol::Session>(reuse).clientAddress, "10.66.0.3/32");

  // 253 addresses in all: .2 to .254.
  for (int held = 3; held < 253; ++held) ASSERT_EQ(createSession(clientKey).status, 200) << held;
  HttpResult full = createSession(clientKey);
  EXPECT_EQ(full.status, 400);
  EXPECT_EQ(full.body, "session address pool exhausted\n");
  // 3 + 1 + 250 = 254 sessions are stored, sessions[1] among them even though it is closed.
  EXPECT_EQ(decoded<std::vector<protocol::Session>>(get("/api/sessions")).size(), 254u);  // one of them closed
}

TEST_F(ControlHttp, ConcurrentSessionCreationsGetDistinctAddresses) {
  registerRelay(relayKey, "r1");
  constexpr int kClients = 50;
  std::vector<std::future<HttpResult>> pending;
  for (int i = 0; i < kClients; ++i) {
    // Each request uses a new client key and runs on its own thread and connection, so the
    // creations overlap at the server.
    pending.push_back(std::async(std::launch::async, [this] { return createSession(TestKey::make()); }));
  }
  std::set<std::string> addresses;
  for (auto& p : pending) {
    HttpResult r = p.get();
    ASSERT_EQ(r.status, 200) << r.body;
    addresses.insert(decoded<protocol::Session>(r).clientAddress);
  }
  // Fifty distinct addresses for fifty successes means no two overlapping creations got the same
  // address.
  EXPECT_EQ(addresses.size(), static_cast<size_t>(kClients));
}

// The batch's answer: one {"status","message"} per element, in order.
std::string outcomes(const std::vector<std::pair<int, std::string>>& each) {
  std::string out = "[";
  for (const auto& [status, message] : each) {
    // "[" alone has size 1, so a comma goes before every entry except the first.
    if (out.size() > 1) out += ",";
    out += "{\"status\":" + std::to_string(status) + ",\"message\":";
    // The message is written as a quoted JSON string, so any quotes or escapes in it match the
    // server's encoding.
    protocol::appendQuoted(out, message);
    out += "}";
  }
  return out + "]\n";
}

// Each receipt of a batch is answered as the single route answers it alone;
// a malformed element gets its index, and none of them holds up the others.
TEST_F(ControlHttp, AReceiptBatchAnswersEachReceiptAsTheSingleRouteWould) {
  registerRelay(relayKey, "r1");
  TestKey otherKey = TestKey::make();
  registerRelay(otherKey, "r2");
  HttpResult created = createSession(TestKey::make(), "r1");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string sessionId = decoded<protocol::Session>(created).id;
  // bytesIn is changed after signing, so the signature no longer covers the receipt.
  auto forged = receipt(relayKey, "r1", "b-forged", kRecentEnd);
  forged.bytesIn += 1;

  // Refused ones: their single-route answer is what the batch must say.
  const std::vector<std::string> refusedAlone = {
      json(receipt(relayKey, "nobody", "b-stranger", kRecentEnd)),  // an unknown relay
      json(receipt(otherKey, "r1", "b-other-key", kRecentEnd)),     // another relay's key
      json(receipt(otherKey, "r2", sessionId, kRecentEnd)),         // another relay's session
      json(forged),
  };
  // One malformed element for each refused receipt: a bare number, a string where bytesIn needs a
  // number, an array, and null.
  const std::vector<std::string> malformed = {"5", R"({"bytesIn":"x"})", "[]", "null"};
  std::vector<std::string> elements = {json(receipt(relayKey, "r1", "b1", kRecentEnd))};
  std::vector<std::pair<int, std::string>> expected = {{200, "accepted"}};
  // Refused and malformed elements are interleaved after the good "b1", which is element 0. For
  // example, "5" becomes element 2, so its expected message is "element 2: " followed by the
  // codec's error.
  for (std::size_t i = 0; i < refusedAlone.size(); ++i) {
    HttpResult alone = post("/api/accounting/receipts", refusedAlone[i]);
    ASSERT_NE(alone.status, 200) << refusedAlone[i];
    // The single route ends its text with a newline and the batch message does not, so the last
    // character is stripped.
    ASSERT_EQ(alone.body.back(), '\n');
    elements.push_back(refusedAlone[i]);
    expected.emplace_back(alone.status, alone.body.substr(0, alone.body.size() - 1));
    elements.push_back(malformed[i]);
    accounting::SessionReceipt ignored;
    auto why = protocol::decode(malformed[i], ignored);
    if (why) {
      // null decodes to the empty receipt, which the store refuses as the single route does
      HttpResult single = post("/api/accounting/receipts", malformed[i]);
      expected.emplace_back(single.status, single.body.substr(0, single.body.size() - 1));
    } else {
      expected.emplace_back(400, "element " + std::to_string(elements.size() - 1) + ": " + why.error().message());
    }
  }
  // r1's receipt for its own session, which ends one second later, is accepted inside the batch.
  elements.push_back(json(receipt(relayKey, "r1", sessionId, kRecentEnd + 1)));
  expected.emplace_back(200, "accepted");
  elements.push_back(json(receipt(relayKey, "r1", "b1", kRecentEnd)));  // a resend is accepted, and stored once
  expected.emplace_back(200, "accepted");

  std::string body = "[";
  // Elements are joined with ", ", so spaces between elements must also be accepted.
  for (const auto& e : elements) body += (body.size() > 1 ? ", " : "") + e;
  HttpResult batch = post("/api/accounting/receipts/batch", body + "]");
  EXPECT_EQ(batch.status, 200);
  EXPECT_EQ(batch.header("content-type"), "application/json");
  EXPECT_EQ(batch.body, outcomes(expected));
  auto stored = decoded<std::vector<accounting::SessionReceipt>>(get("/api/accounting/receipts"));
  std::set<std::string> ids;
  for (const auto& r : stored) ids.insert(r.sessionId);
  // Only b1 and r1's session receipt are stored. b1's resend adds nothing, which gives two
  // receipts in all.
  EXPECT_EQ(ids, (std::set<std::string>{"b1", sessionId}));
  EXPECT_EQ(stored.size(), 2u);
}

// At most a thousand receipts and 1 MiB; a body that is not an array is
// refused as a whole.
TEST_F(ControlHttp, AReceiptBatchHasItsBounds) {
  registerRelay(relayKey, "r1");
  std::vector<std::string> receipts;
  // 1001 receipts, n0 to n1000, one more than a batch may hold.
  for (int i = 0; i <= 1000; ++i) {
    receipts.push_back(json(receipt(relayKey, "r1", "n" + std::to_string(i), kRecentEnd)));
  }
  // The first n receipts are joined into an array. Spaces are added after "[" until the body
  // reaches size bytes, which pads it without changing what it holds.
  auto batchOf = [&](std::size_t n, std::size_t size = 0) {
    std::string body = "[";
    for (std::size_t i = 0; i < n; ++i) body += (i > 0 ? "," : "") + receipts[i];
    body += "]";
    if (body.size() < size) body.insert(1, size - body.size(), ' ');
    return body;
  };
  constexpr std::size_t kMiB = 1 << 20;
  // 1000 receipts padded to exactly 1 MiB are accepted whole.
  HttpResult full = post("/api/accounting/receipts/batch", batchOf(1000, kMiB));
  ASSERT_EQ(full.status, 200) << full.body.substr(0, 200);
  EXPECT_EQ(full.body, outcomes(std::vector<std::pair<int, std::string>>(1000, {200, "accepted"})));
  // A list request returns at most 500 receipts even when 1000 are stored.
  EXPECT_EQ(decoded<std::vector<accounting::SessionReceipt>>(get("/api/accounting/receipts?limit=500")).size(), 500u);

  HttpResult tooMany = post("/api/accounting/receipts/batch", batchOf(1001));
  EXPECT_EQ(tooMany.status, 413);
  EXPECT_EQ(tooMany.body, "a batch holds at most 1000 receipts\n");
  // One byte over 1 MiB is refused with 413, as too many receipts are.
  EXPECT_EQ(post("/api/accounting/receipts/batch", batchOf(1000, kMiB + 1)).status, 413);

  struct Case {
    const char* body;
    int status;
    const char* answer;
  } cases[] = {
      {"[]", 200, "[]\n"},
      {" [ ] ", 200, "[]\n"},
      {"{}", 400, "body is not a JSON array\n"},
      {"", 400, "body is not a JSON array\n"},
      {"[{},", 400, "body is not a JSON array\n"},
      {"[{}] x", 400, "body is not a JSON array\n"},
  };
  // Whitespace around an empty array is accepted. Any other object, an empty body, an array that
  // is not finished, or text after the array is refused as a whole.
  for (const Case& c : cases) {
    HttpResult r = post("/api/accounting/receipts/batch", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
  }
}

TEST_F(ControlHttp, ReceiptsAndTheirListLimits) {
  registerRelay(relayKey, "r1");
  HttpResult stranger = post("/api/accounting/receipts", json(receipt(relayKey, "nobody", "s", kRecentEnd)));
  EXPECT_EQ(stranger.status, 400);
  EXPECT_EQ(stranger.body, "relay not registered\n");
  auto forged = receipt(relayKey, "r1", "s", kRecentEnd);
  forged.bytesIn += 1;
  EXPECT_EQ(post("/api/accounting/receipts", json(forged)).status, 400);

  constexpr int kStored = 120;
  // The receipts end at first through first + 119, and the last one ends just before kRecentEnd.
  const std::int64_t first = kRecentEnd - kStored;
  for (int i = 0; i < kStored; ++i) {
    HttpResult r = post("/api/accounting/receipts", json(receipt(relayKey, "r1", "s" + std::to_string(i), first + i)));
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(r.body, kAccepted);
  }
  struct Case {
    const char* query;
    size_t count;
  } cases[] = {
      {"", 100},          {"?limit=abc", 100}, {"?limit=0", 100},
      {"?limit=-5", 100}, {"?limit=501", 100}, {"?limit=500", kStored},
      {"?limit=3", 3},    {"?limit=%33", 3},   {"?limit=3&limit=7", 3},
  };
  for (const auto& c : cases) {
    auto list =
        decoded<std::vector<accounting::SessionReceipt>>(get(std::string("/api/accounting/receipts") + c.query));
    EXPECT_EQ(list.size(), c.count) << c.query;
  }
  auto latest = decoded<std::vector<accounting::SessionReceipt>>(get("/api/accounting/receipts?limit=3"));
  ASSERT_EQ(latest.size(), 3u);
  // Newest end first: first + 119, and then two entries down, first + 117.
  EXPECT_EQ(latest[0].endedAtUnix, first + kStored - 1);  // newest end first
  EXPECT_EQ(latest[2].endedAtUnix, first + kStored - 3);
}

// `session` narrows the list to one session's receipts, percent-decoded,
// and combines with `limit`; an empty value is no filter.
TEST_F(ControlHttp, ReceiptsOfOneSession) {
  registerRelay(relayKey, "r1");
  // The ids are chosen around the prefix "a b". As the expectations below show, only the id itself
  // and its -2 and -3 follow-ons count for it: -x, X and -02 do not, and "a" does not match "a b".
  for (const char* id : {"a b", "a b-2", "a b-x", "a bX", "a b-02", "a b-3", "a", "a-2"}) {
    ASSERT_EQ(post("/api/accounting/receipts", json(receipt(relayKey, "r1", id, kRecentEnd))).status, 200) << id;
  }
  auto ids = [&](const std::string& query) {
    std::vector<std::string> out;
    const auto got = decoded<std::vector<accounting::SessionReceipt>>(get("/api/accounting/receipts?" + query));
    for (const auto& r : got) out.push_back(r.sessionId);
    return out;
  };
  using Ids = std::vector<std::string>;
  // "+" decodes to a space, so "a+b" names the session "a b".
  EXPECT_EQ(ids("session=a+b"), (Ids{"a b-3", "a b-2", "a b"}));
  EXPECT_EQ(ids("session=a%20b&limit=1"), (Ids{"a b-3"}));
  EXPECT_EQ(ids("limit=2&session=a"), (Ids{"a-2", "a"}));
  EXPECT_EQ(ids("session=none"), Ids{});
  // An empty session value applies no filter, so all eight receipts are listed.
  EXPECT_EQ(ids("session=").size(), 8u);
  HttpResult nul = get("/api/accounting/receipts?session=a%00");
  EXPECT_EQ(nul.status, 400);
  EXPECT_EQ(nul.body, "session holds a NUL byte\n");
  // %ff is not valid UTF-8 and is refused like the NUL byte.
  EXPECT_EQ(get("/api/accounting/receipts?session=%ff").status, 400);
}

// Epochs of one mint over distinct past windows: the next starts at the
// last one's end + 1.
TEST_F(ControlHttp, RewardEpochsAndTheirListLimits) {
  // window(i) runs from 100i + 1 to 100i + 100. For example, window(1) is 101 to 200, so each
  // window starts one after the last one's end.
  const auto window = [](int i) { return std::pair<std::int64_t, std::int64_t>{i * 100 + 1, i * 100 + 100}; };
  HttpResult first = post("/api/rewards/epochs", epochRequest("e0", window(0).first, window(0).second));
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(decoded<protocol::RewardEpoch>(first).totalRewardRaw, "0");
  // A repeated epoch id is refused even with a new window.
  HttpResult again = post("/api/rewards/epochs", epochRequest("e0", window(1).first, window(1).second));
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, "reward epoch already exists\n");
  // An end before its start is refused by field name.
  HttpResult backwards = post("/api/rewards/epochs", epochRequest("bad", 10, 5));
  EXPECT_EQ(backwards.status, 400);
  EXPECT_EQ(backwards.body, "endedAtUnix must be greater than startedAtUnix\n");

  constexpr int kStored = 30;
  for (int i = 1; i < kStored; ++i) {
    HttpResult r =
        post("/api/rewards/epochs", epochRequest("e" + std::to_string(i), window(i).first, window(i).second));
    ASSERT_EQ(r.status, 200) << r.body;
  }
  struct Case {
    const char* query;
    size_t count;
  } cases[] = {
      {"", kStored},     {"?limit=abc", kStored}, {"?limit=0", 25}, {"?limit=101", 25},
      {"?limit=-1", 25}, {"?limit=100", kStored}, {"?limit=5", 5},
  };
  for (const auto& c : cases) {
    auto list = decoded<std::vector<protocol::RewardEpoch>>(get(std::string("/api/rewards/epochs") + c.query));
    EXPECT_EQ(list.size(), c.count) << c.query;
  }
}

TEST_F(ControlHttp, StakeDeclarationsWithoutAnRpcEndpointStayDeclared) {
  registerRelay(relayKey, "r1");
  HttpResult ok = post("/api/staking/declarations", json(stakeDeclaration(relayKey, "r1", "1000", "txsig")));
  ASSERT_EQ(ok.status, 200) << ok.body;
  // With no RPC endpoint configured, a declaration is stored with status "declared".
  EXPECT_EQ(decoded<protocol::StakeDeclaration>(ok).status, "declared");
  HttpResult negative = post("/api/staking/declarations", json(stakeDeclaration(relayKey, "r1", "-5")));
  EXPECT_EQ(negative.status, 400);
  EXPECT_EQ(negative.body, "amount must be a non-negative integer raw token amount\n");
  EXPECT_EQ(post("/api/staking/declarations", json(stakeDeclaration(relayKey, "ghost"))).body,
            "relay not registered\n");
  // Only the first, valid declaration is stored. The negative amount and the unregistered relay
  // left nothing behind.
  EXPECT_EQ(decoded<std::vector<protocol::StakeDeclaration>>(get("/api/staking/declarations")).size(), 1u);
}

TEST_F(ControlHttp, RequestSizeLimits) {
  constexpr size_t kLimit = 1 << 20;
  {  // refused on the declared length alone, then closed
    Conn c(server.port());
    // Only headers are sent. A declared length of 1048577 is refused before any body byte arrives.
    c.send("POST /api/sessions HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kLimit + 1) + "\r\n\r\n");
    HttpResult r = c.read();
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, "request body too large\n");
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
    EXPECT_EQ(r.header("connection"), "close");
    EXPECT_TRUE(c.closedByServer());
  }
  {  // a chunked body is cut off at the limit too
    Conn c(server.port());
    // The hex chunk size 100001 is 1048577 bytes, one over the limit, so the body is cut off at
    // the chunk header.
    c.send("POST /api/sessions HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n100001\r\n");
    HttpResult r = c.read();
    EXPECT_EQ(r.status, 413);
    EXPECT_TRUE(c.closedByServer());
  }
  {  // exactly at the limit is read and decoded
    std::string body = R"({"id":"ghost","timestamp":)" + std::to_string(nowUnix()) + R"(,"signature":"x"})";
    // The body is padded with spaces to exactly 1 MiB. It is still decoded and reaches the relay
    // lookup, which gives 404 relay not registered.
    body.resize(kLimit, ' ');
    HttpResult r = post("/api/relays/heartbeat", body);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "relay not registered\n");
  }
  {
    // One 20000-byte header line gives 431.
    HttpResult r = call(server.port(), "GET", "/api/health", {}, "X-Filler: " + std::string(20000, 'x') + "\r\n");
    EXPECT_EQ(r.status, 431);
  }
  // After all the refusals, the server still answers new requests.
  EXPECT_EQ(get("/api/health").status, 200);
}

TEST(ControlHttpLimits, ParseLimit) {
  // Only an optional sign followed by decimal digits that fit in int64 is read as given. Zero and
  // negative values come back unchanged. An empty string, spaces, hex, exponents, a lone sign and
  // any overflow give 100.
  const std::pair<const char*, std::int64_t> cases[] = {
      {"", 100},
      {"abc", 100},
      {"0", 0},
      {"-5", -5},
      {"501", 501},
      {"+7", 7},
      {" 5", 100},
      {"5 ", 100},
      {"0x10", 100},
      {"1e3", 100},
      {"-", 100},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", 100},
      {"-9223372036854775808", INT64_MIN},
      {"-9223372036854775809", 100},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parseLimit(text), want) << text;
}

}  // namespace
}  // namespace vorl::control::testing
