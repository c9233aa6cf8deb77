// The user's side end to end with the real commands: two clients initialise,
// connect in session mode and send through their tunnels from their
// allocated addresses; the relay accounts for them, a stake verified through
// the Solana stand-in earns a reward epoch, and a disconnect ends a tunnel,
// its session and the relay's peer.

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <regex>

#include "accounting/receipt.h"
#include "common/http.h"
#include "config/config.h"
#include "e2e/lab.h"
#include "e2e/traffic.h"
#include "protocol/codec.h"
#include "protocol/records.h"

namespace vorl::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kRelayId = "relay-cl";
// The stand-in's transfer: 250000000 raw units of the default mint from this wallet.
constexpr const char* kWallet = "7xKXtg2CW87d97TXJSDpbD5jBkheTqA83TZRuJosgAsU";
constexpr const char* kStakeTx =
    "5VERv8NMvzbJMEkV8xnrLkEaWRtSz9CosKDYjCJjBRnbJLgp8uirBgmQpjKhoR4tjF3ZpRzrFmBV6UjKdiSZkQUW";

// The first match of `re`'s group 1 in a background program's log, within 30 s.
std::string awaitLog(Background& program, const std::regex& re) {
  std::smatch m;
  std::string log;
  eventually(
      [&] {
        log = program.log();
        return std::regex_search(log, m, re) || !program.running();
      },
      30s);
  if (!std::regex_search(log, m, re)) throw std::runtime_error("not in the log: " + log);
  return m[1];
}

class ClientEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      if (std::getenv("CI") != nullptr) FAIL() << "the tunnel test needs root";
      GTEST_SKIP() << "the tunnel test needs root (network namespaces)";
    }
    lab_ = std::make_unique<Lab>("cl", std::vector<std::string>{"relay", "a", "b"});
    work_ = fs::temp_directory_path() / ("vorl-e2e-client-" + std::to_string(::getpid()));
    fs::remove_all(work_);
    fs::create_directories(work_);
    relayIface_ = lab_->unique("wgr");
  }

  void TearDown() override {
    node_.reset();
    control_.reset();
    solana_.reset();
    lab_.reset();  // ends what runs in the namespaces, wireguard-go included
    if (!work_.empty()) fs::remove_all(work_);
  }

  // vorl run in a host's namespace with its own home folder.
  std::vector<std::string> vorl(const std::string& host, std::vector<std::string> args) const {
    fs::create_directories(work_ / host);
    std::vector<std::string> argv{"env", "HOME=" + (work_ / host).string(), vorlBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return lab_->in(host, argv);
  }
  Ran vorlIn(const std::string& host, std::vector<std::string> args) { return run(vorl(host, std::move(args))); }

  std::string nodeConfig() const { return (work_ / "relay" / "node.json").string(); }
  std::string clientConfig(const std::string& host) const { return (work_ / host / "client.json").string(); }
  std::string tunnel(const std::string& host) const { return lab_->unique("wg" + host); }

  template <class T>
  std::vector<T> list(const std::string& path) {
    return inNamespace(lab_->ns("relay"), [&] {
      http::Request req;
      req.url = control_url_ + path;
      auto r = http::send(Context::withTimeout(Context::background(), 10s), req);
      std::vector<T> out;
      EXPECT_TRUE(r && r->status == 200) << path;
      if (r) {
        EXPECT_TRUE(protocol::decode(r->body, out, protocol::Trailing::Ignore)) << r->body;
      }
      return out;
    });
  }
  std::vector<protocol::Session> sessions(const std::string& status) {
    return list<protocol::Session>(std::string("/api/sessions?relayId=") + kRelayId + "&status=" + status);
  }
  // The relay interface's peers: public key -> allowed IPs.
  std::map<std::string, std::string> relayPeers() {
    auto r = run(lab_->in("relay", {"wg", "show", relayIface_, "allowed-ips"}));
    EXPECT_TRUE(r.ok) << r.error;
    std::map<std::string, std::string> out;
    std::istringstream lines(r.output);
    std::string key, ips;
    while (lines >> key && std::getline(lines, ips)) out[key] = ips.substr(ips.find_first_not_of(" \t"));
    return out;
  }

  std::unique_ptr<Lab> lab_;
  fs::path work_;
  std::string relayIface_;
  std::string control_url_;
  std::unique_ptr<Background> solana_, control_, node_;
};

