#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "accounting/ledger.h"
#include "accounting/receipt_file.h"
#include "common/text.h"
#include "config/config.h"
#include "identity/identity.h"
#include "integration/control/harness.h"
#include "integration/relay/harness.h"
#include "protocol/codec.h"
#include "protocol/messages.h"
#include "protocol/records.h"
#include "support/loopback_server.h"

namespace vorl::control::testing {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeScript(const fs::path& p, const std::string& body) {
  std::ofstream(p) << "#!/bin/sh\n" << body;
  fs::permissions(p, fs::perms::owner_all);
}

// Client keys as `wg` takes them: 32 bytes in Base64.
const std::string kClientA = std::string(42, 'A') + "A=";
const std::string kClientB = std::string(42, 'B') + "A=";

class NodeCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vorl-nodewg-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "bin");
    // Stand-ins that note each call, one line per run.
    writeScript(dir_ / "bin" / "sysctl", "echo \"sysctl $*\" >> \"$TOOL_LOG\"\n");
    writeScript(dir_ / "bin" / "iptables",
                "echo \"iptables $*\" >> \"$TOOL_LOG\"\n"
                "case \"$*\" in *' -C '*) exit \"${RULE_MISSING:-0}\";; esac\n");
    wgTool();
    dump("");
  }
  // The `wg` stand-in; `extra` holds case branches over all arguments, tried
  // first. A removed peer leaves the dump, as it leaves the interface.
  void wgTool(const std::string& extra = "") {
    writeScript(dir_ / "bin" / "wg",
                "echo \"wg $*\" >> \"$TOOL_LOG\"\n"
                "case \"$*\" in " +
                    extra +
                    " show*) cat \"$WG_DUMP\";;"
                    " *' remove') grep -v \"^$4\t\" \"$WG_DUMP\" > \"$WG_DUMP.new\"; mv \"$WG_DUMP.new\" \"$WG_DUMP\";;"
                    " esac\n");
  }
  void TearDown() override { fs::remove_all(dir_); }

  Env env(Env extra = {}) const {
    Env e{{"PATH", (dir_ / "bin").string() + ":/usr/bin:/bin"},
          {"TOOL_LOG", (dir_ / "tools.log").string()},
          {"WG_DUMP", (dir_ / "dump").string()},
          {"HOME", dir_.string()}};
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }
  std::vector<std::string> tools() const {
    std::vector<std::string> lines;
    std::istringstream in(slurp(dir_ / "tools.log"));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  // The relay interface's dump: its own line, then "key rx tx" peers.
  void dump(const std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>>& peers) {
    std::ofstream out(dir_ / "dump");
    out << "priv\tpub\t51820\toff\n";
    for (const auto& [key, rx, tx] : peers) {
      out << key << "\t(none)\t(none)\t10.66.0.2/32\t0\t" << rx << "\t" << tx << "\toff\n";
    }
  }
  void dump(const char*) { dump(std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>>{}); }

  std::string writeNode(config::NodeConfig cfg) {
    std::string path = (dir_ / "node.json").string();
    EXPECT_TRUE(config::SaveNode(path, cfg));
    return path;
  }
  config::NodeConfig baseNode(const std::string& control = "") const {
    config::NodeConfig cfg;
    cfg.id = "relay one&x";  // goes into the session query percent-encoded
    cfg.controlUrl = control;
    cfg.identityPath = (dir_ / "relay.pem").string();
    cfg.receiptDir = (dir_ / "receipts").string();
    cfg.wireGuardPrivateKey = "cHJpdmF0ZQ==";
    cfg.wireGuardAddress = "10.66.0.1/24";
    cfg.wireGuardInterface = "wgtest0";
    return cfg;
  }

  fs::path dir_;
};

TEST_F(NodeCommands, WireGuardInitListenPortAndTexts) {
  const std::pair<const char*, const char*> cases[] = {
      {"203.0.113.5:51999", "ListenPort = 51999\n"}, {"[2001:db8::1]:51999", "ListenPort = 51999\n"},
      {"host:51820", "ListenPort = 51820\n"},        {":51999", "ListenPort = 51999\n"},
      {"203.0.113.5", "ListenPort = 51820\n"},  // no port named: the default
      {"[2001:db8::1]", "ListenPort = 51820\n"},     {"", "ListenPort = 51820\n"},
  };
  const std::string file = (dir_ / "wg" / "wgtest0.conf").string();
  for (const auto& [endpoint, want] : cases) {
    auto cfg = baseNode();
    cfg.wireGuardEndpoint = endpoint;
    std::string path = writeNode(cfg);
    auto r = runVorl({"node", "wireguard-init", "--config", path, "--state-dir", (dir_ / "wg").string()}, env());
    ASSERT_EQ(r.exit, 0) << endpoint << r.err;
    EXPECT_EQ(r.out,
              "Relay WireGuard config ready: " + file +
                  "\nNAT not applied. On Linux, enable forwarding and masquerade traffic on your egress interface.\n");
    EXPECT_EQ(slurp(file), "[Interface]\nPrivateKey = cHJpdmF0ZQ==\nAddress = 10.66.0.1/24\n" + std::string(want))
        << endpoint;
  }
  // A port no interface can listen on stops the command before it writes anything.
  const std::pair<const char*, const char*> refused[] = {
      {"203.0.113.5:70000",
       "wireGuardEndpoint \"203.0.113.5:70000\": port \"70000\" is not a number from 1 to 65535\n"},
      {"[2001:db8::1]:0", "wireGuardEndpoint \"[2001:db8::1]:0\": port \"0\" is not a number from 1 to 65535\n"},
      {"203.0.113.5:7000x",
       "wireGuardEndpoint \"203.0.113.5:7000x\": port \"7000x\" is not a number from 1 to 65535\n"},
      {"host:-1", "wireGuardEndpoint \"host:-1\": port \"-1\" is not a number from 1 to 65535\n"},
      {"host:", "wireGuardEndpoint \"host:\": port \"\" is not a number from 1 to 65535\n"},
      {"2001:db8::1:51820", "wireGuardEndpoint: address 2001:db8::1:51820: too many colons in address\n"},
  };
  for (const auto& [endpoint, want] : refused) {
    fs::remove_all(dir_ / "wg");
    auto cfg = baseNode();
    cfg.wireGuardEndpoint = endpoint;
    auto r =
        runVorl({"node", "wireguard-init", "--config", writeNode(cfg), "--state-dir", (dir_ / "wg").string()}, env());
    EXPECT_EQ(r.exit, 1) << endpoint;
    EXPECT_EQ(r.err, want);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(dir_ / "wg")) << endpoint;
  }
  EXPECT_TRUE(tools().empty());

  auto noKey = baseNode();
  noKey.wireGuardPrivateKey.clear();
  auto r = runVorl({"node", "wireguard-init", "--config", writeNode(noKey)}, env());
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(
      r.err,
      "node config missing wireGuardPrivateKey; run `vorl node init` with wg installed or add the key manually\n");
  auto badAddress = baseNode();
  badAddress.wireGuardAddress = "10.66.0.1";
  r = runVorl({"node", "wireguard-init", "--config", writeNode(badAddress)}, env());
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.err, "parse prefix \"10.66.0.1\": no '/'\n");
}

