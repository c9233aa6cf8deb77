// What the control plane refuses from a sender that is not honest: receipts
// under another relay's session ids, stale and replayed signed requests,
// repeated stake declarations, over-long fields, and HTTP framing that could
// smuggle a second request. Driven through the built binary; the suite runs
// once on each store.

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <thread>

#include <string>
#include <vector>

#include "harness.h"
#include "protocol/codec.h"
#include "protocol/records.h"
#include "support/signing.h"

namespace vorl::control::testing {
namespace {

// Decodes a reply body into T through the same codec the server uses. A decode failure is only a
// non-fatal expectation that reports the codec's message and the whole body, so the caller still
// gets back whatever value decode left and the test goes on.
template <class T>
T decoded(const HttpResult& r) {
  T value{};
  auto st = protocol::decode(r.body, value);
  EXPECT_TRUE(st) << (st ? "" : st.error().message()) << " in " << r.body;
  return value;
}

// Builds each request body with the codec that reads the replies, so field names and quoting
// always match what the routes decode.
template <class T>
std::string json(const T& record) {
  return protocol::encode(record);
}

// A fresh fixture, and so a fresh ControlServer and three new keys, is built for each TEST_F. get
// and post each make one call to that server's port and hand back its status, headers and body.
class ControlHardening : public ::testing::Test {
 protected:
  HttpResult get(const std::string& target) { return call(server.port(), "GET", target); }
  HttpResult post(const std::string& target, const std::string& body) {
    return call(server.port(), "POST", target, body);
  }
  // The ASSERT_EQ here returns only from this helper, not from the calling test, so a refused step
  // is reported and the test body keeps running.
  void mustPost(const std::string& target, const std::string& body) {
    HttpResult r = post(target, body);
    ASSERT_EQ(r.status, 200) << target << ": " << r.body;
  }

