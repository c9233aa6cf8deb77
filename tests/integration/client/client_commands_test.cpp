// `vorl client ...` and its shortcuts against a real control plane on
// loopback, with `wg` and `wg-quick` replaced by recording programs.

#include <algorithm>
#include <string>
#include <vector>

#include "config/config.h"
#include "integration/client/scratch.h"
#include "support/loopback_server.h"
#include "support/signing.h"

namespace vorl::client::testing {
namespace {

using control::testing::call;
using control::testing::ControlServer;
using control::testing::TestKey;
using Lines = std::vector<std::string>;

const std::string kClientPrivate = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
const std::string kClientPublic = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
const std::string kRelayWgKey = "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=";

// `wg` and `wg-quick` as a user's machine has them: keys, a `wg show` text,
// and wg-quick's progress lines on standard error. A file named after the
// tool's first argument in the scratch folder ("fail-up") makes that run fail.
void installWireGuardTools(const Scratch& s) {
  s.tool("wg",
         "case \"$1\" in\n"
         "genkey) echo '" +
             kClientPrivate +
             "' ;;\n"
             "pubkey) read key; echo '" +
             kClientPublic +
             "' ;;\n"
             "show) if [ -e '" +
             s.path("fail-show") +
             "' ]; then\n"
             "    echo \"Unable to access interface: No such device\" >&2; exit 1; fi\n"
             "  printf 'interface: %s\\n  public key: " +
             kClientPublic +
             "\\n  private key: (hidden)\\n"
             "  listening port: 40511\\n\\npeer: " +
             kRelayWgKey +
             "\\n  endpoint: 127.0.0.1:51820\\n"
             "  allowed ips: 0.0.0.0/0, ::/0\\n  latest handshake: 3 seconds ago\\n"
             "  transfer: 1.21 KiB received, 2.30 KiB sent\\n' \"$2\" ;;\n"
             "esac");
  s.tool("wg-quick",
         "name=${2##*/}; name=${name%.conf}\n"
         "if [ -e '" +
             s.path("fail-") +
             "'\"$1\" ]; then echo \"wg-quick: \\`$name' is not a WireGuard interface\" >&2; exit 1; fi\n"
             "echo \"[#] ip link $([ \"$1\" = up ] && echo add || echo delete) $name type wireguard\" >&2");
}

void failTool(const Scratch& s, const std::string& what) { std::ofstream(s.path("fail-" + what)).put('x'); }

std::string url(int port) { return "http://127.0.0.1:" + std::to_string(port); }

// A relay registered straight over the API.
void registerRelay(int port, const TestKey& key, const std::string& id, bool wireGuard = true) {
  auto req = control::testing::registerRequest(key, id, "eu", wireGuard);
  if (wireGuard) {
    req.wireGuardPublicKey = kRelayWgKey;
    req.wireGuardEndpoint = "127.0.0.1:51820";
  }
  req.timestamp = nowUnix();
  control::testing::signWith(key, req);
  ASSERT_EQ(call(port, "POST", "/api/relays/register", protocol::encode(req)).status, 200);
}

// A client.json as `client init` writes it, with this control plane and
// tunnel name, and its state folder in the scratch.
std::string clientConfig(const Scratch& s, const std::string& control, const std::string& tunnel = "wg7") {
  config::ClientConfig cfg = config::DefaultClientConfig();
  cfg.controlUrl = control;
  cfg.wireGuardPrivateKey = kClientPrivate;
  cfg.wireGuardPublicKey = kClientPublic;
  cfg.tunnelName = tunnel;
  cfg.stateDir = s.path("wireguard");
  std::string path = s.path("client.json");
  EXPECT_TRUE(config::SaveClient(path, cfg));
  return path;
}

config::ClientConfig loadClient(const std::string& path) {
  auto cfg = config::LoadClient(path);
  EXPECT_TRUE(cfg) << path;
  return cfg ? *cfg : config::ClientConfig{};
}

std::string sessionsOf(int port, const std::string& status) {
  return call(port, "GET", "/api/sessions?relayId=r1&status=" + status).body;
}

std::string tunnelFile(const std::string& address) {
  return "[Interface]\nPrivateKey = " + kClientPrivate + "\nAddress = " + address +
         "\nDNS = 1.1.1.1, 2606:4700:4700::1111\n\n[Peer]\nPublicKey = " + kRelayWgKey +
         "\nAllowedIPs = 0.0.0.0/0, ::/0\nEndpoint = 127.0.0.1:51820\n";
}

TEST(ClientInit, WritesAFreshFileEveryTime) {
  Scratch s;
  installWireGuardTools(s);
  const std::string path = s.home() + "/.vorl/client.json";
  Outcome o = s.run({"client", "init", "--control", "http://control.example:8080"});
  EXPECT_EQ(o.out,
            "Client config written to " + path + "\nList relays with:\n  vorl client relays --config " + path + "\n");
  EXPECT_EQ(o.exit, 0);
  config::ClientConfig cfg = loadClient(path);
  EXPECT_EQ(cfg.controlUrl, "http://control.example:8080");
  EXPECT_EQ(cfg.wireGuardPrivateKey, kClientPrivate);
  EXPECT_EQ(cfg.wireGuardPublicKey, kClientPublic);
  EXPECT_EQ(cfg.tunnelName, "vorl0");
  EXPECT_EQ(cfg.address, "10.66.0.2/32");
  EXPECT_EQ(s.calls(), (Lines{"wg genkey", "wg pubkey"}));

  // Run again without wg: the whole file is replaced, keys and session included.
  cfg.activeSessionId = "0123456789abcdef0123456789abcdef";
  ASSERT_TRUE(config::SaveClient(path, cfg));
  s.removeTool("wg");
  o = s.run({"client", "init"});
  EXPECT_TRUE(
      o.out.starts_with("WireGuard key generation skipped: exec: \"wg\": executable file not found in $PATH\n"
                        "Client config written to "))
      << o.out;
  EXPECT_EQ(o.exit, 0);
  config::ClientConfig again = loadClient(path);
  EXPECT_EQ(again, config::detail::defaultClientConfig(s.home()));
  EXPECT_EQ(again.controlUrl, "http://localhost:8080");
}

TEST(ClientRelays, ListsTheRelaysOfTheResolvedControlPlane) {
  Scratch s;
  ControlServer server;
  const int port = server.port();
  const std::string config = clientConfig(s, url(port) + "/");

  const std::string none = "No relays registered.\n";
  EXPECT_EQ(s.run({"client", "relays", "--config", config}).out, none);

  TestKey a = TestKey::make(), b = TestKey::make();
  registerRelay(port, a, "r1");
  registerRelay(port, b, "r0", false);
  const std::string listed = "r0\teu\tonline\twg=\trelay r0\nr1\teu\tonline\twg=127.0.0.1:51820\trelay r1\n";
  for (const Lines& args :
       {Lines{"client", "relays", "--config", config}, Lines{"client", "list-relays", "--config", config},
        Lines{"list-relays", "-config", config}}) {
    Outcome o = s.run(args);
    EXPECT_EQ(o.out, listed) << args[0];
    EXPECT_EQ(o.exit, 0);
  }

  // The flag wins over the file; a dead address is named in the hint.
  Outcome o = s.run({"client", "relays", "--config", config, "--control", "http://127.0.0.1:1/"});
  EXPECT_EQ(o.exit, 1);
  EXPECT_TRUE(
      o.err.starts_with("hint: no control plane answered at http://127.0.0.1:1; start one with `vorl "
                        "control run` or pass --control\nGet \"http://127.0.0.1:1/api/relays\": "))
      << o.err;

  vorl::testing::LoopbackServer broken([](const vorl::testing::ReceivedRequest&) {
    return vorl::testing::Reply{vorl::testing::answer("503 Service Unavailable", "down for maintenance")};
  });
  o = s.run({"client", "relays", "--control", broken.url("")});
  EXPECT_EQ(o.err, "control plane returned 503 Service Unavailable\n");
  EXPECT_EQ(o.exit, 1);
}

TEST(ClientConnect, SessionModeDryRunAllocatesWritesAndRecords) {
  Scratch s;
  installWireGuardTools(s);
  ControlServer server;
  const int port = server.port();
  registerRelay(port, TestKey::make(), "r1");
  // Another client holds the first address, so this one gets 10.66.0.3.
  ASSERT_EQ(
      call(port, "POST", "/api/sessions", protocol::encode(control::testing::sessionRequest(TestKey::make()))).status,
      200);
  const std::string config = clientConfig(s, url(port));

  // An empty flag falls back to the file's tunnel name.
  Outcome o = s.run({"client", "connect", "--config", config, "--tunnel=", "--dry-run"});
  const std::string conf = s.path("wireguard") + "/wg7.conf";
  ASSERT_EQ(o.exit, 0) << o.err;
  const std::string id = loadClient(config).activeSessionId;
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(o.out, "Allocated session " + id + " on relay r1 with address 10.66.0.3/32\nWireGuard config written to " +
                       conf + "\n");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(slurp(conf), tunnelFile("10.66.0.3/32"));
  EXPECT_TRUE(s.calls().empty());
  EXPECT_NE(sessionsOf(port, "allocated").find(id), std::string::npos);

  // Flags win over the file; --address over the allocation.
  o = s.run({"connect", "--config", config, "--tunnel", "wg9", "--state-dir", s.path("other"), "--address",
             "10.9.0.1/24", "--allowed-ips", "10.0.0.0/8", "--dns", "9.9.9.9", "--dry-run"});
  ASSERT_EQ(o.exit, 0) << o.err;
  EXPECT_EQ(slurp(s.path("other") + "/wg9.conf"), "[Interface]\nPrivateKey = " + kClientPrivate +
                                                      "\nAddress = 10.9.0.1/24\nDNS = 9.9.9.9\n\n[Peer]\n"
                                                      "PublicKey = " +
                                                      kRelayWgKey +
                                                      "\nAllowedIPs = 10.0.0.0/8\nEndpoint = 127.0.0.1:51820\n");
  // A dry run never closes the older session.
  EXPECT_EQ(sessionsOf(port, "closed"), "[]\n");
}

TEST(ClientConnect, SessionModeFailuresSayWhatToDo) {
  Scratch s;
  installWireGuardTools(s);
  vorl::testing::LoopbackServer silent([](const vorl::testing::ReceivedRequest&) {
    return vorl::testing::Reply{vorl::testing::answer("500 Internal Server Error", "")};
  });
  const std::string missing = s.path("none.json");
  Outcome o = s.run({"client", "connect", "--config", missing, "--control", silent.url("")});
  EXPECT_EQ(o.err,
            "load client config: open " + missing + ": no such file or directory; run `vorl client init` first\n");
  EXPECT_EQ(o.exit, 1);
  EXPECT_TRUE(silent.requests().empty());

  ControlServer server;
  const int port = server.port();
  std::string config = clientConfig(s, url(port));
  config::ClientConfig noKey = loadClient(config);
  noKey.wireGuardPublicKey.clear();
  ASSERT_TRUE(config::SaveClient(s.path("nokey.json"), noKey));
  o = s.run({"client", "connect", "--config", s.path("nokey.json")});
  EXPECT_EQ(o.err,
            "client config missing wireGuardPublicKey; run `vorl client init` with WireGuard installed or update "
            "config manually\n");

  o = s.run({"client", "connect", "--config", config});
  EXPECT_EQ(o.err,
            "hint: no relay is online to take a session; list them with `vorl client relays` and try again later\n"
            "400 Bad Request: no eligible relay available\n");
  EXPECT_EQ(o.exit, 1);

  registerRelay(port, TestKey::make(), "r1");
  s.removeTool("wg-quick");
  o = s.run({"client", "connect", "--config", config});
  EXPECT_EQ(o.exit, 1);
  EXPECT_NE(o.err.find("hint: wg-quick is not installed; run `vorl setup linux --yes`"), std::string::npos) << o.err;
  EXPECT_TRUE(o.err.ends_with("wg-quick up " + s.path("wireguard") +
                              "/wg7.conf: exec: \"wg-quick\": executable file not found in $PATH: \n"))
      << o.err;
  // Not recorded as active: the session stays allocated on the control plane.
  EXPECT_EQ(loadClient(config).activeSessionId, "");
}

TEST(ClientConnect, ReconnectClosesTheOlderSessionAndDisconnectClosesTheLast) {
  Scratch s;
  installWireGuardTools(s);
  ControlServer server;
  const int port = server.port();
  registerRelay(port, TestKey::make(), "r1");
  const std::string config = clientConfig(s, url(port));
  const std::string conf = s.path("wireguard") + "/wg7.conf";

  Outcome o = s.run({"client", "connect", "--config", config});
  ASSERT_EQ(o.exit, 0) << o.err;
  const std::string first = loadClient(config).activeSessionId;
  EXPECT_EQ(o.out, "Allocated session " + first +
                       " on relay r1 with address 10.66.0.2/32\nConnected wg7 through "
                       "relay r1 using " +
                       conf + "\n");
  EXPECT_EQ(s.calls(), (Lines{"wg-quick up " + conf}));
  EXPECT_EQ(slurp(conf), tunnelFile("10.66.0.2/32"));
  s.clearCalls();

  o = s.run({"connect", "--config", config});
  ASSERT_EQ(o.exit, 0) << o.err;
  const std::string second = loadClient(config).activeSessionId;
  EXPECT_NE(second, first);
  EXPECT_EQ(s.calls(), (Lines{"wg-quick down " + conf, "wg-quick up " + conf}));
  // The older session is closed and its address free again.
  EXPECT_NE(sessionsOf(port, "closed").find(first), std::string::npos);
  EXPECT_NE(o.out.find("with address 10.66.0.3/32"), std::string::npos) << o.out;
  s.clearCalls();

  o = s.run({"status", "--config", config});
  EXPECT_EQ(o.out, "interface: wg7\n  public key: " + kClientPublic +
                       "\n  private key: (hidden)\n  listening port: "
                       "40511\n\npeer: " +
                       kRelayWgKey +
                       "\n  endpoint: 127.0.0.1:51820\n  allowed ips: 0.0.0.0/0, "
                       "::/0\n  latest handshake: 3 seconds ago\n  transfer: 1.21 KiB received, 2.30 KiB sent\n");
  EXPECT_EQ(o.exit, 0);
  EXPECT_EQ(s.calls(), (Lines{"wg show wg7"}));
  s.clearCalls();

  o = s.run({"client", "disconnect", "--config", config});
  EXPECT_EQ(o.out, "Disconnected wg7\n");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.exit, 0);
  EXPECT_EQ(s.calls(), (Lines{"wg-quick down " + conf}));
  EXPECT_EQ(loadClient(config).activeSessionId, "");
  EXPECT_NE(sessionsOf(port, "closed").find(second), std::string::npos);
  s.clearCalls();