TEST_F(NodeCommands, ApplyNATRunsTheRuleCommands) {
  auto cfg = baseNode();
  cfg.natInterface = "eth9";
  std::string path = writeNode(cfg);
  const std::string check = "iptables -t nat -C POSTROUTING -s 10.66.0.0/24 -o eth9 -j MASQUERADE";
  const std::string append = "iptables -t nat -A POSTROUTING -s 10.66.0.0/24 -o eth9 -j MASQUERADE";
  struct Case {
    const char* missing;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"0", {"sysctl -w net.ipv4.ip_forward=1", check}},  // the rule is there already
      {"1", {"sysctl -w net.ipv4.ip_forward=1", check, append}},
  };
  for (const auto& c : cases) {
    fs::remove(dir_ / "tools.log");
    auto r = runVorl({"node", "wireguard-init", "--config", path, "--state-dir", (dir_ / "wg").string(), "--apply-nat"},
                     env({{"RULE_MISSING", c.missing}}));
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(tools(), c.want);
    EXPECT_EQ(r.out.find("NAT not applied"), std::string::npos);
  }
  // A failing tool ends the command with its text.
  writeScript(dir_ / "bin" / "sysctl", "echo 'permission denied' >&2; exit 4\n");
  auto r = runVorl({"node", "wireguard-init", "--config", path, "--state-dir", (dir_ / "wg").string(), "--apply-nat"},
                   env());
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.err, "sysctl -w net.ipv4.ip_forward=1: exit status 4: permission denied\n");
  cfg.natInterface.clear();
  r = runVorl(
      {"node", "wireguard-init", "--config", writeNode(cfg), "--state-dir", (dir_ / "wg").string(), "--apply-nat"},
      env());
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.err, "natInterface is required in node config or via node init --nat-interface\n");
}

// Peer sync reads closed sessions page by page from where its ledger left
// them, less a margin; allocated and active ones stay whole lists.
TEST_F(NodeCommands, ClosedSessionsAreReadInPagesFromTheLedgersCursor) {
  // 1002 closed sessions, ten per second, in (last change, id) order.
  constexpr std::int64_t kBase = 1741064767;  // 2025-03-04T05:06:07Z
  auto stamp = [](std::int64_t unix) {
    std::time_t t = unix;
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::ostringstream out;
    out << std::put_time(&tm, "%Y-%m-%dT%H:%M:%SZ");
    return out.str();
  };
  std::vector<std::pair<std::int64_t, protocol::Session>> closed;
  for (int i = 0; i < 1002; ++i) {
    protocol::Session s;
    s.id = fmt::format("{:032x}", i);
    s.relayId = "relay one&x";
    s.clientWireGuardPublicKey = kClientA;
    s.clientAddress = "10.66.0.2/32";
    s.status = "closed";
    s.createdAt = s.updatedAt = stamp(kBase + i / 10);
    closed.emplace_back(kBase + i / 10, s);
  }
  // A stand-in that pages as the control plane does.
  vorl::testing::LoopbackServer control([&](const vorl::testing::ReceivedRequest& req) {
    // The values of these queries need no decoding.
    auto value = [&](const std::string& key) {
      auto at = req.target.find("&" + key + "=");
      if (at == std::string::npos) return std::string();
      at += key.size() + 2;
      return req.target.substr(at, req.target.find('&', at) - at);
    };
    std::vector<protocol::Session> page;
    if (req.target.find("status=closed") != std::string::npos) {
      const std::int64_t since = std::stoll(value("updatedSince"));
      const std::string after = value("afterId");
      const std::size_t limit = std::stoul(value("limit"));
      for (const auto& [second, s] : closed) {
        if ((second > since || (second == since && s.id > after)) && page.size() < limit) page.push_back(s);
      }
    }
    return vorl::testing::Reply{vorl::testing::answer("200 OK", protocol::encode(page))};
  });
  auto cfg = baseNode(control.url());
  const std::string path = writeNode(cfg);
  auto sync = [&] { return runVorl({"node", "sync-peers", "--config", path, "--interface", "wgtest0"}, env()); };
  auto closedQueries = [&] {
    std::vector<std::string> out;
    for (const auto& r : control.requests()) {
      if (r.target.find("status=closed") != std::string::npos) out.push_back(r.target);
      if (r.target.find("status=allocated") != std::string::npos) {
        EXPECT_EQ(r.target, "/api/sessions?relayId=relay+one%26x&status=allocated");
      }
    }
    return out;
  };
  const std::string query = "/api/sessions?relayId=relay+one%26x&status=closed";

  auto first = sync();
  ASSERT_EQ(first.exit, 0) << first.err;
  // A full page is followed from its last session, a short one ends the read.
  EXPECT_EQ(closedQueries(), (std::vector<std::string>{query + "&updatedSince=0&afterId=&limit=1000",
                                                       fmt::format("{}&updatedSince={}&afterId={}&limit=1000", query,
                                                                   kBase + 99, closed[999].second.id)}));
  {
    auto ledger = accounting::LedgerFile::open(Context::background(),
                                               (dir_ / "receipts" / "wireguard-wgtest0.ledger.json").string());
    ASSERT_TRUE(ledger);
    EXPECT_EQ(ledger->ledger().closedSince, kBase + 100);
    EXPECT_EQ(ledger->ledger().closedAfterId, closed[1001].second.id);
  }

  auto second = sync();
  ASSERT_EQ(second.exit, 0) << second.err;
  auto queries = closedQueries();
  ASSERT_EQ(queries.size(), 3u);
  EXPECT_EQ(queries[2], fmt::format("{}&updatedSince={}&afterId=&limit=1000", query, kBase + 100 - 60));
}