  ControlServer server;
  TestKey relayKey = TestKey::make();
  // The second relay, which tries to file receipts under ids that belong to r1's sessions.
  TestKey otherRelay = TestKey::make();
  TestKey clientKey = TestKey::make();
};

TEST_F(ControlHardening, AReceiptUnderAnotherRelaysSessionIsRefused) {
  mustPost("/api/relays/register", json(registerRequest(relayKey, "r1")));
  mustPost("/api/relays/register", json(registerRequest(otherRelay, "r2", "eu", /*wireGuard=*/false)));
  // The client asks for r1 by name, so the session and every receipt id derived from it belong to
  // r1.
  HttpResult created = post("/api/sessions", json(sessionRequest(clientKey, "r1")));
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = decoded<protocol::Session>(created).id;

  // The squatter comes first, under the session's id and a later receipt's.
  for (const std::string& squatted : {id, id + "-2"}) {
    // The receipt is validly signed by otherRelay as r2, so the refusal can only come from the
    // session's owner and not from the signature.
    HttpResult r = post("/api/accounting/receipts", json(receipt(otherRelay, "r2", squatted, kTimestamp, 1)));
    EXPECT_EQ(r.status, 400) << squatted;
    EXPECT_EQ(r.body, "session belongs to another relay\n") << squatted;
  }
  // Ids that name no session stay anyone's.
  mustPost("/api/accounting/receipts", json(receipt(otherRelay, "r2", id + "-x", kTimestamp, 1)));
  // An id that names no session, like this one, has no owner to protect, so any registered relay
  // may file it.
  mustPost("/api/accounting/receipts", json(receipt(otherRelay, "r2", "tcp-1", kTimestamp, 1)));

  // r1 files its own two receipts after the squatter's tries, with 5000 and 7000 bytes in.
  mustPost("/api/accounting/receipts", json(receipt(relayKey, "r1", id, kTimestamp, 5000)));
  mustPost("/api/accounting/receipts", json(receipt(relayKey, "r1", id + "-2", kTimestamp, 7000)));
  // Only r1's receipts are summed. 5000 + 7000 = 12000 shows that both of r1's receipts were
  // stored after the squats were refused.
  std::uint64_t counted = 0;
  for (const auto& r : decoded<std::vector<accounting::SessionReceipt>>(get("/api/accounting/receipts"))) {
    if (r.relayId == "r1") counted += r.bytesIn;
  }
  EXPECT_EQ(counted, 12000u);
}

TEST_F(ControlHardening, SkewedAndStaleSignedRequestsAreRefused) {
  constexpr const char* kSkew = "request timestamp outside allowed clock skew\n";
  constexpr const char* kStale = "stale relay request\n";
  // now is read once, so every timestamp below sits at a fixed offset from it. The window is below
  // an hour, since ±3600 is refused, and the baseline registration at now - 10 still passes.
  const std::int64_t now = nowUnix();

  auto reg = registerRequest(relayKey, "r1");
  // This registration at now - 10 is the baseline for the stale check further down: now - 20 must
  // be refused and now - 10 again must be accepted.
  reg.timestamp = now - 10;
  mustPost("/api/relays/register", json(signWith(relayKey, reg)));

  // Far from the clock, either way: every signed request, with its route's status.
  for (std::int64_t skewed : {now - 3600, now + 3600}) {
    auto r = registerRequest(relayKey, "r1");
    r.timestamp = skewed;
    auto beat = heartbeatRequest(relayKey, "r1", 1, 1, 1);
    beat.timestamp = skewed;
    auto create = sessionRequest(clientKey);
    create.timestamp = skewed;  // a captured creation replayed an hour later
    // The 32-character id names no session. A reply with the skew text rather than "session not
    // found" shows the timestamp is checked before the lookup.
    protocol::CloseSessionRequest close{std::string(32, 'a'), skewed, {}};
    protocol::ActivateSessionRequest activate{std::string(32, 'a'), "r1", skewed, {}};
    auto stake = stakeDeclaration(relayKey, "r1");
    stake.timestamp = skewed;
    // Each route is paired with the key that signs for it. Every one of them must give the same
    // 400 and the same skew text.
    const std::pair<std::string, std::string> requests[] = {
        {"/api/relays/register", json(signWith(relayKey, r))},
        {"/api/sessions", json(signWith(clientKey, create))},
        {"/api/sessions/close", json(signWith(clientKey, close))},
        {"/api/sessions/activate", json(signWith(relayKey, activate))},
        {"/api/staking/declarations", json(signWith(relayKey, stake))},
    };
    for (const auto& [route, body] : requests) {
      HttpResult refused = post(route, body);
      EXPECT_EQ(refused.status, 400) << route << " at " << skewed;
      EXPECT_EQ(refused.body, kSkew) << route << " at " << skewed;
    }
    // The heartbeat route answers every refusal with 404, the skew refusal included, but the text
    // is the same.
    HttpResult beatRefused = post("/api/relays/heartbeat", json(signWith(relayKey, beat)));
    EXPECT_EQ(beatRefused.status, 404);
    EXPECT_EQ(beatRefused.body, kSkew);
  }

  // Within the window, an older registration never reverts a newer one.
  auto older = registerRequest(relayKey, "r1");
  // A different name and endpoint, so that if this stale request were applied, the final listing
  // would show it.
  older.name = "old name";
  older.wireGuardEndpoint = "old.example:51820";
  older.timestamp = now - 20;
  HttpResult stale = post("/api/relays/register", json(signWith(relayKey, older)));
  EXPECT_EQ(stale.status, 400);
  EXPECT_EQ(stale.body, kStale);
  auto same = registerRequest(relayKey, "r1");
  same.timestamp = now - 10;  // equal is accepted
  mustPost("/api/relays/register", json(signWith(relayKey, same)));

  // Nor does an older heartbeat roll the counters back.
  auto beat = heartbeatRequest(relayKey, "r1", 500, 600, 7);
  // This beat sets the heartbeat baseline. The old beat, one second earlier at now - 6, must be
  // refused.
  beat.timestamp = now - 5;
  mustPost("/api/relays/heartbeat", json(signWith(relayKey, beat)));
  auto oldBeat = heartbeatRequest(relayKey, "r1", 1, 2, 3);
  oldBeat.timestamp = now - 6;
  HttpResult staleBeat = post("/api/relays/heartbeat", json(signWith(relayKey, oldBeat)));
  EXPECT_EQ(staleBeat.status, 404);
  EXPECT_EQ(staleBeat.body, kStale);
  mustPost("/api/relays/heartbeat", json(beat));  // the same one again

  // One relay whose name and endpoint are registerRequest's own, and whose counters come from the
  // 500/600/7 beat. This shows that neither the stale registration nor the stale beat changed the
  // stored relay.
  auto relays = decoded<std::vector<protocol::Relay>>(get("/api/relays"));
  ASSERT_EQ(relays.size(), 1u);
  EXPECT_EQ(relays[0].name, "relay r1");
  EXPECT_EQ(relays[0].wireGuardEndpoint, "r1.example:51820");
  EXPECT_EQ(relays[0].bytesIn, 500u);
  EXPECT_EQ(relays[0].sessions, 7u);
}

TEST_F(ControlHardening, ARepeatedStakeDeclarationIsStoredOnce) {
  mustPost("/api/relays/register", json(registerRequest(relayKey, "r1")));
  // The text is encoded once, so each resend is byte-for-byte the same declaration.
  const std::string declaration = json(stakeDeclaration(relayKey, "r1", "1000"));
  HttpResult first = post("/api/staking/declarations", declaration);
  ASSERT_EQ(first.status, 200) << first.body;
  for (int i = 0; i < 3; ++i) {
    HttpResult again = post("/api/staking/declarations", declaration);
    EXPECT_EQ(again.status, 200);
    // A resend gets the first reply back word for word, not an error, and is not stored again.
    EXPECT_EQ(again.body, first.body);
  }
  // A different amount makes a different declaration, so the listing holds two: the 1000 one,
  // stored once, and this 2000 one.
  mustPost("/api/staking/declarations", json(stakeDeclaration(relayKey, "r1", "2000")));
  EXPECT_EQ(decoded<std::vector<protocol::StakeDeclaration>>(get("/api/staking/declarations")).size(), 2u);
}

TEST_F(ControlHardening, EveryOverLongTextFieldIsRefusedByName) {
  struct Field {
    const char* route;
    const char* key;
    std::size_t limit;
  };
  // Each route and field is paired with its largest accepted length in characters. The route names
  // the request type, because one key, such as signature or relayId, has its own limit on each
  // route.
  const Field fields[] = {
      {"/api/relays/register", "id", 128},
      {"/api/relays/register", "name", 256},
      {"/api/relays/register", "region", 256},
      {"/api/relays/register", "publicUrl", 1024},
      {"/api/relays/register", "capacity", 256},
      {"/api/relays/register", "publicKey", 128},
      {"/api/relays/register", "wireGuardPublicKey", 128},
      {"/api/relays/register", "wireGuardEndpoint", 1024},
      {"/api/relays/register", "signature", 128},
      {"/api/relays/heartbeat", "id", 128},
      {"/api/relays/heartbeat", "signature", 128},
      {"/api/accounting/receipts", "sessionId", 128},
      {"/api/accounting/receipts", "relayId", 128},
      {"/api/accounting/receipts", "clientPubKey", 128},
      {"/api/accounting/receipts", "target", 1024},
      {"/api/accounting/receipts", "relayPubKey", 128},
      {"/api/accounting/receipts", "signature", 128},
      {"/api/staking/declarations", "relayId", 128},
      {"/api/staking/declarations", "solanaWallet", 128},
      {"/api/staking/declarations", "tokenMint", 128},
      {"/api/staking/declarations", "amountRaw", 100},
      {"/api/staking/declarations", "stakeTxSignature", 128},
      {"/api/staking/declarations", "status", 256},
      {"/api/staking/declarations", "signature", 128},
      {"/api/rewards/epochs", "epochId", 128},
      {"/api/rewards/epochs", "tokenMint", 128},
      {"/api/rewards/epochs", "rewardPerGiBRaw", 100},
      {"/api/rewards/epochs", "minimumStakeRaw", 100},
      {"/api/sessions", "clientPublicKey", 128},
      {"/api/sessions", "clientWireGuardPublicKey", 128},
      {"/api/sessions", "preferredRelayId", 128},
      {"/api/sessions", "preferredRegion", 256},
      {"/api/sessions", "signature", 128},
      {"/api/sessions/close", "sessionId", 128},
      {"/api/sessions/close", "signature", 128},
      {"/api/sessions/activate", "sessionId", 128},
      {"/api/sessions/activate", "relayId", 128},
      {"/api/sessions/activate", "signature", 128},
  };
  // Every length refusal is the field's key followed by this text, for example "id is too long\n".
  const std::string tooLong = " is too long\n";
  for (const auto& f : fields) {
    const std::string at = std::string(f.route) + " " + f.key;
    // The body holds only the one key, with limit + 1 characters. So the length check must run,
    // and name the key, before the checks for the fields that are missing.
    HttpResult over = post(f.route, "{\"" + std::string(f.key) + "\":\"" + std::string(f.limit + 1, '7') + "\"}");
    // The heartbeat route answers every refusal with 404. All other routes answer 400.
    EXPECT_EQ(over.status, std::string(f.route) == "/api/relays/heartbeat" ? 404 : 400) << at;
    EXPECT_EQ(over.body, f.key + tooLong) << at;
    // At exactly the limit, the body may still be refused for its missing fields. So the test
    // checks only that the length text is absent. For example, a 128-character id passes the
    // length check where 129 characters fail it.
    HttpResult fits = post(f.route, "{\"" + std::string(f.key) + "\":\"" + std::string(f.limit, '7') + "\"}");
    EXPECT_EQ(fits.body.find(tooLong), std::string::npos) << at;
  }
}

// C0 and C1 controls, DEL, and a terminal's escape sequence; U+0085 goes as raw UTF-8.
const std::string kControlCharacters[] = {"\r", "\n", "\x1b]0;owned\x07", "\xc2\x85", std::string(1, '\0'), "\x7f"};

// A line feed inside a receipt's client key or target would let two receipts
// share one signature, as their signed text joins the fields with line feeds.
TEST_F(ControlHardening, AReceiptWithAControlCharacterInItsClientKeyOrTargetIsRefused) {
  mustPost("/api/relays/register", json(registerRequest(relayKey, "r1")));
  const std::string keyText = "clientPubKey holds a control character\n";
  const std::string targetText = "target holds a control character\n";
  // n numbers the session ids, so each pair of receipts is distinct. The pre-increment in the
  // first id makes the target receipt reuse the same n.
  int n = 0;
  for (const std::string& cc : kControlCharacters) {
    auto r = receipt(relayKey, "r1", "cc-key-" + std::to_string(++n), kTimestamp);
    // The character is added before signing, so the signature is valid and only the content check
    // can refuse the receipt.
    r.clientPubKey += cc;
    HttpResult got = post("/api/accounting/receipts", json(accounting::Sign(relayKey.sk, r)));
    EXPECT_EQ(got.status, 400);
    EXPECT_EQ(got.body, keyText);
    r = receipt(relayKey, "r1", "cc-target-" + std::to_string(n), kTimestamp);
    // Offset 4 puts the character inside the target, not at either end, so it is caught anywhere
    // in the field and not only at the edges.
    r.target.insert(4, cc);
    got = post("/api/accounting/receipts", json(accounting::Sign(relayKey.sk, r)));
    EXPECT_EQ(got.status, 400);
    EXPECT_EQ(got.body, targetText);
  }
  // Two receipts, one signature: each half refused by the text it holds.
  auto one = receipt(relayKey, "r1", "shared", kTimestamp);
  one.clientPubKey = "client-key\nexample.com:443";
  one.target = "198.51.100.7:25";
  one = accounting::Sign(relayKey.sk, one);
  auto two = one;
  two.clientPubKey = "client-key";
  two.target = "example.com:443\n198.51.100.7:25";
  // Two receipts with different fields verify under one signature, because their signed text joins
  // to the same string. That is why only the content check can tell the second one apart.
  ASSERT_TRUE(accounting::Verify(two));
  EXPECT_EQ(post("/api/accounting/receipts", json(one)).body, keyText);
  EXPECT_EQ(post("/api/accounting/receipts", json(two)).body, targetText);

  // In a batch, each such receipt is refused on its own; the others are stored.
  auto clean = receipt(relayKey, "r1", "batch-clean", kTimestamp);
  auto badKey = receipt(relayKey, "r1", "batch-key", kTimestamp);
  badKey.clientPubKey.insert(0, "\x1b[2J");
  auto badTarget = receipt(relayKey, "r1", "batch-target", kTimestamp);
  // A C1 control written as raw two-byte UTF-8, caught at the end of the target.
  badTarget.target += "\xc2\x9f";
  // Look-alikes are no control characters: U+00A0 and U+2028.
  auto alike = receipt(relayKey, "r1", "batch-alike", kTimestamp);
  alike.clientPubKey += "\xc2\xa0\xe2\x80\xa8";
  const std::vector<accounting::SessionReceipt> batch = {clean, accounting::Sign(relayKey.sk, badKey),
                                                         accounting::Sign(relayKey.sk, badTarget),
                                                         accounting::Sign(relayKey.sk, alike)};
  // The batch as a whole answers 200. Each element's own status and message are in the array, in
  // the order they were sent.
  HttpResult answered = post("/api/accounting/receipts/batch", json(batch));
  ASSERT_EQ(answered.status, 200) << answered.body;
  EXPECT_EQ(answered.body,
            "[{\"status\":200,\"message\":\"accepted\"},"
            "{\"status\":400,\"message\":\"clientPubKey holds a control character\"},"
            "{\"status\":400,\"message\":\"target holds a control character\"},"
            "{\"status\":200,\"message\":\"accepted\"}]\n");
  // All four receipts share kTimestamp, so their order in the list is not relied on. Sorting the
  // ids makes the comparison independent of order.
  std::vector<std::string> stored;
  for (const auto& r : decoded<std::vector<accounting::SessionReceipt>>(get("/api/accounting/receipts"))) {
    stored.push_back(r.sessionId);
  }
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(stored, (std::vector<std::string>{"batch-alike", "batch-clean"}));
}

// Clients print a relay's texts: none may write into a user's terminal.
TEST_F(ControlHardening, ARelayWhoseTextsHoldControlCharactersIsNotRegistered) {
  using R = protocol::RegisterRelayRequest;
  // A pointer-to-member table, so that one loop can put each control character into each relay
  // text field in turn.
  const std::pair<const char*, std::string R::*> fields[] = {
      {"id", &R::id},
      {"name", &R::name},
      {"region", &R::region},
      {"publicUrl", &R::publicUrl},
      {"capacity", &R::capacity},
      {"wireGuardPublicKey", &R::wireGuardPublicKey},
      {"wireGuardEndpoint", &R::wireGuardEndpoint},
  };
  for (const auto& [key, member] : fields) {
    for (const std::string& cc : kControlCharacters) {
      // Each try starts from a clean request, so only one field is bad at a time. The character
      // goes in at offset 1, inside the field's text.
      R r = registerRequest(relayKey, "r1");
      (r.*member).insert(1, cc);
      HttpResult got = post("/api/relays/register", json(signWith(relayKey, r)));
      EXPECT_EQ(got.status, 400) << key;
      EXPECT_EQ(got.body, std::string(key) + " holds a control character\n") << key;
    }
  }
  // A name forging a line of `client relays`, in every form tried.
  for (const char* name : {"good\r\nr9 fake relay", "good\nr9", "\x1b[1A\x1b[2Kr9", "good\xc2\x85r9"}) {
    R r = registerRequest(relayKey, "r1");
    r.name = name;
    EXPECT_EQ(post("/api/relays/register", json(signWith(relayKey, r))).body, "name holds a control character\n");
  }
  // None of the tries was stored. The clean registration that follows shows that the id r1 is
  // still free for its key.
  EXPECT_EQ(get("/api/relays").body, "[]\n");
  mustPost("/api/relays/register", json(registerRequest(relayKey, "r1")));
}

// The session's client key is the client key of its tunnel receipts: Base64
// skips line breaks, so such a key would verify and its receipts never be paid.
TEST_F(ControlHardening, ASessionForAClientKeyWithALineBreakIsRefused) {
  mustPost("/api/relays/register", json(registerRequest(relayKey, "r1")));
  auto req = sessionRequest(clientKey, "r1");
  // Offset 20 puts the CR LF inside the key, where Base64 decoding would skip over it.
  req.clientPublicKey.insert(20, "\r\n");
  HttpResult got = post("/api/sessions", json(signWith(clientKey, req)));
  EXPECT_EQ(got.status, 400);
  EXPECT_EQ(got.body, "clientPublicKey holds a control character\n");
  // The same request without the line break is accepted, so the break was the only reason for the
  // refusal.
  mustPost("/api/sessions", json(sessionRequest(clientKey, "r1")));
}

TEST_F(ControlHardening, ErrorRepliesQuoteOnlyAnExcerptOfTheInput) {
  // 1 << 19 is 524288 digits, which is below the 1 MiB body limit. So the JSON reader is what
  // refuses each body, not the size check.
  const std::string huge(1 << 19, '9');
  const std::string bodies[] = {
      R"({"bytesIn":)" + huge + ".5}",  // a number no field holds
      R"({"id":")" + huge,              // a string that never ends
      R"({"id":1)" + huge + "x",        // a broken literal
  };
  for (const auto& body : bodies) {
    HttpResult r = post("/api/accounting/receipts", body);
    EXPECT_EQ(r.status, 400);
    // A reply under 300 bytes for a half-megabyte input means the error quotes at most a short
    // piece of it.
    EXPECT_LT(r.body.size(), 300u) << r.body.substr(0, 300);
  }
  // A query value no stored text can hold.
  for (const char* query : {"?relayId=r%00", "?status=%00", "?relayId=r%FF", "?status=%C3"}) {
    HttpResult r = get(std::string("/api/sessions") + query);
    EXPECT_EQ(r.status, 400) << query;
  }
}

TEST_F(ControlHardening, FramingThatCouldSmuggleARequestIsAnswered400AndClosed) {
  // A complete second request is appended to each one. If the server framed the first request
  // wrongly, this text would be answered as a request of its own.
  const std::string smuggled = "GET /api/relays HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string requests[] = {
      // The body behind a coding that is not chunked would run as a second request.
      "POST /api/sessions HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled,
      "POST /api/sessions HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" + smuggled,
      "POST /api/sessions HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n" +
          smuggled,
      "GET /api/health HTTP/1.1\r\n\r\n" + smuggled,
      "GET /api/health HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n" + smuggled,
      "POST /api/rewards/epochs HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer a\r\nAuthorization: Bearer b\r\n"
      "Content-Length: 2\r\n\r\n{}" +
          smuggled,
  };
  // Each case uses a fresh connection. A 400 with Connection: close, and the server closing the
  // socket, means the appended text was never parsed. The cases cover an HTTP/1.1 request with no
  // Host, a repeated Host, and a repeated Authorization.
  for (const auto& text : requests) {
    Conn c(server.port());
    c.send(text);
    HttpResult r = c.read();
    EXPECT_EQ(r.status, 400) << text;
    EXPECT_EQ(r.header("connection"), "close") << text;
    EXPECT_TRUE(c.closedByServer()) << text;
  }
  // HTTP/1.0 needs no Host; a chunked body is read as before.
  Conn old(server.port());
  // An HTTP/1.0 request with no Host is still answered normally.
  old.send("GET /api/health HTTP/1.0\r\n\r\n");
  EXPECT_EQ(old.read().status, 200);
  // The coding list "gzip, chunked" ends in chunked, so this body is framed. Its empty last chunk
  // reaches the JSON reader.
  Conn chunked(server.port());
  chunked.send(
      "POST /api/relays/heartbeat HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
      "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.read().status, 400);  // an empty body: the JSON reader's refusal
}

TEST_F(ControlHardening, AHalfClosedConnectionGetsItsAnswer) {
  mustPost("/api/relays/register", json(registerRequest(relayKey, "r1")));
  const std::pair<std::string, std::string> requests[] = {
      {"GET", "/api/sessions"},
      {"GET", "/api/relays"},
      {"POST", "/api/relays/heartbeat"},
      {"POST", "/api/sessions"},
  };
  for (const auto& [method, target] : requests) {
    std::string body;
    // The two POST routes get valid bodies and the GETs send none. The session request names no
    // relay, and r1, registered above, is eligible for it.
    if (target == "/api/relays/heartbeat") body = json(heartbeatRequest(relayKey, "r1", 1, 2, 3));
    if (target == "/api/sessions" && method == "POST") body = json(sessionRequest(clientKey));
    Conn c(server.port());
    c.send(requestText(method, target, body));
    // Half-closing the sending side after the request must not stop the server from writing its
    // answer back.
    c.shutdownSend();
    HttpResult r = c.read();
    EXPECT_EQ(r.status, 200) << method << " " << target << ": " << r.body;
  }
}

// Resident memory of a process, in KiB (0 when it cannot be read).
long residentKiB(pid_t pid) {
  // Uses the Linux /proc/<pid>/status file. If it cannot be opened, the loop reads nothing and 0
  // is returned.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The line has the form "VmRSS: <n> kB". std::stol skips the leading spaces and stops at "
    // kB", which leaves n in KiB.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

TEST(ControlBodyBudget, AFloodOfUnfinishedBodiesStaysWithinTheBudget) {
  // A 4 MiB body budget: 4 << 20 = 4194304 bytes.
  ControlServer server({"--max-body-memory", std::to_string(4 << 20)});
  ASSERT_EQ(call(server.port(), "GET", "/api/health").status, 200);
  // Taken after the first request is served, so the baseline already includes the server's normal
  // working memory.
  const long before = residentKiB(server.pid());
  ASSERT_GT(before, 0);

  // Each declares 1 MiB and sends all but its last byte, as far as the kernel takes it.
  constexpr int kFlood = 48;
  // One byte short of the declared 1048576, so no flood request ever completes and each body stays
  // held open.
  const std::string body(1024 * 1024 - 1, ' ');
  std::vector<std::unique_ptr<Conn>> flood;
  for (int i = 0; i < kFlood; ++i) {
    flood.push_back(std::make_unique<Conn>(server.port()));
    flood.back()->send("POST /api/relays/register HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n");
    // Sends only what the socket takes now, so a full kernel buffer does not block the loop.
    flood.back()->sendSome(body);
  }
  // A well-behaved client is served meanwhile.
  EXPECT_EQ(call(server.port(), "GET", "/api/relays").status, 200);
  long peak = 0;
  // Twenty rounds, each topping every connection up with at most 64 KiB and then sampling the peak
  // RSS 50 ms apart, about one second in all.
  for (int i = 0; i < 20; ++i) {
    for (auto& c : flood) c->sendSome(body.substr(0, 64 << 10));
    peak = std::max(peak, residentKiB(server.pid()));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Without the budget the flood's bodies alone would take 48 MiB.
  EXPECT_LT(peak - before, 32 << 10) << "KiB, before " << before;

  // The flood connections are dropped, and a plain request afterwards checks that the server is
  // still answering.
  flood.clear();
  EXPECT_EQ(call(server.port(), "GET", "/api/relays").status, 200);
  long after = residentKiB(server.pid());
  // Waits up to 100 × 100 ms, which is ten seconds, for RSS to fall back within 16 << 10 = 16384
  // KiB of the baseline.
  for (int i = 0; i < 100 && after - before >= 16 << 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    after = residentKiB(server.pid());
  }
  EXPECT_LT(after - before, 16 << 10) << "KiB, before " << before;
}

}  // namespace
}  // namespace vorl::control::testing