  // Nothing recorded: the tunnel still goes down, no request is sent.
  failTool(s, "down");
  config::ClientConfig c = loadClient(config);
  c.controlUrl = "http://127.0.0.1:1";
  ASSERT_TRUE(config::SaveClient(config, c));
  o = s.run({"disconnect", "--config", config, "--tunnel", "wg8"});
  EXPECT_EQ(o.out, "Disconnected wg8\n");
  EXPECT_EQ(o.err, "wireguard down failed: wg-quick down " + s.path("wireguard") +
                       "/wg8.conf: exit status 1: wg-quick: `wg8' is not a WireGuard interface\n");
  EXPECT_EQ(o.exit, 0);
}

TEST(ClientDisconnect, ARefusedCloseKeepsTheSessionForTheNextTry) {
  Scratch s;
  installWireGuardTools(s);
  ControlServer server;
  const std::string config = clientConfig(s, url(server.port()));
  config::ClientConfig c = loadClient(config);
  c.activeSessionId = "0123456789abcdef0123456789abcdef";
  ASSERT_TRUE(config::SaveClient(config, c));
  for (int i = 0; i < 2; ++i) {
    Outcome o = s.run({"client", "disconnect", "--config", config});
    EXPECT_EQ(o.out, "Disconnected wg7\n");
    EXPECT_EQ(o.err, "close session failed: 400 Bad Request: session not found\n");
    EXPECT_EQ(o.exit, 0);
    EXPECT_EQ(loadClient(config).activeSessionId, c.activeSessionId);
  }
}

TEST(ClientConnect, DirectModeUsesTheNamedRelayWithoutASession) {
  Scratch s;
  installWireGuardTools(s);
  ControlServer server;
  const int port = server.port();
  registerRelay(port, TestKey::make(), "r1");
  registerRelay(port, TestKey::make(), "r0", false);
  const std::string config = clientConfig(s, url(port));
  config::ClientConfig noKey = loadClient(config);
  noKey.wireGuardPrivateKey.clear();
  ASSERT_TRUE(config::SaveClient(s.path("nokey.json"), noKey));

  struct Case {
    Lines args;
    std::string err;
  } cases[] = {
      {{"--config", s.path("nokey.json"), "--relay-id", "r1"}, "-private-key is required\n"},
      {{"--config", config, "--relay-id", "r9"}, "relay r9 not found\n"},
      {{"--config", config, "--relay-id", "r0"}, "relay r0 does not advertise WireGuard metadata\n"},
      {{"--config", config, "--relay-id", "r1", "--allowed-ips", "10.0.0.0/33"}, "parse prefix \"10.0.0.0/33\": "},
  };
  for (const auto& c : cases) {
    Lines args{"client", "connect"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome o = s.run(args);
    EXPECT_TRUE(o.err.starts_with(c.err)) << o.err;
    EXPECT_EQ(o.exit, 1);
  }
  EXPECT_TRUE(s.calls().empty());

  Outcome o = s.run(
      {"client", "connect", "--config", s.path("nokey.json"), "--relay-id", "r1", "--private-key", kClientPrivate});
  const std::string conf = s.path("wireguard") + "/wg7.conf";
  EXPECT_EQ(o.out, "Connected wg7 through relay r1 using " + conf + "\n");
  EXPECT_EQ(o.exit, 0);
  EXPECT_EQ(slurp(conf), tunnelFile("10.66.0.2/32"));
  EXPECT_EQ(loadClient(s.path("nokey.json")).activeSessionId, "");
  EXPECT_EQ(sessionsOf(port, "allocated"), "[]\n");
}

TEST(ClientStatus, AFailingShowEndsTheCommandWithTheToolsOutput) {
  Scratch s;
  installWireGuardTools(s);
  failTool(s, "show");
  Outcome o = s.run({"client", "status"});
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "wg show vorl0: exit status 1: Unable to access interface: No such device\n");
  EXPECT_EQ(o.exit, 1);
}

}  // namespace
}  // namespace vorl::client::testing
