// What the relay sends the control plane: the registration and heartbeats,
// signed over their fields, and how a refusal reads.

#include <gtest/gtest.h>

#include <string>

#include "protocol/codec.h"
#include "protocol/messages.h"
#include "protocol/records.h"
#include "relay/control.h"
#include "support/loopback_server.h"
#include "support/test_key.h"

namespace vorl::relay {
namespace {

using testing::LoopbackServer;
using testing::ReceivedRequest;
using testing::Reply;

// The message is the status line, a colon, and the body cut to 1024 bytes and then trimmed. Here 2
// spaces plus 1022 x fill those 1024 bytes, so "yyyy" is cut and the spaces are trimmed away. A
// 200 answer succeeds whatever its body.
TEST(ControlRequests, RefusalIsTheStatusLineAndTheFirst1024BytesTrimmed) {
  const std::string body = "  " + std::string(1022, 'x') + "yyyy";
  LoopbackServer server([&](const ReceivedRequest&) { return Reply{testing::answer("404 Not Found", body)}; });
  auto st = postBody(Context::background(), server.url("/api/x"), "{}");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "404 Not Found: " + std::string(1022, 'x'));

  LoopbackServer ok([&](const ReceivedRequest&) { return Reply{testing::answer("200 OK", "anything")}; });
  EXPECT_TRUE(postBody(Context::background(), ok.url("/"), "{}"));
}

TEST(ControlRequests, RegistrationCarriesTheConfigAndItsSignature) {
  LoopbackServer server([](const ReceivedRequest&) { return Reply{testing::answer("200 OK", "{}")}; });
  // `withDefaults({})` supplies the id, name, publicUrl and capacity that are checked below.
  Config c = withDefaults({});
  c.controlUrl = server.url("");
  c.wireGuardPublicKey = "wgpub";
  c.wireGuardEndpoint = "1.2.3.4:51820";
  const std::string pub = identity::PublicKeyString(publicHalf(testKey()));
  ASSERT_TRUE(registerRelay(c, pub, testKey()));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const ReceivedRequest& r = requests[0];
  EXPECT_EQ(r.target, "/api/relays/register");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  protocol::RegisterRelayRequest req;
  ASSERT_TRUE(protocol::decode(r.body, req));
  EXPECT_EQ(req.id, "relay-local-1");
  EXPECT_EQ(req.name, "Local Relay");
  EXPECT_EQ(req.publicUrl, "localhost:9000");
  EXPECT_EQ(req.capacity, "dev");
  EXPECT_EQ(req.publicKey, pub);
  EXPECT_EQ(req.wireGuardPublicKey, "wgpub");
  EXPECT_EQ(req.wireGuardEndpoint, "1.2.3.4:51820");
  // The signature is checked over `RegisterMessage` rebuilt from the decoded body, so it must
  // cover the fields exactly as they were sent.
  EXPECT_TRUE(identity::Verify(pub, protocol::RegisterMessage(req), req.signature));
}

// The control plane forgets the relay: each refused heartbeat registers it
// again and is sent once more.
TEST(ControlRequests, HeartbeatsCarryTheCumulativeCountersAndRegisterAgainWhenForgotten) {
  // Every register succeeds and every heartbeat is refused with "relay not registered", so each
  // tick runs heartbeat, register, heartbeat.
  LoopbackServer server([](const ReceivedRequest& r) {
    if (r.target == "/api/relays/register") return Reply{testing::answer("200 OK", "{}")};
    return Reply{testing::answer("404 Not Found", "relay not registered")};
  });
  metrics::Counters counters;
  counters.BytesIn = 10;
  counters.BytesOut = 20;
  counters.Sessions = 3;
  Config c = withDefaults({});
  c.id = "relay-9";
  c.controlUrl = server.url("");
  const std::string pub = identity::PublicKeyString(publicHalf(testKey()));
  Registration registration(c, pub, testKey());
  Context ctx = Context::withCancel(Context::background());
  // A 50 ms period while waiting for 6 requests covers two full ticks. Cancelling `ctx` ends
  // `heartbeatLoop`, so `join` returns.
  std::thread loop([&] { heartbeatLoop(ctx, registration, counters, std::chrono::milliseconds(50)); });
  ASSERT_TRUE(server.waitForRequests(6, std::chrono::seconds(20)));
  ctx.cancel();
  loop.join();
  const auto requests = server.requests();
  // heartbeat, register, heartbeat again; then the next tick.
  ASSERT_GE(requests.size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(requests[i].target, i % 3 == 1 ? "/api/relays/register" : "/api/relays/heartbeat") << i;
  }
  // Every heartbeat, first or repeated, carries the same cumulative counters and a valid signature
  // over `HeartbeatMessage`.
  for (const auto& r : requests) {
    if (r.target != "/api/relays/heartbeat") continue;
    protocol::HeartbeatRequest hb;
    ASSERT_TRUE(protocol::decode(r.body, hb));
    EXPECT_EQ(hb.id, "relay-9");
    EXPECT_EQ(hb.bytesIn, 10u);
    EXPECT_EQ(hb.bytesOut, 20u);
    EXPECT_EQ(hb.sessions, 3u);
    EXPECT_TRUE(identity::Verify(pub, protocol::HeartbeatMessage(hb), hb.signature));
  }
}

}  // namespace
}  // namespace vorl::relay
