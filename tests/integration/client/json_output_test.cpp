// The --json views of the client, crypto and doctor commands, read back with
// an independent JSON parser: every one must parse and carry its keys.

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "config/config.h"
#include "identity/identity.h"
#include "integration/client/scratch.h"
#include "support/signing.h"

namespace vorl::client::testing {
namespace {

using control::testing::call;
using control::testing::ControlServer;
using control::testing::TestKey;
using Lines = std::vector<std::string>;
using nlohmann::json;

// A WireGuard public key string sent in the relay registration; the relays view must echo it back
// under wireGuardPublicKey.
const std::string kWgKey = "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=";

// The one JSON value a command printed; a parse failure fails the test.
json parsed(const Outcome& o, const std::string& what) {
  // These are EXPECT checks, not ASSERT, so a bad exit or missing newline is reported together
  // with the parse result below.
  EXPECT_EQ(o.exit, 0) << what << ": " << o.err;
  // Each --json view must end its single JSON value with a newline.
  EXPECT_TRUE(o.out.ends_with("\n")) << what;
  try {
    return json::parse(o.out);
  } catch (const std::exception& e) {
    ADD_FAILURE() << what << " printed no JSON: " << e.what() << "\n" << o.out;
    // A null value goes back on failure, so the caller's is_array or is_object assertion stops the
    // test with the context of the view.
    return json();
  }
}

void expectKeys(const json& object, const Lines& keys, const std::string& what) {
  // An ASSERT in a void helper returns only from the helper, so a non-object skips the key checks
  // without ending the test.
  ASSERT_TRUE(object.is_object()) << what << ": " << object.dump();
  for (const auto& k : keys) EXPECT_TRUE(object.contains(k)) << what << " lacks " << k << ": " << object.dump();
}

TEST(JsonOutput, EveryViewParsesWithItsKeys) {
  Scratch s;
  ControlServer server;
  const int port = server.port();
  const std::string control = "http://127.0.0.1:" + std::to_string(port);

  // A relay with a stake and an epoch, registered under the node file's key.
  config::NodeConfig node;
  node.id = "r1";
  node.controlUrl = control;
  node.identityPath = s.path("relay.key");
  ASSERT_TRUE(config::SaveNode(s.path("node.json"), node));
  auto keys = identity::LoadOrCreate(node.identityPath);
  ASSERT_TRUE(keys);
  // The stake below is declared with --config node.json, so the relay is registered with the key
  // that identityPath in that file points to.
  TestKey relay{keys->publicKey, keys->privateKey, identity::PublicKeyString(keys->publicKey)};
  auto reg = control::testing::registerRequest(relay, "r1", "eu", true);
  reg.wireGuardPublicKey = kWgKey;
  reg.wireGuardEndpoint = "127.0.0.1:51820";
  reg.timestamp = nowUnix();
  // Signing comes after the endpoint, key and timestamp are filled in, so the signature is made
  // over the finished request.
  control::testing::signWith(relay, reg);
  ASSERT_EQ(call(port, "POST", "/api/relays/register", protocol::encode(reg)).status, 200);
  ASSERT_EQ(s.run({"crypto", "declare-stake", "--config", s.path("node.json"), "--wallet", control::testing::kWallet,
                   "--amount-raw", "5"})
                .exit,
            0);
  // The one reward epoch, e1, that the rewards view must list later.
  ASSERT_EQ(s.run({"crypto", "create-reward-epoch", "--control", control, "--epoch-id", "e1", "--start-unix", "1",
                   "--end-unix", "2", "--reward-per-gib-raw", "7"})
                .exit,
            0);

  json relays = parsed(s.run({"client", "relays", "--control", control, "--json"}), "relays");
  ASSERT_TRUE(relays.is_array());
  ASSERT_EQ(relays.size(), 1u);
  expectKeys(relays[0], {"id", "region", "status", "wireGuardEndpoint", "wireGuardPublicKey", "name"}, "relay");
  EXPECT_EQ(relays[0]["id"], "r1");
  EXPECT_EQ(relays[0]["wireGuardEndpoint"], "127.0.0.1:51820");

  json stakes = parsed(s.run({"crypto", "stakes", "--control", control, "--json"}), "stakes");
  ASSERT_TRUE(stakes.is_array());
  ASSERT_EQ(stakes.size(), 1u);
  expectKeys(stakes[0], {"relayId", "solanaWallet", "tokenMint", "amountRaw", "status"}, "stake");
  // The raw amount is compared as the string "5", not as a number.
  EXPECT_EQ(stakes[0]["amountRaw"], "5");

  json rewards = parsed(s.run({"crypto", "rewards", "--control", control, "--json"}), "rewards");
  ASSERT_TRUE(rewards.is_array());
  ASSERT_EQ(rewards.size(), 1u);
  expectKeys(rewards[0], {"epochId", "totalRewardRaw", "allocations"}, "epoch");
  EXPECT_EQ(rewards[0]["epochId"], "e1");

  // Empty lists are arrays too, not the text lines.
  ControlServer empty;
  const std::string none = "http://127.0.0.1:" + std::to_string(empty.port());
  for (const Lines& args :
       {Lines{"client", "relays", "--control", none, "--json"}, Lines{"crypto", "stakes", "--control", none, "--json"},
        Lines{"crypto", "rewards", "--control", none, "--json"}}) {
    // args[1] is the subcommand name ("relays", "stakes" or "rewards"), which labels the failure.
    EXPECT_EQ(parsed(s.run(args), args[1]), json::array()) << args[1];
  }

  // Status: the tunnel is down, then up with a recorded session and counters.
  s.tool("wg",
         "case \"$2\" in\n"
         "interfaces) if [ -e '" +
             s.path("up") +
             "' ]; then echo vorl0; else echo; fi ;;\n"
             "*) printf 'PRIV\\tPUB\\t40511\\toff\\nA=\\t(none)\\t1.2.3.4:5\\t0.0.0.0/0\\t1\\t100\\t200\\toff\\n"
             "B=\\t(none)\\t(none)\\t10.0.0.0/8\\t0\\t20\\t3\\toff\\n' ;;\n"
             "esac");
  config::ClientConfig cfg = config::DefaultClientConfig();
  cfg.activeSessionId = "0123456789abcdef0123456789abcdef";
  cfg.activeSessionRelayId = "r1";
  cfg.activeSessionAddress = "10.66.0.2/32";
  cfg.activeSessionSince = "2026-01-02T03:04:05Z";
  // Saved at the default path in the scratch home, so status and doctor find it without a config
  // flag.
  ASSERT_TRUE(config::SaveClient(s.home() + "/.vorl/client.json", cfg));
  const Lines statusKeys{"connected", "sessionId", "relayId", "clientAddress", "since", "bytesIn", "bytesOut"};

  // The up file does not exist yet, so the fake wg lists no interface: status reports disconnected
  // with zero counters even though a session is recorded.
  json down = parsed(s.run({"client", "status", "--json"}), "status down");
  expectKeys(down, statusKeys, "status down");
  EXPECT_EQ(down["connected"], false);
  EXPECT_EQ(down["bytesIn"], 0);

  // Creating this file makes the fake wg list vorl0 as an interface.
  std::ofstream(s.path("up")).put('x');
  // The top-level status command must give the same JSON keys as client status.
  json up = parsed(s.run({"status", "--json"}), "status up");
  expectKeys(up, statusKeys, "status up");
  EXPECT_EQ(up["connected"], true);
  EXPECT_EQ(up["sessionId"], cfg.activeSessionId);
  EXPECT_EQ(up["relayId"], "r1");
  EXPECT_EQ(up["clientAddress"], "10.66.0.2/32");
  EXPECT_EQ(up["since"], "2026-01-02T03:04:05Z");
  EXPECT_EQ(up["bytesIn"], 120);  // received from the peers, summed
  // Dump peer lines carry received then sent bytes in their sixth and seventh fields: A has 100
  // and 200, B has 20 and 3, so bytesOut is 200 + 3 = 203.
  EXPECT_EQ(up["bytesOut"], 203);
  // The log is never cleared, so it holds the down run's single interface query followed by the up
  // run's query and dump.
  EXPECT_EQ(s.calls(), (Lines{"wg show interfaces", "wg show interfaces", "wg show vorl0 dump"}));

  // Doctor: every check, the control plane's last, the resolved URL in it.
  json checks = parsed(s.run({"doctor", "--json", "--control", control}), "doctor");
  ASSERT_TRUE(checks.is_array());
  ASSERT_EQ(checks.size(), 6u) << checks.dump();
  for (const auto& c : checks) expectKeys(c, {"check", "ok", "detail"}, "doctor check");
  EXPECT_EQ(checks[0]["check"], "vorl binary");
  EXPECT_EQ(checks[5]["check"], "control plane");
  EXPECT_EQ(checks[5]["ok"], true);
  // The detail is the --control value exactly as passed, with no trailing slash.
  EXPECT_EQ(checks[5]["detail"], control);
  EXPECT_EQ(checks[3]["check"], "client config");
  // The client config check passes because of the file saved above.
  EXPECT_EQ(checks[3]["ok"], true);
}

}  // namespace
}  // namespace vorl::client::testing