// A control plane that lists whatever it likes: peer sync gives a peer only
// one /32 of the pool, never the relay's own address nor one another key
// holds; the others are skipped with their reasons, one log line each, and
// the sessions listed after them still go in.
TEST_F(NodeCommands, PeerSyncInstallsOnlyWhatThePoolAllows) {
  const std::string outside = "is not one address of 10.66.0.2/32 to 10.66.0.254/32";
  const std::string own = "is the relay's own tunnel address";
  const std::string other = std::string(42, 'Z') + "A=";  // a peer of the interface no session holds
  struct Case {
    const char* status;
    std::string address;
    std::string refusal;  // after the quoted address; empty: installed
  };
  const std::vector<Case> cases = {
      {"allocated", "10.66.0.3/32", ""},
      {"allocated", "0.0.0.0/0", outside},
      {"allocated", "10.66.0.2/32", "is routed to peer " + other},
      {"allocated", "10.66.0.1/32", own},
      {"allocated", "10.66.0.250/32", own},  // the interface's own, from the node file
      {"allocated", "10.66.0.9/32, ::/0, 192.168.0.0/16", outside},
      {"allocated", "10.66.0.7/32 x", outside},
      {"allocated", "10.66.0.7/32,::/0", outside},
      {"allocated", "10.66.1.7/32", outside},
      {"allocated", "192.168.0.7/32", outside},
      {"allocated", "10.66.0.255/32", outside},
      {"allocated", "10.66.0.07/32", outside},
      {"allocated", " 10.66.0.7/32", outside},
      {"allocated", "10.66.0.7", outside},
      {"allocated", "10.66.0.7/24", outside},
      {"allocated", "", outside},
      {"allocated", "10.66.0.4/32", ""},
      {"allocated", "10.66.0.4/32", "is held by session 00000000000000000000000000000011"},
      {"allocated", "10.66.0.254/32", ""},
      {"active", "10.66.0.0/24", outside},
      {"active", "10.66.0.6/32", ""},
  };
  std::map<std::string, std::vector<protocol::Session>> lists;
  std::vector<protocol::Session> all;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    protocol::Session s;
    s.id = fmt::format("{:032x}", i + 1);
    s.relayId = "relay one&x";
    s.clientWireGuardPublicKey = std::string(42, static_cast<char>('B' + i)) + "A=";
    s.clientAddress = cases[i].address;
    s.status = cases[i].status;
    s.createdAt = s.updatedAt = "2025-03-04T05:06:07Z";
    lists[s.status].push_back(s);
    all.push_back(s);
  }
  vorl::testing::LoopbackServer control([&](const vorl::testing::ReceivedRequest& req) {
    if (req.method == "POST") return vorl::testing::Reply{vorl::testing::answer("200 OK", protocol::encode(all[0]))};
    std::vector<protocol::Session> answer;
    for (const auto& [status, list] : lists) {
      if (req.target.find("&status=" + status) != std::string::npos) answer = list;
    }
    if (req.target.starts_with("/api/accounting/")) return vorl::testing::Reply{vorl::testing::answer("200 OK", "[]")};
    return vorl::testing::Reply{vorl::testing::answer("200 OK", protocol::encode(answer))};
  });
  auto cfg = baseNode(control.url());
  cfg.wireGuardAddress = "10.66.0.250/24";
  const std::string path = writeNode(cfg);
  dump({{other, 0, 0}});  // at 10.66.0.2/32

  // In list order, the allocated sessions before the active ones.
  std::string installed, skipped, shown, sets;
  std::vector<std::string> activated;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const protocol::Session& s = all[i];
    std::string line;
    if (cases[i].refusal.empty()) {
      line = "peer " + s.clientWireGuardPublicKey + " allowed-ips " + s.clientAddress + "\n";
      installed += line;
      sets += "wg set wgtest0 peer " + s.clientWireGuardPublicKey + " allowed-ips " + s.clientAddress + "\n";
      if (s.status == "allocated") activated.push_back(s.id);
    } else {
      line = "session " + s.id + " skipped: client address " + text::quote(s.clientAddress) + " " + cases[i].refusal +
             "\n";
      skipped += line;
    }
    shown += line;
  }
  auto setCalls = [&] {
    std::string out;
    for (const auto& t : tools()) {
      if (t.starts_with("wg set")) out += t + "\n";
    }
    return out;
  };

  // A dry run shows the same: the peers it would set, and what it skips.
  auto dry = runVorl({"node", "sync-peers", "--config", path, "--interface", "wgtest0", "--dry-run"}, env());
  ASSERT_EQ(dry.exit, 0) << dry.err;
  EXPECT_EQ(setCalls(), "");
  EXPECT_EQ(dry.err, skipped);
  EXPECT_EQ(dry.out, shown);

  auto sync = runVorl({"node", "sync-peers", "--config", path, "--interface", "wgtest0"}, env());
  ASSERT_EQ(sync.exit, 0) << sync.err;
  EXPECT_EQ(sync.out, installed);
  EXPECT_EQ(sync.err, skipped);
  EXPECT_EQ(setCalls(), sets);
  std::vector<std::string> posted;
  for (const auto& r : control.requests()) {
    if (r.method != "POST") continue;
    protocol::ActivateSessionRequest req;
    ASSERT_TRUE(protocol::decode(r.body, req, protocol::Trailing::Ignore)) << r.body;
    posted.push_back(req.sessionId);
  }
  EXPECT_EQ(posted, activated);
}

// A control plane with the relay registered, and clients that ask it for sessions.
class NodeWithControl : public NodeCommands {
 protected:
  void SetUp() override {
    NodeCommands::SetUp();
    control_ = std::make_unique<ControlServer>();
    cfg_ = baseNode("http://127.0.0.1:" + std::to_string(control_->port()) + "/");
    path_ = writeNode(cfg_);
    auto keys = identity::LoadOrCreate(cfg_.identityPath);
    ASSERT_TRUE(keys);
    relayKeys_ = *keys;
    if (!registersInSetUp()) return;
    protocol::RegisterRelayRequest reg;
    reg.id = cfg_.id;
    reg.name = "test";
    reg.publicUrl = "127.0.0.1:9000";
    reg.publicKey = identity::PublicKeyString(keys->publicKey);
    reg.wireGuardPublicKey = "relayWG=";
    reg.wireGuardEndpoint = "127.0.0.1:51820";
    reg.timestamp = std::time(nullptr);
    reg.signature = identity::Sign(keys->privateKey, protocol::RegisterMessage(reg));
    auto r = call(control_->port(), "POST", "/api/relays/register", protocol::encode(reg));
    ASSERT_EQ(r.status, 200) << r.body;
  }

  // Registers the relay with the file's key before the test.
  virtual bool registersInSetUp() const { return true; }

  protocol::Session newSession(const std::string& wgKey) {
    auto id = identity::LoadOrCreate((dir_ / ("client-" + wgKey + ".pem")).string());
    protocol::CreateSessionRequest req;
    req.clientPublicKey = identity::PublicKeyString(id->publicKey);
    req.clientWireGuardPublicKey = wgKey;
    req.timestamp = std::time(nullptr);
    req.signature = identity::Sign(id->privateKey, protocol::CreateSessionMessage(req));
    auto r = call(control_->port(), "POST", "/api/sessions", protocol::encode(req));
    protocol::Session s;
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(protocol::decode(r.body, s, protocol::Trailing::Ignore));
    return s;
  }
  void closeSession(const protocol::Session& s) {
    auto id = identity::LoadOrCreate((dir_ / ("client-" + s.clientWireGuardPublicKey + ".pem")).string());
    protocol::CloseSessionRequest req;
    req.sessionId = s.id;
    req.timestamp = std::time(nullptr);
    req.signature = identity::Sign(id->privateKey, protocol::CloseSessionMessage(req));
    auto r = call(control_->port(), "POST", "/api/sessions/close", protocol::encode(req));
    ASSERT_EQ(r.status, 200) << r.body;
  }
  std::vector<accounting::SessionReceipt> receipts() {
    auto r = call(control_->port(), "GET", "/api/accounting/receipts?limit=100");
    std::vector<accounting::SessionReceipt> out;
    EXPECT_TRUE(protocol::decode(r.body, out, protocol::Trailing::Ignore));
    return out;
  }
  // Bytes in and out of the accepted receipts of one session.
  std::pair<std::uint64_t, std::uint64_t> billed(const std::string& sessionId) {
    std::uint64_t in = 0, out = 0;
    for (const auto& r : receipts()) {
      if (r.sessionId.rfind(sessionId, 0) != 0) continue;
      in += r.bytesIn;
      out += r.bytesOut;
    }
    return {in, out};
  }
  Outcome vorl(std::vector<std::string> args) { return runVorl(args, env()); }
  // The two ways a ledger is lost: alone, or with the whole receipt folder.
  std::vector<std::pair<std::string, std::function<void()>>> ledgerLosses() const {
    const fs::path receiptDir = dir_ / "receipts";
    return {{"ledger", [receiptDir] { fs::remove(receiptDir / "wireguard-wgtest0.ledger.json"); }},
            {"receipt folder", [receiptDir] { fs::remove_all(receiptDir); }}};
  }