TEST_F(ClientEndToEnd, TwoClientsConnectArePaidForAndOneDisconnects) {
  const std::int64_t started = std::time(nullptr);
  const std::string relayAddr = lab_->address("relay");

  // The relay's host: a Solana stand-in, the control plane checking stakes
  // through it, and a relay node with its WireGuard interface.
  solana_ = std::make_unique<Background>(lab_->in("relay", {"python3", sourceDir() + "/scripts/solana-standin"}),
                                         (work_ / "solana.log").string());
  const std::string rpc = awaitLog(*solana_, std::regex("listening on (http://127\\.0\\.0\\.1:[0-9]+)"));
  // The epoch below pays the traffic of this test, whose window closes
  // moments before: no grace.
  control_ = std::make_unique<Background>(
      vorl("relay", {"control", "run", "--addr", relayAddr + ":0", "--solana-rpc", rpc, "--epoch-grace", "0"}),
      (work_ / "control.log").string());
  control_url_ =
      "http://" + relayAddr + ":" + awaitLog(*control_, std::regex("control plane bound to [0-9.]+:([0-9]+)"));

  auto init = vorlIn("relay", {"node", "init", "--config", nodeConfig(), "--id", kRelayId, "--control", control_url_,
                               "--wg-endpoint", relayAddr + ":51820", "--wg-interface", relayIface_});
  ASSERT_TRUE(init.ok) << init.error;
  auto wgInit = vorlIn("relay", {"node", "wireguard-init", "--config", nodeConfig(), "--state-dir",
                                 (work_ / "relay" / "wireguard").string(), "--up"});
  ASSERT_TRUE(wgInit.ok) << wgInit.error;
  node_ = std::make_unique<Background>(
      vorl("relay", {"node", "run", "--config", nodeConfig(), "--sync-interval", "1s", "--account-interval", "0"}),
      (work_ / "node.log").string());
  ASSERT_TRUE(eventually([&] { return list<protocol::Relay>("/api/relays").size() == 1; }, 30s)) << node_->log();

  // Two clients: init (keys from wg), then connect in session mode.
  std::map<std::string, protocol::Session> session;
  for (const std::string host : {"a", "b"}) {
    auto made = vorlIn(host, {"client", "init", "--config", clientConfig(host), "--control", control_url_ + "/"});
    ASSERT_TRUE(made.ok) << made.error;
    auto cfg = config::LoadClient(clientConfig(host));
    ASSERT_TRUE(cfg);
    ASSERT_FALSE(cfg->wireGuardPublicKey.empty()) << made.output;

    auto up = vorlIn(host, {"client", "connect", "--config", clientConfig(host), "--tunnel", tunnel(host),
                            "--state-dir", (work_ / host / "wireguard").string(), "--allowed-ips", "10.66.0.0/24"});
    ASSERT_TRUE(up.ok) << up.error;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(up.output, m,
                                  std::regex("Allocated session ([0-9a-f]{32}) on relay relay-cl with address "
                                             "(10\\.66\\.0\\.[0-9]+/32)")))
        << up.output;
    EXPECT_NE(up.output.find("Connected " + tunnel(host) + " through relay relay-cl using "), std::string::npos);
    session[host].id = m[1];
    session[host].clientAddress = m[2];
    session[host].clientWireGuardPublicKey = cfg->wireGuardPublicKey;
    EXPECT_EQ(config::LoadClient(clientConfig(host))->activeSessionId, session[host].id);
  }
  EXPECT_NE(session["a"].clientAddress, session["b"].clientAddress);

  // Peer sync installs both with their allocated addresses and activates them.
  ASSERT_TRUE(eventually([&] { return sessions("active").size() == 2; }, 20s)) << node_->log();
  auto peers = relayPeers();
  EXPECT_EQ(peers[session["a"].clientWireGuardPublicKey], session["a"].clientAddress);
  EXPECT_EQ(peers[session["b"].clientWireGuardPublicKey], session["b"].clientAddress);

  // Traffic through both tunnels arrives from the allocated addresses.
  {
    Sink sink(lab_->ns("relay"), "10.66.0.1");
    ASSERT_TRUE(sendThrough(lab_->ns("a"), 300000));
    ASSERT_TRUE(sendThrough(lab_->ns("b"), 100000));
    auto seen = sink.seen();
    ASSERT_EQ(seen.size(), 2u);
    auto host = [](const std::string& prefix) { return prefix.substr(0, prefix.find('/')); };
    EXPECT_EQ(seen[0], std::make_pair(host(session["a"].clientAddress), std::uint64_t{300000}));
    EXPECT_EQ(seen[1], std::make_pair(host(session["b"].clientAddress), std::uint64_t{100000}));
  }

  auto status = vorlIn("a", {"client", "status", "--config", clientConfig("a"), "--tunnel", tunnel("a")});
  ASSERT_TRUE(status.ok) << status.error;
  const auto relays = list<protocol::Relay>("/api/relays");
  ASSERT_EQ(relays.size(), 1u);
  EXPECT_NE(status.output.find("peer: " + relays[0].wireGuardPublicKey), std::string::npos) << status.output;

  // The relay bills the tunnels; its stake is verified through the stand-in.
  auto accounted = vorlIn("relay", {"node", "submit-accounting", "--config", nodeConfig(), "--interface", relayIface_});
  ASSERT_TRUE(accounted.ok) << accounted.error << accounted.output;
  const std::int64_t billed = std::time(nullptr);  // every receipt above ends by now
  auto receipts = list<accounting::SessionReceipt>("/api/accounting/receipts?limit=500");
  ASSERT_EQ(receipts.size(), 2u);
  std::uint64_t billable = 0;
  for (const auto& r : receipts) billable += r.bytesIn + r.bytesOut;
  EXPECT_GT(billable, 400000u);

  auto staked = vorlIn("relay", {"crypto", "declare-stake", "--config", nodeConfig(), "--wallet", kWallet,
                                 "--amount-raw", "250000000", "--stake-tx", kStakeTx});
  ASSERT_TRUE(staked.ok) << staked.error;
  EXPECT_EQ(staked.output, std::string("Stake declared for relay relay-cl wallet=") + kWallet +
                               " amountRaw=250000000 status=verified\n");

  // 2^30 raw units per GiB: the reward equals the billable bytes.
  auto epoch = vorlIn("relay", {"crypto", "create-reward-epoch", "--control", control_url_, "--epoch-id", "e2e",
                                "--start-unix", std::to_string(started - 60), "--end-unix", std::to_string(billed),
                                "--reward-per-gib-raw", "1073741824", "--minimum-stake-raw", "1"});
  ASSERT_TRUE(epoch.ok) << epoch.error;
  const std::string paid = "reward epoch e2e totalRaw=" + std::to_string(billable) +
                           " allocations=1\n  relay-cl\tbytes=" + std::to_string(billable) +
                           "\tstakeRaw=250000000\trewardRaw=" + std::to_string(billable) + "\twallet=" + kWallet + "\n";
  EXPECT_EQ(epoch.output, paid);
  auto rewards = vorlIn("a", {"crypto", "rewards", "--control", control_url_});
  ASSERT_TRUE(rewards.ok) << rewards.error;
  EXPECT_EQ(rewards.output, paid);

  // b disconnects: its tunnel goes down, its session closes, and the relay
  // removes its peer within a sync interval; a keeps going.
  auto down = vorlIn("b", {"client", "disconnect", "--config", clientConfig("b"), "--tunnel", tunnel("b"),
                           "--state-dir", (work_ / "b" / "wireguard").string()});
  ASSERT_TRUE(down.ok) << down.error;
  EXPECT_EQ(down.output.substr(down.output.rfind("Disconnected")), "Disconnected " + tunnel("b") + "\n");
  EXPECT_EQ(config::LoadClient(clientConfig("b"))->activeSessionId, "");
  EXPECT_FALSE(run(lab_->in("b", {"wg", "show", tunnel("b")})).ok);
  auto closed = sessions("closed");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].id, session["b"].id);
  ASSERT_TRUE(eventually([&] { return relayPeers().count(session["b"].clientWireGuardPublicKey) == 0; }, 15s))
      << node_->log();
  EXPECT_TRUE(relayPeers().count(session["a"].clientWireGuardPublicKey));
  Sink sink(lab_->ns("relay"), "10.66.0.1");
  EXPECT_TRUE(sendThrough(lab_->ns("a"), 1000));
}

}  // namespace
}  // namespace vorl::e2e
