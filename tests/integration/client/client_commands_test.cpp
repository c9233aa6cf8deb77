// `vorl client ...` and its shortcuts against a real control plane on
// loopback, with `wg` and `wg-quick` replaced by recording programs.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "common/text.h"
#include "config/config.h"
#include "integration/client/scratch.h"
#include "protocol/codec.h"
#include "protocol/records.h"
#include "support/loopback_server.h"
#include "support/signing.h"

namespace vorl::client::testing {
namespace {

using control::testing::call;
using control::testing::ControlServer;
using control::testing::TestKey;
using Lines = std::vector<std::string>;

// Fixed key strings: the stub `wg` prints the first for genkey and the second for pubkey, so every
// init yields the same pair and expected files can be built ahead of time.
const std::string kClientPrivate = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
const std::string kClientPublic = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
// The relay's WireGuard key, which the stub `wg show` also reports as the peer of any interface it
// is asked about.
const std::string kRelayWgKey = "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=";
// A public key unlike the stub's, so a kept pair can be told apart from a regenerated one.
const std::string kOtherPublic = "TrMvSoP4jYQlY6RIzBgbssQqY3vxI2Pi+y71lOWWXX0=";

// `wg` and `wg-quick` as a user's machine has them: keys, a `wg show` text,
// and wg-quick's progress lines on standard error. `wg-quick up` leaves a
// marker "up-NAME" in the scratch folder that `wg show interfaces` lists and
// `down` removes. A file named after the tool's first argument in the scratch
// folder ("fail-up") makes that run fail.
void installWireGuardTools(const Scratch& s) {
  // pubkey ignores the key it reads and always answers kClientPublic. `wg show interfaces` prints
  // the names taken from the up-* markers separated by spaces and always exits 0, even when
  // fail-show exists, so status can learn that no tunnel is up without reaching that failure.
  s.tool("wg",
         "case \"$1\" in\n"
         "genkey) echo '" +
             kClientPrivate +
             "' ;;\n"
             "pubkey) read key; echo '" +
             kClientPublic +
             "' ;;\n"
             "show) if [ \"$2\" = interfaces ]; then\n"
             "    for f in '" +
             s.root() +
             "'/up-*; do [ -e \"$f\" ] && printf '%s ' \"${f##*/up-}\"; done; echo; exit 0; fi\n"
             "  if [ -e '" +
             s.path("fail-show") +
             "' ]; then\n"
             "    echo \"Unable to access interface: No such device\" >&2; exit 1; fi\n"
             "  if [ \"$3\" = dump ]; then\n"
             "    printf 'PRIV\\t" +
             kClientPublic + "\\t40511\\toff\\n" + kRelayWgKey +
             "\\t(none)\\t127.0.0.1:51820\\t0.0.0.0/0\\t1700000000\\t1239\\t2355\\toff\\n'; exit 0; fi\n"
             "  printf 'interface: %s\\n  public key: " +
             kClientPublic +
             "\\n  private key: (hidden)\\n"
             "  listening port: 40511\\n\\npeer: " +
             kRelayWgKey +
             "\\n  endpoint: 127.0.0.1:51820\\n"
             "  allowed ips: 0.0.0.0/0, ::/0\\n  latest handshake: 3 seconds ago\\n"
             "  transfer: 1.21 KiB received, 2.30 KiB sent\\n' \"$2\" ;;\n"
             "esac");
  // The interface name is the base name of the second argument without ".conf", so `wg-quick up
  // DIR/wg7.conf` creates "up-wg7". The failure check appends the verb to "fail-", so failTool(s,
  // "up") breaks only up and failTool(s, "down") only down. Down tolerates a missing marker.
  s.tool("wg-quick",
         "name=${2##*/}; name=${name%.conf}\n"
         "if [ -e '" +
             s.path("fail-") +
             "'\"$1\" ]; then echo \"wg-quick: \\`$name' is not a WireGuard interface\" >&2; exit 1; fi\n"
             "if [ \"$1\" = up ]; then : > '" +
             s.root() + "'/up-$name; else /bin/rm -f '" + s.root() +
             "'/up-$name 2>/dev/null || :; fi\n"
             "echo \"[#] ip link $([ \"$1\" = up ] && echo add || echo delete) $name type wireguard\" >&2");
}

// The byte written does not matter; the stubs only test that the file exists. The file stays until
// removed, so it affects every later run in the same scratch.
void failTool(const Scratch& s, const std::string& what) { std::ofstream(s.path("fail-" + what)).put('x'); }

// No trailing slash. Tests that pass url(port) + "/" check that the client strips the slash before
// recording or printing the URL.
std::string url(int port) { return "http://127.0.0.1:" + std::to_string(port); }

// A relay registered straight over the API.
void registerRelay(int port, const TestKey& key, const std::string& id, bool wireGuard = true) {
  // Relays registered without WireGuard lack a key and endpoint, which `client relays` then shows
  // as an empty "wg=" column.
  auto req = control::testing::registerRequest(key, id, "eu", wireGuard);
  if (wireGuard) {
    req.wireGuardPublicKey = kRelayWgKey;
    req.wireGuardEndpoint = "127.0.0.1:51820";
  }
  // Fields are set before signWith, so the signature is made over the request exactly as it is
  // sent.
  req.timestamp = nowUnix();
  control::testing::signWith(key, req);
  // An ASSERT inside a void helper returns only from this helper; the calling test keeps running.
  ASSERT_EQ(call(port, "POST", "/api/relays/register", protocol::encode(req)).status, 200);
}

// A client.json as `client init` writes it, with this control plane and
// tunnel name, and its state folder in the scratch.
std::string clientConfig(const Scratch& s, const std::string& control, const std::string& tunnel = "wg7") {
  // Starting from the built-in defaults keeps every field not set here (address, DNS, allowed IPs)
  // at what a fresh init writes, which tunnelFile relies on.
  config::ClientConfig cfg = config::DefaultClientConfig();
  cfg.controlUrl = control;
  cfg.wireGuardPrivateKey = kClientPrivate;
  cfg.wireGuardPublicKey = kClientPublic;
  cfg.tunnelName = tunnel;
  cfg.stateDir = s.path("wireguard");
  std::string path = s.path("client.json");
  // EXPECT rather than ASSERT, since the helper must still return the path.
  EXPECT_TRUE(config::SaveClient(path, cfg));
  return path;
}

// On a load failure the test is marked failed and a default config is returned, so later
// comparisons fail instead of dereferencing an empty result.
config::ClientConfig loadClient(const std::string& path) {
  auto cfg = config::LoadClient(path);
  EXPECT_TRUE(cfg) << path;
  return cfg ? *cfg : config::ClientConfig{};
}

std::string sessionsOf(int port, const std::string& status) {
  // The query always names relay r1, so only tests that register r1 can use it; the body is the
  // JSON array as text, "[]\n" when empty.
  return call(port, "GET", "/api/sessions?relayId=r1&status=" + status).body;
}

// The ids of relay r1's sessions in that state, as the control plane lists them.
Lines sessionIds(int port, const std::string& status) {
  Lines ids;
  // Throws if the body is not a JSON array of objects that each have an "id", which aborts the
  // test with that exception.
  for (const auto& session : nlohmann::json::parse(sessionsOf(port, status))) ids.push_back(session.at("id"));
  return ids;
}

// The id in a connect's "Allocated session ID on relay ..." line.
std::string allocatedId(const std::string& out) {
  std::smatch m;
  // Returns "" when no such line was printed, so the callers' 32-character size checks fail
  // visibly.
  return std::regex_search(out, m, std::regex("Allocated session ([0-9a-f]+) on relay")) ? m[1].str() : "";
}

// The file as it is once its recorded session is closed.
config::ClientConfig cleared(config::ClientConfig cfg) {
  // Only the five active-session fields are emptied; a disconnect must leave every other setting,
  // controlUrl included, as it was.
  cfg.activeSessionId.clear();
  cfg.activeSessionControlUrl.clear();
  cfg.activeSessionRelayId.clear();
  cfg.activeSessionAddress.clear();
  cfg.activeSessionSince.clear();
  return cfg;
}

std::string tunnelFile(const std::string& address) {
  // The file a session-mode connect writes with the stub keys and the config defaults: default DNS
  // servers, and all IPv4 and IPv6 traffic sent to the relay.
  return "[Interface]\nPrivateKey = " + kClientPrivate + "\nAddress = " + address +
         "\nDNS = 1.1.1.1, 2606:4700:4700::1111\n\n[Peer]\nPublicKey = " + kRelayWgKey +
         "\nAllowedIPs = 0.0.0.0/0, ::/0\nEndpoint = 127.0.0.1:51820\n";
}

TEST(ClientInit, WritesAFreshFileAndKeepsWhatAnExistingOneHolds) {
  Scratch s;
  installWireGuardTools(s);
  // With no --config, init writes under the scratch home, and the stub records genkey before
  // pubkey.
  const std::string path = s.home() + "/.vorl/client.json";
  Outcome o = s.run({"client", "init", "--control", "http://control.example:8080"});
  const std::string written =
      "Client config written to " + path + "\nList relays with:\n  vorl client relays --config " + path + "\n";
  EXPECT_EQ(o.out, written);
  EXPECT_EQ(o.exit, 0);
  config::ClientConfig cfg = loadClient(path);
  EXPECT_EQ(cfg.controlUrl, "http://control.example:8080");
  EXPECT_EQ(cfg.wireGuardPrivateKey, kClientPrivate);
  EXPECT_EQ(cfg.wireGuardPublicKey, kClientPublic);
  EXPECT_EQ(cfg.tunnelName, "vorl0");
  EXPECT_EQ(cfg.address, "10.66.0.2/32");
  EXPECT_EQ(s.calls(), (Lines{"wg genkey", "wg pubkey"}));

  // A file in use: other keys, its own identity, a session it holds, and
  // settings of its own that a new init writes back to the defaults.
  config::ClientConfig used = cfg;
  // The relay key is reused here as a private key only so that it differs from what the stub
  // generates and a rotation shows.
  used.wireGuardPrivateKey = kRelayWgKey;
  used.wireGuardPublicKey = kOtherPublic;
  used.identityPath = s.path("mine.key");
  used.tunnelName = "wg5";
  // An empty DNS setting differs from the default; the expected file below has the default again,
  // so init resets it.
  used.dns = "";
  used.activeSessionId = "0123456789abcdef0123456789abcdef";
  used.activeSessionControlUrl = "http://127.0.0.1:7001";
  used.activeSessionRelayId = "r1";
  used.activeSessionAddress = "10.66.0.9/32";
  used.activeSessionSince = "2026-01-02T03:04:05Z";

  const std::string skipped = "WireGuard key generation skipped: exec: \"wg\": executable file not found in $PATH\n";
  const std::string kept = "kept existing keys\n";
  struct Case {
    Lines flags;
    bool wgInstalled;
    std::string out;  // before the written lines
    bool keysRotated;
  } cases[] = {
      {{}, true, kept, false},
      {{"--generate-wireguard=false"}, true, kept, false},
      {{"--new-wireguard-keys"}, true, "", true},
      // Rotation asked for but impossible: the pair in use stays.
      {{"--new-wireguard-keys"}, false, skipped + kept, false},
  };
  for (const auto& c : cases) {
    // Each case starts from the same in-use file and an empty call log, so no case depends on the
    // one before.
    ASSERT_TRUE(config::SaveClient(path, used));
    s.clearCalls();
    if (c.wgInstalled) {
      // The previous case may have removed wg, so it is installed again.
      installWireGuardTools(s);
    } else {
      s.removeTool("wg");
    }
    Lines args{"client", "init"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    o = s.run(args);
    const std::string name = c.flags.empty() ? "plain" : c.flags[0];
    EXPECT_EQ(o.out, c.out + written) << name;
    EXPECT_EQ(o.exit, 0) << name;

    // The expected file is a fresh default for this home with the identity path and the recorded
    // session carried over; tunnelName and DNS go back to the defaults. The keys are the stub pair
    // only when the case rotates them.
    config::ClientConfig want = config::detail::defaultClientConfig(s.home());
    want.identityPath = used.identityPath;
    want.activeSessionId = used.activeSessionId;
    want.activeSessionControlUrl = used.activeSessionControlUrl;
    want.activeSessionRelayId = used.activeSessionRelayId;
    want.activeSessionAddress = used.activeSessionAddress;
    want.activeSessionSince = used.activeSessionSince;
    want.wireGuardPrivateKey = c.keysRotated ? kClientPrivate : used.wireGuardPrivateKey;
    want.wireGuardPublicKey = c.keysRotated ? kClientPublic : used.wireGuardPublicKey;
    EXPECT_EQ(loadClient(path), want) << name;
    // Without rotation wg is never run, even when installed; with rotation it sees the same two
    // calls as a first init.
    EXPECT_EQ(s.calls(), c.keysRotated ? (Lines{"wg genkey", "wg pubkey"}) : Lines{}) << name;
  }

  // A file that cannot be read is left alone rather than replaced.
  std::ofstream(path, std::ios::trunc) << "{\"wireGuardPrivateKey\": 7}\n";
  // A number where a key string belongs makes the load fail; init exits 1, and the bytes are
  // compared afterwards to show the file was not rewritten.
  o = s.run({"client", "init"});
  EXPECT_TRUE(o.err.starts_with("load client config: ")) << o.err;
  EXPECT_TRUE(o.err.ends_with("; fix or remove it first\n")) << o.err;
  EXPECT_EQ(o.exit, 1);
  EXPECT_EQ(slurp(path), "{\"wireGuardPrivateKey\": 7}\n");
}

TEST(ClientRelays, ListsTheRelaysOfTheResolvedControlPlane) {
  Scratch s;
  ControlServer server;
  const int port = server.port();
  const std::string config = clientConfig(s, url(port) + "/");

  const std::string none = "No relays registered.\n";
  // An empty registry prints one explanatory line rather than an empty listing.
  EXPECT_EQ(s.run({"client", "relays", "--config", config}).out, none);

  TestKey a = TestKey::make(), b = TestKey::make();
  registerRelay(port, a, "r1");
  registerRelay(port, b, "r0", false);
  // Rows are tab-separated: id, region, status, the WireGuard endpoint after "wg=", and name. r0
  // comes first although it was registered second, and with no WireGuard data its column is empty.
  const std::string listed = "r0\teu\tonline\twg=\trelay r0\nr1\teu\tonline\twg=127.0.0.1:51820\trelay r1\n";
  // The group command, its alias and a top-level alias with a single-dash flag must all print the
  // same listing.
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

  // A server that answers every request with 503 and a body; the expected error holds only the
  // status line, so the body is not printed.
  vorl::testing::LoopbackServer broken([](const vorl::testing::ReceivedRequest&) {
    return vorl::testing::Reply{vorl::testing::answer("503 Service Unavailable", "down for maintenance")};
  });
  // No --config here, so the flag alone supplies the control plane address.
  o = s.run({"client", "relays", "--control", broken.url("")});
  EXPECT_EQ(o.err, "control plane returned 503 Service Unavailable\n");
  EXPECT_EQ(o.exit, 1);
}

TEST(ClientConnect, SessionModeDryRunWritesTheFileAndLeavesNoSessionOpen) {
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
  const std::string id = allocatedId(o.out);
  // Session ids are 32 lowercase hex characters.
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(o.out, "Allocated session " + id + " on relay r1 with address 10.66.0.3/32\nWireGuard config written to " +
                       conf + "\nClosed session " + id + " (dry run)\n");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(slurp(conf), tunnelFile("10.66.0.3/32"));
  EXPECT_TRUE(s.calls().empty());
  // Only the session just made is closed; the other client's is still allocated.
  EXPECT_EQ(sessionIds(port, "closed"), Lines{id});
  EXPECT_EQ(loadClient(config).activeSessionId, "");

  // Flags win over the file; --address over the allocation.
  o = s.run({"connect", "--config", config, "--tunnel", "wg9", "--state-dir", s.path("other"), "--address",
             "10.9.0.1/24", "--allowed-ips", "10.0.0.0/8", "--dns", "9.9.9.9", "--dry-run"});
  ASSERT_EQ(o.exit, 0) << o.err;
  EXPECT_EQ(slurp(s.path("other") + "/wg9.conf"), "[Interface]\nPrivateKey = " + kClientPrivate +
                                                      "\nAddress = 10.9.0.1/24\nDNS = 9.9.9.9\n\n[Peer]\n"
                                                      "PublicKey = " +
                                                      kRelayWgKey +
                                                      "\nAllowedIPs = 10.0.0.0/8\nEndpoint = 127.0.0.1:51820\n");

  // With a session held, five more tries (beyond the four a client may hold
  // open) all succeed and leave the held session as the only one open.
  o = s.run({"connect", "--config", config});
  ASSERT_EQ(o.exit, 0) << o.err;
  const config::ClientConfig held = loadClient(config);
  ASSERT_EQ(held.activeSessionId, allocatedId(o.out));
  for (int i = 0; i < 5; ++i) {
    o = s.run({"connect", "--config", config, "--dry-run"});
    // Each dry run closes its own session before exiting, so the count of open sessions never
    // grows.
    ASSERT_EQ(o.exit, 0) << i << ": " << o.err;
  }
  // Dry runs leave the recorded session and the rest of the file untouched.
  EXPECT_EQ(loadClient(config), held);
  const Lines open = sessionIds(port, "allocated");
  EXPECT_EQ(open.size(), 2u);  // the other client's and the held one
  EXPECT_NE(std::find(open.begin(), open.end(), held.activeSessionId), open.end());
  // Seven closed: the first dry run, the dry run with flags, and the five in the loop (1 + 1 + 5).
  EXPECT_EQ(sessionIds(port, "closed").size(), 7u);
}

TEST(ClientConnect, AFailedConnectClosesTheSessionItWasGiven) {
  Scratch s;
  installWireGuardTools(s);
  ControlServer server;
  const int port = server.port();
  registerRelay(port, TestKey::make(), "r1");
  const std::string config = clientConfig(s, url(port));
  // The key-less copy is saved under another name so the main config stays usable for the other
  // cases.
  config::ClientConfig noKey = loadClient(config);
  noKey.wireGuardPrivateKey.clear();
  ASSERT_TRUE(config::SaveClient(s.path("nokey.json"), noKey));

  struct Case {
    std::string name;
    Lines args;
    std::string err;  // the fatal line
  } cases[] = {
      {"no private key", {"--config", s.path("nokey.json")}, "client WireGuard private key is required"},
      {"bad dns", {"--config", config, "--dns", "1.1.1.1\nPostUp = true"}, "DNS server"},
      {"bad address", {"--config", config, "--address", "10.66.0.300/32"}, "parse prefix \"10.66.0.300/32\""},
      {"wg-quick fails", {"--config", config, "--tunnel", "broken"}, "wg-quick up "},
  };
  // From here on wg-quick up fails. The cases before the last one are expected to fail on their
  // own inputs; the last one reaches the tool with tunnel "broken".
  failTool(s, "up");
  for (const auto& c : cases) {
    Lines args{"client", "connect"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome o = s.run(args);
    EXPECT_EQ(o.exit, 1) << c.name;
    const std::string id = allocatedId(o.out);
    // Every case fails only after a session was allocated, so an id must appear on stdout.
    ASSERT_EQ(id.size(), 32u) << c.name << ": " << o.out;
    // The cleanup line comes first on stderr, ahead of the fatal error.
    EXPECT_TRUE(o.err.starts_with("closed unused session " + id + "\n")) << c.name << ": " << o.err;
    EXPECT_NE(o.err.find(c.err), std::string::npos) << c.name << ": " << o.err;
    // Taken together, the failing runs leave nothing allocated for r1.
    EXPECT_EQ(sessionIds(port, "allocated"), Lines{}) << c.name;
    const Lines closed = sessionIds(port, "closed");
    EXPECT_NE(std::find(closed.begin(), closed.end(), id), closed.end()) << c.name;
  }
  EXPECT_EQ(loadClient(config).activeSessionId, "");

  // A close that cannot be sent is only logged; the failure stays the error.
  vorl::testing::LoopbackServer once([&](const vorl::testing::ReceivedRequest& r) {
    if (r.target == "/api/sessions") {
      return vorl::testing::Reply{vorl::testing::answer(
          "200 OK", R"({"id":"feedfeedfeedfeedfeedfeedfeedfeed","relayId":"r1","clientAddress":"10.66.0.4/32",)"
                    R"("relayWireGuardPublicKey":")" +
                        kRelayWgKey + R"(","relayWireGuardEndpoint":"127.0.0.1:51820"})")};
    }
    return vorl::testing::Reply{vorl::testing::answer("503 Service Unavailable", "closing is down")};
  });
  Outcome o = s.run({"client", "connect", "--config", config, "--control", once.url(""), "--tunnel", "x"});
  // The exit code reflects the connect failure; the refused close only adds a line with the
  // server's status and body.
  EXPECT_EQ(o.exit, 1);
  EXPECT_TRUE(
      o.err.starts_with("close unused session feedfeedfeedfeedfeedfeedfeedfeed failed: 503 Service "
                        "Unavailable: closing is down\n"))
      << o.err;
}

TEST(ClientConnect, SessionModeFailuresSayWhatToDo) {
  Scratch s;
  installWireGuardTools(s);
  vorl::testing::LoopbackServer silent([](const vorl::testing::ReceivedRequest&) {
    return vorl::testing::Reply{vorl::testing::answer("500 Internal Server Error", "")};
  });
  const std::string missing = s.path("none.json");
  // The missing file is reported before any request is made, so the silent server records none.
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
  // Only the public key is missing; the message names the field and how to supply it.
  o = s.run({"client", "connect", "--config", s.path("nokey.json")});
  EXPECT_EQ(o.err,
            "client config missing wireGuardPublicKey; run `vorl client init` with WireGuard installed or update "
            "config manually\n");

  // No relay is registered yet, so allocation is refused with 400 and the client puts a hint in
  // front of that error.
  o = s.run({"client", "connect", "--config", config});
  EXPECT_EQ(o.err,
            "hint: no relay is online to take a session; list them with `vorl client relays` and try again later\n"
            "400 Bad Request: no eligible relay available\n");
  EXPECT_EQ(o.exit, 1);

  registerRelay(port, TestKey::make(), "r1");
  // The session is allocated, but running wg-quick fails because the program is absent; the hint
  // names the setup command.
  s.removeTool("wg-quick");
  o = s.run({"client", "connect", "--config", config});
  EXPECT_EQ(o.exit, 1);
  EXPECT_NE(o.err.find("hint: wg-quick is not installed; run `vorl setup linux --yes`"), std::string::npos) << o.err;
  EXPECT_TRUE(o.err.ends_with("wg-quick up " + s.path("wireguard") +
                              "/wg7.conf: exec: \"wg-quick\": executable file not found in $PATH: \n"))
      << o.err;
  // Not recorded as active.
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

  // With no other client, the first session gets the first address of the pool.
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

  // Reconnecting takes the tunnel down before bringing it up again from the same file.
  o = s.run({"connect", "--config", config});
  ASSERT_EQ(o.exit, 0) << o.err;
  const std::string second = loadClient(config).activeSessionId;
  EXPECT_NE(second, first);
  EXPECT_EQ(s.calls(), (Lines{"wg-quick down " + conf, "wg-quick up " + conf}));
  // The older session is closed and its address free again.
  EXPECT_NE(sessionsOf(port, "closed").find(first), std::string::npos);
  // The second session gets the next address, because the first still held its address when the
  // second was allocated.
  EXPECT_NE(o.out.find("with address 10.66.0.3/32"), std::string::npos) << o.out;
  s.clearCalls();

  // status prints the session recorded in the file, then the stub's `wg show` text for the tunnel.
  o = s.run({"status", "--config", config});
  const config::ClientConfig recorded = loadClient(config);
  EXPECT_EQ(recorded.activeSessionControlUrl, url(port));
  EXPECT_EQ(recorded.activeSessionRelayId, "r1");
  EXPECT_EQ(recorded.activeSessionAddress, "10.66.0.3/32");
  // The recorded start time is a UTC timestamp to the second with a Z suffix.
  EXPECT_TRUE(std::regex_match(recorded.activeSessionSince, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << recorded.activeSessionSince;
  EXPECT_EQ(o.out, "session: " + second + "\nrelay: r1\nclient address: 10.66.0.3/32\nsince: " +
                       recorded.activeSessionSince + "\n\ninterface: wg7\n  public key: " + kClientPublic +
                       "\n  private key: (hidden)\n  listening port: "
                       "40511\n\npeer: " +
                       kRelayWgKey +
                       "\n  endpoint: 127.0.0.1:51820\n  allowed ips: 0.0.0.0/0, "
                       "::/0\n  latest handshake: 3 seconds ago\n  transfer: 1.21 KiB received, 2.30 KiB sent\n");
  EXPECT_EQ(o.exit, 0);
  // status first checks that the tunnel is listed as up, then shows it.
  EXPECT_EQ(s.calls(), (Lines{"wg show interfaces", "wg show wg7"}));
  s.clearCalls();

  o = s.run({"client", "disconnect", "--config", config});
  EXPECT_EQ(o.out, "Disconnected wg7\n");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.exit, 0);
  // disconnect brings down the same file path that connect brought up.
  EXPECT_EQ(s.calls(), (Lines{"wg-quick down " + conf}));
  // All five session fields are cleared and nothing else changes.
  EXPECT_EQ(loadClient(config), cleared(recorded));
  EXPECT_NE(sessionsOf(port, "closed").find(second), std::string::npos);
  s.clearCalls();

  // Nothing recorded: the tunnel still goes down, no request is sent.
  failTool(s, "down");
  config::ClientConfig c = loadClient(config);
  c.controlUrl = "http://127.0.0.1:1";
  ASSERT_TRUE(config::SaveClient(config, c));
  // The down failure goes to stderr, but the command still prints its line and exits 0. stderr
  // holds nothing else, so with no session recorded the unreachable control URL is never
  // contacted.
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
  // Both runs are refused with 400 because this control plane does not know the id. Each still
  // reports the tunnel down and exits 0, and the id stays recorded so a later run tries again.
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
  // Every case fails before any tool runs.
  EXPECT_TRUE(s.calls().empty());

  // --private-key supplies the key that the file lacks.
  Outcome o = s.run(
      {"client", "connect", "--config", s.path("nokey.json"), "--relay-id", "r1", "--private-key", kClientPrivate});
  const std::string conf = s.path("wireguard") + "/wg7.conf";
  // No "Allocated session" line, because direct mode asks for no session.
  EXPECT_EQ(o.out, "Connected wg7 through relay r1 using " + conf + "\n");
  EXPECT_EQ(o.exit, 0);
  // The address is the config default, since no session allocated one.
  EXPECT_EQ(slurp(conf), tunnelFile("10.66.0.2/32"));
  EXPECT_EQ(loadClient(s.path("nokey.json")).activeSessionId, "");
  EXPECT_EQ(sessionsOf(port, "allocated"), "[]\n");
}

TEST(ClientStatus, AsksWhichTunnelsAreUpBeforeShowingOne) {
  Scratch s;
  installWireGuardTools(s);
  // No --config is passed below, so the default tunnel name vorl0 applies, and this marker decides
  // whether the stub lists it as up.
  const std::string marker = s.path("up-vorl0");
  struct Case {
    std::string name;
    bool up;
    bool showFails;
    std::string out, err;
    int exit;
    Lines calls;
  } cases[] = {
      {"no tunnel", false, false, "not connected\n", "", 0, {"wg show interfaces"}},
      {"no tunnel, show would fail", false, true, "not connected\n", "", 0, {"wg show interfaces"}},
      {"up but unreadable",
       true,
       true,
       "",
       "wg show vorl0: exit status 1: Unable to access interface: No such device\n",
       1,
       {"wg show interfaces", "wg show vorl0"}},
  };
  for (const auto& c : cases) {
    // The marker and the failure file are reset for each case; remove does nothing when a file is
    // absent.
    std::filesystem::remove(marker);
    std::filesystem::remove(s.path("fail-show"));
    if (c.up) std::ofstream(marker).put('x');
    // With no tunnel up, the failing show is never reached, so the answer stays "not connected"
    // with exit 0.
    if (c.showFails) failTool(s, "show");
    s.clearCalls();
    Outcome o = s.run({"client", "status"});
    EXPECT_EQ(o.out, c.out) << c.name;
    EXPECT_EQ(o.err, c.err) << c.name;
    EXPECT_EQ(o.exit, c.exit) << c.name;
    EXPECT_EQ(s.calls(), c.calls) << c.name;
  }

  // Without wg the question cannot be asked: that is an error, not "not connected".
  s.removeTool("wg");
  Outcome o = s.run({"status"});
  EXPECT_EQ(o.out, "");
  // The error starts with the command that could not be run.
  EXPECT_TRUE(o.err.starts_with("wg show interfaces: ")) << o.err;
  EXPECT_EQ(o.exit, 1);
}

TEST(ClientConnect, DnsNoneAndAnEmptyFileSettingWriteNoDnsLine) {
  Scratch s;
  installWireGuardTools(s);
  ControlServer server;
  const int port = server.port();
  registerRelay(port, TestKey::make(), "r1");
  const std::string config = clientConfig(s, url(port));
  config::ClientConfig noDns = loadClient(config);
  noDns.dns = "";
  ASSERT_TRUE(config::SaveClient(s.path("nodns.json"), noDns));

  const std::string withDefault = tunnelFile("10.66.0.2/32");
  std::string withoutDns = withDefault;
  // Erases from "DNS = " through the newline that ends that line, leaving "Address = …\n\n[Peer]":
  // the length is the distance to the blank line plus one.
  withoutDns.erase(withoutDns.find("DNS = "), withoutDns.find("\n\n[Peer]") - withoutDns.find("DNS = ") + 1);
  struct Case {
    Lines args;
    std::string file;
  } cases[] = {
      {{"--config", config}, withDefault},
      {{"--config", config, "--dns", "none"}, withoutDns},
      {{"--config", config, "--dns", " NONE "}, withoutDns},
      {{"--config", s.path("nodns.json")}, withoutDns},
      {{"--config", s.path("nodns.json"), "--dns="}, withoutDns},
      {{"--config", s.path("nodns.json"), "--dns", "9.9.9.9"}, "DNS = 9.9.9.9"},
      // No file at all: the built-in servers.
      {{"--config", s.path("missing.json"), "--private-key", kClientPrivate, "--state-dir", s.path("wireguard"),
        "--tunnel", "wg7"},
       withDefault},
  };
  for (const auto& c : cases) {
    // Every run is a direct-mode dry run on r1, so no session or tool is involved and only the
    // written file differs.
    Lines args{"client", "connect", "--relay-id", "r1", "--dry-run", "--control", url(port)};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome o = s.run(args);
    ASSERT_EQ(o.exit, 0) << o.err;
    const std::string written = slurp(s.path("wireguard") + "/wg7.conf");
    // Expectations that are whole files are compared exactly; the others only need to appear as
    // one line of the file.
    if (c.file.starts_with("[Interface]")) {
      EXPECT_EQ(written, c.file) << args[args.size() - 1];
    } else {
      EXPECT_NE(written.find(c.file + "\n"), std::string::npos) << written;
    }
  }
}

TEST(ClientDisconnect, ClosesTheSessionWhereItWasMade) {
  Scratch s;
  installWireGuardTools(s);
  // Two independent control planes, each with its own r1.
  ControlServer home, other;
  registerRelay(home.port(), TestKey::make(), "r1");
  registerRelay(other.port(), TestKey::make(), "r1");
  const std::string config = clientConfig(s, url(home.port()));

  // The flag applies to this run only: the file's controlUrl stays the home one, while the session
  // records the control plane it was made on, with the trailing slash stripped.
  Outcome o = s.run({"connect", "--config", config, "--control", url(other.port()) + "/"});
  ASSERT_EQ(o.exit, 0) << o.err;
  const config::ClientConfig recorded = loadClient(config);
  EXPECT_EQ(recorded.controlUrl, url(home.port()));
  EXPECT_EQ(recorded.activeSessionControlUrl, url(other.port()));
  EXPECT_EQ(sessionIds(other.port(), "allocated"), Lines{recorded.activeSessionId});

  // Without --control, disconnect closes the session on the control plane recorded with it, not on
  // the file's controlUrl.
  o = s.run({"disconnect", "--config", config});
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.exit, 0);
  EXPECT_EQ(sessionIds(other.port(), "closed"), Lines{recorded.activeSessionId});
  EXPECT_EQ(loadClient(config), cleared(recorded));
  // The home control plane never saw a close.
  EXPECT_EQ(sessionsOf(home.port(), "closed"), "[]\n");
}

TEST(ClientConnect, TooManySessionsSaysWhatToDo) {
  Scratch s;
  installWireGuardTools(s);
  struct Case {
    std::string name;
    Lines serverFlags;
    std::regex hint;
  } cases[] = {
      {"rate",
       {"--session-rate", "1", "--session-burst", "1", "--max-sessions-per-client", "0"},
       std::regex("hint: the control plane limits how often sessions are requested; wait [1-9][0-9]* seconds and "
                  "try again\n429 Too Many Requests: too many session requests\n")},
      {"per client",
       {"--max-sessions-per-client", "1", "--session-rate", "0"},
       std::regex("hint: this client holds as many open sessions as the control plane allows; close the recorded "
                  "one with `vorl client disconnect`\n429 Too Many Requests: too many open sessions for this "
                  "client\n")},
  };
  for (const auto& c : cases) {
    // A new control plane per case, started with that case's flags, so no limit carries over to
    // the next case.
    ControlServer server(c.serverFlags);
    registerRelay(server.port(), TestKey::make(), "r1");
    const std::string config = clientConfig(s, url(server.port()));
    // The first connect succeeds and holds its session; the second hits the limit and is refused
    // with 429 and a hint.
    Outcome o = s.run({"connect", "--config", config});
    ASSERT_EQ(o.exit, 0) << c.name << ": " << o.err;
    o = s.run({"connect", "--config", config});
    EXPECT_EQ(o.exit, 1) << c.name;
    EXPECT_TRUE(std::regex_match(o.err, c.hint)) << c.name << ": " << o.err;
    // Releases the held session and brings the tunnel down before the next case reuses the
    // scratch.
    s.run({"disconnect", "--config", config});
  }
}

// A control plane stand-in: /api/sessions answers `session`, /api/relays
// lists `relays`, and every close is answered as done.
vorl::testing::LoopbackServer standIn(const protocol::Session& session, const std::string& relays = "[]") {
  // The session and the relay text are captured by value, since the server keeps answering after
  // standIn returns.
  return vorl::testing::LoopbackServer([session, relays](const vorl::testing::ReceivedRequest& r) {
    if (r.target == "/api/sessions")
      return vorl::testing::Reply{vorl::testing::answer("200 OK", protocol::encode(session))};
    if (r.target == "/api/relays") return vorl::testing::Reply{vorl::testing::answer("200 OK", relays)};
    // Any other target, which in these tests is the close, gets the same session marked closed.
    protocol::Session closed = session;
    closed.status = "closed";
    return vorl::testing::Reply{vorl::testing::answer("200 OK", protocol::encode(closed))};
  });
}

// A session answer that passes every check; each refusal case changes exactly one of its fields.
protocol::Session usableSession() {
  protocol::Session s;
  s.id = "feedfeedfeedfeedfeedfeedfeedfeed";
  s.relayId = "r1";
  s.clientAddress = "10.66.0.3/32";
  s.relayWireGuardPublicKey = kRelayWgKey;
  s.relayWireGuardEndpoint = "127.0.0.1:51820";
  s.status = "allocated";
  return s;
}

TEST(ClientConnect, AnUnusableSessionAnswerIsRefusedBeforeAnyFileAndClosed) {
  Scratch s;
  installWireGuardTools(s);
  // Nothing listens on port 1; every run overrides it with --control, so only the server from
  // standIn is reached.
  const std::string config = clientConfig(s, "http://127.0.0.1:1");
  const std::string address = "clientAddress ";
  const std::string key = "relayWireGuardPublicKey ";
  const std::string endpoint = "relayWireGuardEndpoint ";
  struct Case {
    std::string field;  // what the session answer holds
    std::string value;
    std::string err;  // in the fatal line, after "session answer refused: "
    // Extra flags for the run; when there are none, the run adds --dry-run instead.
    Lines extra = {};
  } cases[] = {
      {"address", "10.66.0.3/32, 192.168.1.1/24", address + "\"10.66.0.3/32, 192.168.1.1/24\" is not one address"},
      {"address", "0.0.0.0/0", address + "\"0.0.0.0/0\" is not one address of 10.66.0.2/32 to 10.66.0.254/32"},
      {"address", "fd00::1/8", address + "\"fd00::1/8\""},
      {"address", "10.66.1.3/32", address + "\"10.66.1.3/32\""},
      {"address", "10.66.0.3/24", address + "\"10.66.0.3/24\""},
      {"address", "10.66.0.255/32", address + "\"10.66.0.255/32\""},
      {"address", "10.66.0.1/32", address + "\"10.66.0.1/32\""},  // the relay's own
      {"address", "10.66.0.0/32", address + "\"10.66.0.0/32\""},
      {"address", "10.66.0.03/32", address + "\"10.66.0.03/32\""},  // not canonical
      {"address", " 10.66.0.3/32", address + "\" 10.66.0.3/32\""},
      {"address", "10.66.0.3/32\nPostUp = true", address + "\"10.66.0.3/32\\nPostUp = true\""},
      {"address", "", address + "\"\""},
      // The user's own address goes on the interface, but the answer is still the control plane's.
      {"address", "0.0.0.0/0", address + "\"0.0.0.0/0\"", {"--address", "10.9.0.1/24"}},
      {"key", "not-a-key", key + "\"not-a-key\" is not a WireGuard key"},
      {"key", kRelayWgKey.substr(0, 43), key},
      {"key", kRelayWgKey + "\nPostUp = true", key},
      {"key", "", key},
      {"endpoint", std::string(1 << 20, 'a') + ":51820", "relayWireGuardEndpoint is longer than 255 bytes"},
      {"endpoint", "127.0.0.1:51820\nPostUp = true", "relayWireGuardEndpoint holds a control character"},
      {"endpoint", "127.0.0.1:51820\x1b", "relayWireGuardEndpoint holds a control character"},
      {"endpoint", "relay host:51820", endpoint + "\"relay host:51820\" is not host:port"},
      {"endpoint", "127.0.0.1", endpoint},
      {"endpoint", "127.0.0.1:0", endpoint},
      {"endpoint", "127.0.0.1:65536", endpoint},
      {"endpoint", "127.0.0.1:051820", endpoint},
      {"endpoint", ":51820", endpoint},
      {"endpoint", "", endpoint},
  };
  for (const auto& c : cases) {
    // Only one field is replaced per case; the conditional expression picks which member gets the
    // value.
    protocol::Session answer = usableSession();
    (c.field == "address" ? answer.clientAddress
     : c.field == "key"   ? answer.relayWireGuardPublicKey
                          : answer.relayWireGuardEndpoint) = c.value;
    auto control = standIn(answer);
    // The state folder is removed so that its absence afterwards shows no file was written.
    std::filesystem::remove_all(s.path("wireguard"));
    s.clearCalls();
    // A dry run, which would write the file and run no tool; the case with
    // the user's address also without it, which would run wg-quick.
    Lines args{"client", "connect", "--config", config, "--control", control.url("")};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    // The case with --address is not a dry run, so the refusal must come before wg-quick, which
    // the empty call log confirms.
    if (c.extra.empty()) args.push_back("--dry-run");
    Outcome o = s.run(args);
    // excerpt keeps the failure label short when the value is a megabyte long.
    const std::string name = c.field + " " + text::excerpt(c.value);
    EXPECT_EQ(o.exit, 1) << name;
    EXPECT_EQ(o.out, "") << name;
    EXPECT_TRUE(o.err.starts_with("closed unused session " + answer.id + "\nsession answer refused: " + c.err))
        << name << ": " << text::excerpt(o.err, 300);
    // With an endpoint of 1 << 20 = 1048576 bytes, an error under 400 bytes shows the value was
    // cut short.
    EXPECT_LT(o.err.size(), 400u) << name;  // the value is never repeated whole
    EXPECT_FALSE(std::filesystem::exists(s.path("wireguard"))) << c.field << " " << text::excerpt(c.value);
    EXPECT_TRUE(s.calls().empty()) << c.field;
    // The run asked for a session and closed exactly that one.
    Lines asked;
    // Every request is recorded in order, and the close body must name the session that was handed
    // out.
    for (const auto& r : control.requests()) {
      asked.push_back(r.method + " " + r.target);
      if (r.target == "/api/sessions/close") {
        protocol::CloseSessionRequest close;
        ASSERT_TRUE(protocol::decode(r.body, close)) << r.body;
        EXPECT_EQ(close.sessionId, answer.id);
      }
    }
    // Exactly the allocation and one close, with no relay lookup and no second try.
    EXPECT_EQ(asked, (Lines{"POST /api/sessions", "POST /api/sessions/close"})) << c.field;
  }
  // A refused answer is never recorded as the active session.
  EXPECT_EQ(loadClient(config).activeSessionId, "");

  // The same answer made usable is taken and written as is.
  auto control = standIn(usableSession());
  Outcome o = s.run({"client", "connect", "--config", config, "--control", control.url(""), "--dry-run"});
  ASSERT_EQ(o.exit, 0) << o.err;
  EXPECT_EQ(slurp(s.path("wireguard") + "/wg7.conf"), tunnelFile("10.66.0.3/32"));
}

TEST(ClientConnect, DirectModeRefusesARelayRecordItCannotUse) {
  Scratch s;
  installWireGuardTools(s);
  const std::string config = clientConfig(s, "http://127.0.0.1:1");
  struct Case {
    std::string key, endpoint, err;
  } cases[] = {
      {"short", "127.0.0.1:51820", "relay r1: wireGuardPublicKey \"short\" is not a WireGuard key"},
      {kRelayWgKey, "127.0.0.1:51820\nPostUp = true", "relay r1: wireGuardEndpoint holds a control character"},
      {kRelayWgKey, std::string(1 << 20, 'a') + ":1", "relay r1: wireGuardEndpoint is longer than 255 bytes"},
      {kRelayWgKey, "127.0.0.1:99999", "relay r1: wireGuardEndpoint \"127.0.0.1:99999\" is not host:port"},
  };
  // Each record is served as the only relay, so --relay-id r1 finds it and its key and endpoint
  // are checked before anything is written.
  for (const auto& c : cases) {
    protocol::Relay relay;
    relay.id = "r1";
    relay.status = "online";
    relay.wireGuardPublicKey = c.key;
    relay.wireGuardEndpoint = c.endpoint;
    auto control = standIn(usableSession(), protocol::encode(std::vector<protocol::Relay>{relay}));
    Outcome o =
        s.run({"client", "connect", "--config", config, "--control", control.url(""), "--relay-id", "r1", "--dry-run"});
    EXPECT_EQ(o.exit, 1);
    EXPECT_TRUE(o.err.starts_with(c.err)) << text::excerpt(o.err, 300);
    // No state folder was created for any refused record.
    EXPECT_FALSE(std::filesystem::exists(s.path("wireguard")));
  }
}

TEST(ClientRelays, ControlCharactersFromTheControlPlaneArePrintedEscaped) {
  Scratch s;
  installWireGuardTools(s);
  protocol::Relay relay;
  relay.id = "r1\x07";
  relay.region = "eu\r";
  relay.status = "online";
  relay.wireGuardEndpoint = "127.0.0.1:51820";
  // A forged second line, a screen clear and the one-byte CSI in UTF-8.
  relay.name =
      "evil\nr9\teu\tonline\twg=\tfake\x1b[2J\xc2\x9b"
      "1m\x7f ok\xc2\xa0";
  auto control = standIn(usableSession(), protocol::encode(std::vector<protocol::Relay>{relay}));
  Outcome o = s.run({"client", "relays", "--control", control.url("")});
  EXPECT_EQ(o.exit, 0) << o.err;
  EXPECT_EQ(o.out,
            "r1\\x07\teu\\x0d\tonline\twg=127.0.0.1:51820\tevil\\x0ar9\\x09eu\\x09online\\x09wg=\\x09fake\\x1b[2J"
            "\\u{009b}1m\\x7f ok\xc2\xa0\n");

  // What a session recorded from the control plane is escaped when shown.
  const std::string config = clientConfig(s, control.url(""));
  config::ClientConfig c = loadClient(config);
  c.activeSessionId = "feedfeedfeedfeedfeedfeedfeedfeed";
  c.activeSessionRelayId = "r1\x1b[2J";
  c.activeSessionAddress = "10.66.0.3/32";
  c.activeSessionSince = "2026-01-02T03:04:05Z\r";
  ASSERT_TRUE(config::SaveClient(config, c));
  // The marker makes the stub list wg7 as up, so status goes on to print the recorded session.
  std::ofstream(s.path("up-wg7")).put('x');
  o = s.run({"client", "status", "--config", config});
  EXPECT_EQ(o.exit, 0) << o.err;
  // The recorded relay id and start time are escaped the same way as the relay listing, with the
  // control characters shown as \x sequences.
  EXPECT_TRUE(
      o.out.starts_with("session: feedfeedfeedfeedfeedfeedfeedfeed\nrelay: r1\\x1b[2J\nclient address: "
                        "10.66.0.3/32\nsince: 2026-01-02T03:04:05Z\\x0d\n\ninterface: wg7\n"))
      << o.out;
}

}  // namespace
}  // namespace vorl::client::testing