  std::unique_ptr<ControlServer> control_;
  config::NodeConfig cfg_;
  std::string path_;
  identity::KeyPair relayKeys_;
};

TEST_F(NodeWithControl, SyncPeersInstallsActivatesAndRecords) {
  auto none = vorl({"node", "sync-peers", "--config", path_, "--interface", "wgtest0"});
  ASSERT_EQ(none.exit, 0) << none.err;
  EXPECT_EQ(none.out, "No allocated sessions to sync.\n");

  auto s = newSession(kClientA);
  // A dry run prints and changes nothing, even without a readable key.
  fs::rename(cfg_.identityPath, cfg_.identityPath + ".away");
  fs::create_directories(cfg_.identityPath);
  auto dry = vorl({"node", "sync-peers", "--config", path_, "--interface", "wgtest0", "--dry-run"});
  fs::remove(cfg_.identityPath);
  fs::rename(cfg_.identityPath + ".away", cfg_.identityPath);
  ASSERT_EQ(dry.exit, 0) << dry.err;
  EXPECT_EQ(dry.out, "peer " + kClientA + " allowed-ips " + s.clientAddress + "\n");
  for (const auto& t : tools()) EXPECT_EQ(t.rfind("wg set", 0), std::string::npos) << t;

  fs::remove(dir_ / "tools.log");
  auto sync = vorl({"node", "sync-peers", "--config", path_, "--interface", "wgtest0"});
  ASSERT_EQ(sync.exit, 0) << sync.err;
  EXPECT_EQ(sync.out, "peer " + kClientA + " allowed-ips " + s.clientAddress + "\n");
  auto calls = tools();
  EXPECT_NE(
      std::find(calls.begin(), calls.end(), "wg set wgtest0 peer " + kClientA + " allowed-ips " + s.clientAddress),
      calls.end());
  auto active = call(control_->port(), "GET", "/api/sessions?relayId=relay+one%26x&status=active");
  EXPECT_NE(active.body.find(s.id), std::string::npos) << active.body;
  auto ledger = slurp(dir_ / "receipts" / "wireguard-wgtest0.ledger.json");
  EXPECT_NE(ledger.find(s.id), std::string::npos);
  EXPECT_NE(ledger.find("\"installed\": true"), std::string::npos) << ledger;

  auto noId = cfg_;
  noId.id.clear();
  auto r = vorl({"node", "sync-peers", "--config", writeNode(noId)});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.err, "relay id is required; run `vorl node init` or pass -relay-id\n");
}

TEST_F(NodeWithControl, AccountingBillsIncreasesAndSetsRefusalsAside) {
  auto s = newSession(kClientA);
  ASSERT_EQ(vorl({"node", "sync-peers", "--config", path_, "--interface", "wgtest0"}).exit, 0);
  auto account = [&] { return vorl({"node", "submit-accounting", "--config", path_, "--interface", "wgtest0"}); };

  dump({{kClientA, 1000, 400}, {"stranger=", 5, 5}});
  auto first = account();
  ASSERT_EQ(first.exit, 0) << first.err;
  EXPECT_EQ(first.out, "receipt session=" + s.id + " rx=1000 tx=400\n");
  auto quiet = account();  // nothing new: no receipt, no line
  ASSERT_EQ(quiet.exit, 0) << quiet.err;
  EXPECT_EQ(quiet.out, "");

  // A receipt an older ledger kept moves into the outbox; refused, it is set
  // aside and never holds up later ones.
  std::string ledgerPath = (dir_ / "receipts" / "wireguard-wgtest0.ledger.json").string();
  {
    auto file = accounting::LedgerFile::open(Context::background(), ledgerPath);
    ASSERT_TRUE(file);
    accounting::SessionReceipt bogus;
    bogus.sessionId = "bogus";
    bogus.relayId = cfg_.id;
    bogus.target = "wireguard";
    bogus.relayPubKey = identity::PublicKeyString(relayKeys_.publicKey);
    bogus.signature = "not-a-signature";
    file->ledger().pending.push_back(bogus);
    ASSERT_TRUE(file->save());
  }
  dump({{kClientA, 1500, 450}});
  auto second = account();
  ASSERT_EQ(second.exit, 0) << second.err;
  EXPECT_EQ(second.out, "receipt session=" + s.id + "-2 rx=500 tx=50\n");
  EXPECT_EQ(second.err.rfind("receipt bogus refused: 400 ", 0), 0u) << second.err;
  auto ledger = slurp(ledgerPath);
  EXPECT_EQ(ledger.find("bogus"), std::string::npos) << ledger;
  const fs::path rejected = dir_ / "receipts" / "outbox" / "rejected";
  EXPECT_EQ(slurp(rejected / "bogus.reason").rfind("400 ", 0), 0u);
  EXPECT_TRUE(fs::exists(rejected / "bogus"));
  EXPECT_TRUE(fs::is_empty(dir_ / "receipts" / "outbox" / "pending"));

  // Counters that went down (the peer was made again) count from zero.
  dump({{kClientA, 70, 7}});
  auto third = account();
  EXPECT_EQ(third.out, "receipt session=" + s.id + "-3 rx=70 tx=7\n");

  std::uint64_t in = 0;
  for (const auto& r : receipts()) {
    if (r.sessionId.rfind(s.id, 0) == 0) in += r.bytesIn;
    EXPECT_TRUE(accounting::Verify(r)) << r.sessionId;
  }
  EXPECT_EQ(in, 1570u);
  EXPECT_TRUE(fs::exists(dir_ / "receipts" / (s.id + "-2.json")));
}

// A crash after a bill reached the outbox but before the ledger was saved:
// the next pass neither bills those bytes again nor loses the new ones.
TEST_F(NodeWithControl, ABillKeptBeforeACrashIsNeitherRepeatedNorLost) {
  auto s = newSession(kClientA);
  ASSERT_EQ(vorl({"node", "sync-peers", "--config", path_, "--interface", "wgtest0"}).exit, 0);
  auto account = [&] { return vorl({"node", "submit-accounting", "--config", path_, "--interface", "wgtest0"}); };
  const fs::path ledgerPath = dir_ / "receipts" / "wireguard-wgtest0.ledger.json";
  const std::string unsaved = slurp(ledgerPath);

  dump({{kClientA, 1000, 400}});
  ASSERT_EQ(account().out, "receipt session=" + s.id + " rx=1000 tx=400\n");
  std::ofstream(ledgerPath, std::ios::trunc) << unsaved;
  dump({{kClientA, 1500, 450}});
  auto next = account();
  ASSERT_EQ(next.exit, 0) << next.err;
  EXPECT_EQ(next.out, "receipt session=" + s.id + "-2 rx=500 tx=50\n");

  const auto [in, out] = billed(s.id);
  EXPECT_EQ(in, 1500u);
  EXPECT_EQ(out, 450u);
}

// A lost ledger: the next receipt of a session takes a new id past those
// the control plane holds and bills only the increase over them, whether the
// receipt files are still on disk or gone with the ledger.
TEST_F(NodeWithControl, ADeletedLedgerSwallowsNoIncrease) {
  for (const auto& [what, lose] : ledgerLosses()) {
    auto s = newSession(what == "ledger" ? kClientA : kClientB);
    const std::string key = s.clientWireGuardPublicKey;
    ASSERT_EQ(vorl({"node", "sync-peers", "--config", path_, "--interface", "wgtest0"}).exit, 0);
    auto account = [&] { return vorl({"node", "submit-accounting", "--config", path_, "--interface", "wgtest0"}); };
    dump({{key, 1000, 400}});
    ASSERT_EQ(account().out, "receipt session=" + s.id + " rx=1000 tx=400\n") << what;
    lose();
    dump({{key, 1500, 450}});
    auto next = account();
    ASSERT_EQ(next.exit, 0) << what << next.err;
    EXPECT_EQ(next.out, "receipt session=" + s.id + "-2 rx=500 tx=50\n") << what;

    const auto [in, out] = billed(s.id);
    EXPECT_EQ(in, 1500u) << what;
    EXPECT_EQ(out, 450u) << what;
    closeSession(s);
    ASSERT_EQ(vorl({"node", "sync-peers", "--config", path_, "--interface", "wgtest0"}).exit, 0);
  }
}

// A ledger lost while a session was open, and the session closed before the
// next pass: its peer still goes, after a final receipt of the increase.
TEST_F(NodeWithControl, ASessionClosedAfterItsLedgerWasLostEndsWithAFinalReceipt) {
  for (const auto& [what, lose] : ledgerLosses()) {
    auto s = newSession(what == "ledger" ? kClientA : kClientB);
    const std::string key = s.clientWireGuardPublicKey;
    auto sync = [&] { return vorl({"node", "sync-peers", "--config", path_, "--interface", "wgtest0"}); };
    ASSERT_EQ(sync().exit, 0);
    dump({{key, 1000, 400}});
    ASSERT_EQ(vorl({"node", "submit-accounting", "--config", path_, "--interface", "wgtest0"}).exit, 0);
    lose();
    dump({{key, 1600, 470}});
    closeSession(s);
    fs::remove(dir_ / "tools.log");
    auto ended = sync();
    ASSERT_EQ(ended.exit, 0) << what << ended.err;
    EXPECT_NE(ended.out.find("remove peer " + key + " session=" + s.id), std::string::npos) << what << ended.out;
    auto calls = tools();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "wg set wgtest0 peer " + key + " remove"), calls.end()) << what;
    const auto [in, out] = billed(s.id);
    EXPECT_EQ(in, 1600u) << what;
    EXPECT_EQ(out, 470u) << what;
    dump({});
  }
}

// A receipt folder of the release before the outbox: the bills its ledger
// kept pending, and those it set aside for a reason that passes, are sent;
// one refused for good stays aside with its reason.
TEST_F(NodeWithControl, AnOlderReleasesPendingAndSetAsideBillsAreSent) {
  auto s = newSession(kClientA);
  ASSERT_EQ(vorl({"node", "sync-peers", "--config", path_, "--interface", "wgtest0"}).exit, 0);
  const fs::path receiptDir = dir_ / "receipts";
  const fs::path ledgerPath = receiptDir / "wireguard-wgtest0.ledger.json";
  auto signedReceipt = [&](const std::string& id, std::uint64_t in, std::uint64_t out) {
    auto r = accounting::NewSessionReceipt(id, cfg_.id, s.clientPublicKey, "wireguard", std::time(nullptr) - 60, in,
                                           out, identity::PublicKeyString(relayKeys_.publicKey));
    return accounting::Sign(relayKeys_.privateKey, r);
  };
  accounting::Ledger ledger;
  {
    auto current = accounting::LedgerFile::open(Context::background(), ledgerPath.string());
    ASSERT_TRUE(current);
    ledger = current->ledger();
  }
  ASSERT_EQ(ledger.sessions.size(), 1u);
  // Billed twice: the first bill never went out, the second was refused
  // while the control plane had forgotten the relay.
  ledger.sessions[0].billedIn = 1500;
  ledger.sessions[0].billedOut = 450;
  ledger.sessions[0].receipts = 2;
  ledger.pending = {signedReceipt(s.id, 1000, 400)};
  ledger.refused = {{s.id + "-2", "404 Not Found: relay not registered"}, {"other", "400 Bad Request: bad signature"}};
  ASSERT_TRUE(accounting::WriteReceiptFile(receiptDir.string(), ledger.pending[0]));
  ASSERT_TRUE(accounting::WriteReceiptFile(receiptDir.string(), signedReceipt(s.id + "-2", 500, 50)));
  ASSERT_TRUE(accounting::WriteReceiptFile(receiptDir.string(), signedReceipt("other", 7, 7)));
  std::ofstream(ledgerPath, std::ios::trunc) << protocol::encode(ledger);

  dump({{kClientA, 1500, 450}});
  auto account = vorl({"node", "submit-accounting", "--config", path_, "--interface", "wgtest0"});
  ASSERT_EQ(account.exit, 0) << account.err;
  EXPECT_EQ(account.out, "");
  const auto [in, out] = billed(s.id);
  EXPECT_EQ(in, 1500u);
  EXPECT_EQ(out, 450u);
  EXPECT_EQ(billed("other"), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  EXPECT_EQ(slurp(receiptDir / "outbox" / "rejected" / "other.reason"), "400 Bad Request: bad signature");
  EXPECT_TRUE(fs::is_empty(receiptDir / "outbox" / "pending"));
}

// A truncated ledger: its previous copy stands in, the receipts made since
// that copy are found on disk, and nothing is lost or billed twice. Without
// a good copy the node bills nothing and says why.
TEST_F(NodeWithControl, ATruncatedLedgerLosesNothing) {
  auto s = newSession(kClientA);
  ASSERT_EQ(vorl({"node", "sync-peers", "--config", path_, "--interface", "wgtest0"}).exit, 0);
  auto account = [&] { return vorl({"node", "submit-accounting", "--config", path_, "--interface", "wgtest0"}); };
  const fs::path ledgerPath = dir_ / "receipts" / "wireguard-wgtest0.ledger.json";
  dump({{kClientA, 1000, 400}});
  ASSERT_EQ(account().out, "receipt session=" + s.id + " rx=1000 tx=400\n");
  dump({{kClientA, 1500, 450}});
  ASSERT_EQ(account().out, "receipt session=" + s.id + "-2 rx=500 tx=50\n");
  const std::string whole = slurp(ledgerPath);
  std::ofstream(ledgerPath, std::ios::trunc) << whole.substr(0, whole.size() / 3);

  dump({{kClientA, 1800, 500}});
  auto next = account();
  ASSERT_EQ(next.exit, 0) << next.err;
  EXPECT_EQ(next.out, "receipt session=" + s.id + "-3 rx=300 tx=50\n");
  EXPECT_NE(next.err.find("ledger " + ledgerPath.string() + " is damaged"), std::string::npos) << next.err;
  EXPECT_TRUE(fs::exists(ledgerPath.string() + ".damaged"));
  const auto [in, out] = billed(s.id);
  EXPECT_EQ(in, 1800u);
  EXPECT_EQ(out, 500u);

  std::ofstream(ledgerPath, std::ios::trunc) << "{";
  std::ofstream(ledgerPath.string() + ".prev", std::ios::trunc) << "";
  dump({{kClientA, 2000, 600}});
  auto refused = account();
  EXPECT_EQ(refused.exit, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err.rfind("ledger " + ledgerPath.string() + " is damaged and has no good copy: ", 0), 0u)
      << refused.err;
  EXPECT_EQ(slurp(ledgerPath), "{");
}

TEST_F(NodeWithControl, ClosedSessionsLoseTheirPeersAfterAFinalReceipt) {
  auto a = newSession(kClientA);
  auto b = newSession(kClientB);
  auto sync = [&](std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"node", "sync-peers", "--config", path_, "--interface", "wgtest0"};
    args.insert(args.end(), extra.begin(), extra.end());
    return vorl(args);
  };
  ASSERT_EQ(sync().exit, 0);
  dump({{kClientA, 300, 30}, {kClientB, 200, 20}, {"manual=", 9, 9}});
  ASSERT_EQ(vorl({"node", "submit-accounting", "--config", path_, "--interface", "wgtest0"}).exit, 0);

  dump({{kClientA, 350, 30}, {kClientB, 200, 20}, {"manual=", 9, 9}});
  closeSession(a);
  auto dry = sync({"--dry-run"});
  ASSERT_EQ(dry.exit, 0) << dry.err;
  EXPECT_EQ(dry.out, "No allocated sessions to sync.\nremove peer " + kClientA + " session=" + a.id + "\n");

  fs::remove(dir_ / "tools.log");
  auto real = sync();
  ASSERT_EQ(real.exit, 0) << real.err;
  EXPECT_EQ(real.out, dry.out);
  auto calls = tools();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "wg set wgtest0 peer " + kClientA + " remove"), calls.end());
  for (const auto& c : calls) {
    EXPECT_EQ(c.find(kClientB), std::string::npos) << c;   // an open session's peer stays
    EXPECT_EQ(c.find("manual="), std::string::npos) << c;  // one the node did not install is never touched
  }
  bool final = false;
  for (const auto& r : receipts()) final = final || (r.sessionId == a.id + "-2" && r.bytesIn == 50);
  EXPECT_TRUE(final);

  // A peer missing from the interface (a reboot) comes back for its active session, once.
  dump({{"manual=", 9, 9}});
  fs::remove(dir_ / "tools.log");
  auto again = sync();
  ASSERT_EQ(again.exit, 0) << again.err;
  EXPECT_EQ(again.out, "No allocated sessions to sync.\npeer " + kClientB + " allowed-ips " + b.clientAddress + "\n");
  calls = tools();
  EXPECT_NE(
      std::find(calls.begin(), calls.end(), "wg set wgtest0 peer " + kClientB + " allowed-ips " + b.clientAddress),
      calls.end());
  // Made again, its counters start from zero and are billed from there.
  dump({{kClientB, 40, 4}, {"manual=", 9, 9}});
  auto account = vorl({"node", "submit-accounting", "--config", path_, "--interface", "wgtest0"});
  EXPECT_EQ(account.out, "receipt session=" + b.id + "-2 rx=40 tx=4\n");
}

// A pass reads the closed sessions changed since the ledger's cursor, less a
// 60-second margin: one closed longer before is not read again, a new one is.
TEST_F(NodeWithControl, ClosedSessionsBeforeTheMarginAreNotReadAgain) {
  auto sync = [&] { return vorl({"node", "sync-peers", "--config", path_, "--interface", "wgtest0"}); };
  auto a = newSession(kClientA);
  ASSERT_EQ(sync().exit, 0);
  dump({{kClientA, 10, 1}});
  closeSession(a);
  auto removed = sync();
  ASSERT_EQ(removed.exit, 0) << removed.err;
  EXPECT_EQ(removed.out, "No allocated sessions to sync.\nremove peer " + kClientA + " session=" + a.id + "\n");

  // As if A had not been dealt with, under a cursor 61 seconds past its close.
  std::int64_t closedAt = 0;
  {
    auto file = accounting::LedgerFile::open(Context::background(),
                                             (dir_ / "receipts" / "wireguard-wgtest0.ledger.json").string());
    ASSERT_TRUE(file);
    closedAt = file->ledger().closedSince;
    EXPECT_NEAR(closedAt, std::time(nullptr), 5);
    EXPECT_EQ(file->ledger().closedAfterId, a.id);
    auto* entry = accounting::findSession(file->ledger(), a.id);
    ASSERT_NE(entry, nullptr);
    entry->closed = false;
    file->ledger().closedSince = closedAt + 61;
    ASSERT_TRUE(file->save());
  }
  auto b = newSession(kClientB);
  auto installed = sync();
  ASSERT_EQ(installed.exit, 0) << installed.err;
  EXPECT_EQ(installed.out, "peer " + kClientB + " allowed-ips " + b.clientAddress + "\n");
  dump({{kClientA, 10, 1}, {kClientB, 20, 2}});
  // B closes in a later second than A, inside the margin.
  for (int i = 0; i < 600 && std::time(nullptr) <= closedAt; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  closeSession(b);
  auto later = sync();
  ASSERT_EQ(later.exit, 0) << later.err;
  EXPECT_EQ(later.out, "No allocated sessions to sync.\nremove peer " + kClientB + " session=" + b.id + "\n");
}

// A peer with no traffic for the idle timeout ends from the relay's side:
// a final receipt, a relay-signed close, then the peer goes.
TEST_F(NodeWithControl, IdlePeersAreClosedByTheRelay) {
  auto a = newSession(kClientA);
  auto b = newSession(kClientB);
  ASSERT_EQ(vorl({"node", "sync-peers", "--config", path_, "--interface", "wgtest0"}).exit, 0);

  // Both were installed an hour ago; A's counters have stood still since, B's move now.
  const std::int64_t hourAgo = std::time(nullptr) - 3600;
  std::string ledgerPath = (dir_ / "receipts" / "wireguard-wgtest0.ledger.json").string();
  {
    auto file = accounting::LedgerFile::open(Context::background(), ledgerPath);
    ASSERT_TRUE(file);
    for (auto& e : file->ledger().sessions) {
      e.installedAt = hourAgo;
      e.quietIn = 100;
      e.quietOut = 10;
      e.quietSince = hourAgo;
    }
    ASSERT_TRUE(file->save());
  }
  dump({{kClientA, 100, 10}, {kClientB, 500, 50}});
  fs::remove(dir_ / "tools.log");
  auto sync = vorl({"node", "sync-peers", "--config", path_, "--interface", "wgtest0", "--peer-idle-timeout", "30m"});
  ASSERT_EQ(sync.exit, 0) << sync.err;
  EXPECT_EQ(sync.err, "closed idle session " + a.id + " and removed its peer " + kClientA + "\n");
  auto calls = tools();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "wg set wgtest0 peer " + kClientA + " remove"), calls.end());
  for (const auto& c : calls) EXPECT_EQ(c.find(kClientB + " remove"), std::string::npos) << c;

  auto closed = call(control_->port(), "GET", "/api/sessions?status=closed");
  EXPECT_NE(closed.body.find(a.id), std::string::npos) << closed.body;
  EXPECT_EQ(closed.body.find(b.id), std::string::npos) << closed.body;
  bool billed = false;
  for (const auto& r : receipts()) billed = billed || (r.sessionId == a.id && r.bytesIn == 100 && r.bytesOut == 10);
  EXPECT_TRUE(billed);
  auto ledger = slurp(ledgerPath);
  EXPECT_EQ(ledger.find(a.id), std::string::npos) << ledger;
  EXPECT_NE(ledger.find(b.id), std::string::npos) << ledger;

  // 0 never closes, however long the quiet.
  dump({{kClientB, 500, 50}});
  {
    auto file = accounting::LedgerFile::open(Context::background(), ledgerPath);
    ASSERT_TRUE(file);
    for (auto& e : file->ledger().sessions) e.installedAt = e.quietSince = hourAgo;
    ASSERT_TRUE(file->save());
  }
  auto never = vorl({"node", "sync-peers", "--config", path_, "--interface", "wgtest0", "--peer-idle-timeout", "0"});
  ASSERT_EQ(never.exit, 0) << never.err;
  EXPECT_EQ(never.err, "");
  auto active = call(control_->port(), "GET", "/api/sessions?status=active");
  EXPECT_NE(active.body.find(b.id), std::string::npos) << active.body;
}

// A removal that fails, or is cut short, leaves the closed session's peer to
// the next pass, which removes it without billing it again.
TEST_F(NodeWithControl, AFailedPeerRemovalIsTriedAgain) {
  auto a = newSession(kClientA);
  auto sync = [&] { return vorl({"node", "sync-peers", "--config", path_, "--interface", "wgtest0"}); };
  ASSERT_EQ(sync().exit, 0);
  dump({{kClientA, 300, 30}});
  closeSession(a);
  wgTool("*' remove') echo 'Unable to modify interface: Resource busy' >&2; exit 1;;");
  auto failed = sync();
  EXPECT_EQ(failed.exit, 1);
  EXPECT_NE(failed.err.find("Resource busy"), std::string::npos) << failed.err;

  wgTool();
  fs::remove(dir_ / "tools.log");
  auto again = sync();
  ASSERT_EQ(again.exit, 0) << again.err;
  EXPECT_EQ(again.out, "No allocated sessions to sync.\nremove peer " + kClientA + " session=" + a.id + "\n");
  auto calls = tools();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "wg set wgtest0 peer " + kClientA + " remove"), calls.end());

  // Gone now: later passes leave it alone.
  dump("");
  fs::remove(dir_ / "tools.log");
  ASSERT_EQ(sync().exit, 0);
  for (const auto& c : tools()) EXPECT_EQ(c.find(" remove"), std::string::npos) << c;
  std::uint64_t in = 0;
  for (const auto& r : receipts()) in += r.sessionId.rfind(a.id, 0) == 0 ? r.bytesIn : 0;
  EXPECT_EQ(in, 300u);
}

// The node stops right after `wg set` installed a peer, before its books were
// saved; the client's traffic meanwhile is still billed, from zero.
TEST_F(NodeWithControl, APassCutShortAfterInstallingBillsEveryByte) {
  auto a = newSession(kClientA);
  auto sync = [&] { return vorl({"node", "sync-peers", "--config", path_, "--interface", "wgtest0"}); };
  wgTool("*' allowed-ips '*) kill -9 $PPID;;");
  EXPECT_NE(sync().exit, 0);

  wgTool();
  dump({{kClientA, 1000, 400}});
  auto resumed = sync();
  ASSERT_EQ(resumed.exit, 0) << resumed.err;
  auto account = vorl({"node", "submit-accounting", "--config", path_, "--interface", "wgtest0"});
  ASSERT_EQ(account.exit, 0) << account.err;
  EXPECT_EQ(account.out, "receipt session=" + a.id + " rx=1000 tx=400\n");
}

// A closed session's address goes to the next session: its peer is removed
// before the new one is set, in the same pass; until then the address is
// routed to the old key, and no other key is given it.
TEST_F(NodeWithControl, AnAddressHandedOnIsInstalledInTheSamePass) {
  auto sync = [&] { return vorl({"node", "sync-peers", "--config", path_, "--interface", "wgtest0"}); };
  auto a = newSession(kClientA);
  ASSERT_EQ(sync().exit, 0);
  dump({{kClientA, 10, 1}});  // at 10.66.0.2/32
  closeSession(a);
  auto b = newSession(kClientB);
  ASSERT_EQ(b.clientAddress, a.clientAddress);
  fs::remove(dir_ / "tools.log");
  auto handed = sync();
  ASSERT_EQ(handed.exit, 0) << handed.err;
  EXPECT_EQ(handed.out, "remove peer " + kClientA + " session=" + a.id + "\npeer " + kClientB + " allowed-ips " +
                            b.clientAddress + "\n");
  EXPECT_EQ(handed.err, "");
  std::vector<std::string> changes;
  for (const auto& t : tools()) {
    if (t.starts_with("wg set")) changes.push_back(t);
  }
  EXPECT_EQ(changes, (std::vector<std::string>{"wg set wgtest0 peer " + kClientA + " remove",
                                               "wg set wgtest0 peer " + kClientB + " allowed-ips " + b.clientAddress}));
  auto active = call(control_->port(), "GET", "/api/sessions?status=active");
  EXPECT_NE(active.body.find(b.id), std::string::npos) << active.body;
}

// Any client may pick its WireGuard key. One that `wg` cannot take is
// skipped with a log line instead of stopping every later session's peer.
TEST_F(NodeWithControl, AMalformedClientKeyHoldsUpNoOtherSession) {
  auto bad = newSession("not-a-key");
  auto good = newSession(kClientA);
  wgTool("*' peer not-a-key '*) echo 'Key is not the correct length or format' >&2; exit 1;;");
  auto sync = vorl({"node", "sync-peers", "--config", path_, "--interface", "wgtest0"});
  ASSERT_EQ(sync.exit, 0) << sync.err;
  EXPECT_EQ(sync.out, "peer " + kClientA + " allowed-ips " + good.clientAddress + "\n");
  EXPECT_NE(sync.err.find(bad.id), std::string::npos) << sync.err;
  for (const auto& c : tools()) EXPECT_EQ(c.find("not-a-key"), std::string::npos) << c;
  auto active = call(control_->port(), "GET", "/api/sessions?status=active");
  EXPECT_NE(active.body.find(good.id), std::string::npos) << active.body;
  EXPECT_EQ(active.body.find(bad.id), std::string::npos) << active.body;
}

// A peer that could not be set for a long while (the interface was down)
// counts its idle time from when it was set at last, not from the first try.
TEST_F(NodeWithControl, IdleTimeCountsFromTheInstallThatWorked) {
  auto a = newSession(kClientA);
  auto sync = [&] {
    return vorl({"node", "sync-peers", "--config", path_, "--interface", "wgtest0", "--peer-idle-timeout", "30m"});
  };
  wgTool("*' allowed-ips '*) echo 'Unable to access interface: No such device' >&2; exit 1;;");
  EXPECT_EQ(sync().exit, 1);
  std::string ledgerPath = (dir_ / "receipts" / "wireguard-wgtest0.ledger.json").string();
  {
    auto file = accounting::LedgerFile::open(Context::background(), ledgerPath);
    ASSERT_TRUE(file);
    ASSERT_EQ(file->ledger().sessions.size(), 1u);
    file->ledger().sessions[0].installedAt = std::time(nullptr) - 3600;
    ASSERT_TRUE(file->save());
  }
  wgTool();
  dump({{kClientA, 0, 0}});
  auto back = sync();
  ASSERT_EQ(back.exit, 0) << back.err;
  EXPECT_EQ(back.err, "");
  auto active = call(control_->port(), "GET", "/api/sessions?status=active");
  EXPECT_NE(active.body.find(a.id), std::string::npos) << active.body;
}

// What a folder holds: every path under it, with the bytes of its files.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    if (rel == "tools.log") continue;  // the stand-ins' own notes
    out[rel] = e.is_regular_file() ? slurp(e.path()) : "<dir>";
  }
  return out;
}

// Dry runs only look: no folder, ledger, lock or key file appears, and a
// ledger that another pass holds locked is read all the same.
TEST_F(NodeWithControl, DryRunsLeaveNoFiles) {
  auto s = newSession(kClientA);
  ASSERT_EQ(vorl({"node", "sync-peers", "--config", path_, "--interface", "wgtest0"}).exit, 0);
  dump({{kClientA, 1000, 400}});
  const std::string dry = (dir_ / "dry.json").string();
  const std::string freshKey = (dir_ / "fresh" / "relay.pem").string();
  struct Case {
    const char* what;
    std::function<void(config::NodeConfig&)> edit;
    bool locked;
  };
  const Case cases[] = {
      {"no receipt folder and no key yet",
       [&](config::NodeConfig& c) {
         c.receiptDir = (dir_ / "fresh" / "receipts").string();
         c.identityPath = freshKey;
       },
       false},
      {"no receiptDir in the file",
       [&](config::NodeConfig& c) {
         c.receiptDir.clear();
         c.identityPath = freshKey;
       },
       false},
      {"a ledger held locked", [](config::NodeConfig&) {}, true},
  };
  for (const auto& c : cases) {
    auto cfg = cfg_;
    c.edit(cfg);
    ASSERT_TRUE(config::SaveNode(dry, cfg));
    std::optional<accounting::LedgerFile> held;
    if (c.locked) {
      auto file = accounting::LedgerFile::open(Context::background(),
                                               (dir_ / "receipts" / "wireguard-wgtest0.ledger.json").string());
      ASSERT_TRUE(file);
      held.emplace(std::move(*file));
    }
    const auto before = tree(dir_);
    auto sync = vorl({"node", "sync-peers", "--config", dry, "--interface", "wgtest0", "--dry-run"});
    EXPECT_EQ(sync.exit, 0) << c.what << sync.err;
    EXPECT_TRUE(sync.out.starts_with("No allocated sessions to sync.\n")) << c.what << sync.out;
    auto account = vorl({"node", "submit-accounting", "--config", dry, "--interface", "wgtest0", "--dry-run"});
    EXPECT_EQ(account.exit, 0) << c.what << account.err;
    EXPECT_EQ(account.out, "receipt session=" + s.id + " rx=1000 tx=400\n") << c.what;
    EXPECT_EQ(tree(dir_), before) << c.what;
  }

  // A file without receiptDir keeps its books in the default folder beside it.
  auto cfg = cfg_;
  cfg.receiptDir.clear();
  ASSERT_TRUE(config::SaveNode(dry, cfg));
  auto real = vorl({"node", "submit-accounting", "--config", dry, "--interface", "wgtest0"});
  ASSERT_EQ(real.exit, 0) << real.err;
  EXPECT_EQ(real.out, "receipt session=" + s.id + " rx=1000 tx=400\n");
  EXPECT_TRUE(fs::exists(dir_ / "dry-receipts" / "wireguard-wgtest0.ledger.json"));
}

// A relay the control plane knows only by the key given to `node run`.
class RelayWithIdentityFlag : public NodeWithControl {
 protected:
  bool registersInSetUp() const override { return false; }
};

// `node run --identity KEY`: the relay registers with KEY, and peer sync's
// activations, the tunnel bills and the idle close are signed with it too;
// the file's own key, registered nowhere, would be refused.
TEST_F(RelayWithIdentityFlag, EveryTaskOfTheNodeSignsWithIt) {
  const std::string flagKey = (dir_ / "flag.pem").string();
  auto keys = identity::LoadOrCreate(flagKey);
  ASSERT_TRUE(keys);
  const std::string keyText = identity::PublicKeyString(keys->publicKey);
  ASSERT_NE(keyText, identity::PublicKeyString(relayKeys_.publicKey));
  SpawnOptions opts;
  opts.env = env();
  relay::testing::BoundProcess node({"node",
                                     "run",
                                     "--config",
                                     path_,
                                     "--identity",
                                     flagKey,
                                     "--listen",
                                     "127.0.0.1:0",
                                     "--control",
                                     "http://127.0.0.1:" + std::to_string(control_->port()),
                                     "--wg-public-key",
                                     "relayWG=",
                                     "--wg-endpoint",
                                     "127.0.0.1:51820",
                                     "--sync-interval",
                                     "100ms",
                                     "--account-interval",
                                     "300ms",
                                     "--peer-idle-timeout",
                                     "3s"},
                                    "relay bound to 127.0.0.1:", opts);
  ASSERT_TRUE(node.waitForLog("registered with ")) << node.log();
  EXPECT_NE(call(control_->port(), "GET", "/api/relays").body.find("\"publicKey\":\"" + keyText + "\""),
            std::string::npos);
  auto s = newSession(kClientA);
  auto reaches = [&](const std::string& status) {
    const auto end = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < end) {
      if (call(control_->port(), "GET", "/api/sessions?status=" + status).body.find(s.id) != std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  ASSERT_TRUE(reaches("active")) << node.log();
  dump({{kClientA, 1000, 400}});
  // Then the counters stand still: the relay closes the session as idle.
  ASSERT_TRUE(reaches("closed")) << node.log();
  const auto end = std::chrono::steady_clock::now() + kPatience;
  while (billed(s.id) != std::pair<std::uint64_t, std::uint64_t>{1000, 400} && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(billed(s.id), (std::pair<std::uint64_t, std::uint64_t>{1000, 400})) << node.log();
  for (const auto& r : receipts()) {
    EXPECT_EQ(r.relayPubKey, keyText) << r.sessionId;
    EXPECT_TRUE(accounting::Verify(r)) << r.sessionId;
  }
  EXPECT_EQ(node.log().find("refused"), std::string::npos) << node.log();
  EXPECT_EQ(node.log().find("failed"), std::string::npos) << node.log();
}

}  // namespace
}  // namespace vorl::control::testing
