// A relay node serving WireGuard tunnels end to end: peer sync installs and
// activates the clients, traffic flows from their allocated addresses, the
// accounting pays every byte once (also across a control-plane outage and a
// reconnect), a closed session loses its peer, and an idle one its session.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <set>

#include <nlohmann/json.hpp>

#include "accounting/receipt.h"
#include "accounting/receipt_file.h"
#include "common/http.h"
#include "common/text.h"
#include "config/config.h"
#include "e2e/lab.h"
#include "e2e/traffic.h"
#include "identity/identity.h"
#include "protocol/codec.h"
#include "protocol/messages.h"
#include "protocol/records.h"

namespace vorl::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kRelayId = "relay-e2e";
// The Solana stand-in's transfer: 250000000 raw units of the default mint from this wallet.
constexpr const char* kStandInWallet = "7xKXtg2CW87d97TXJSDpbD5jBkheTqA83TZRuJosgAsU";
constexpr const char* kStandInStakeTx =
    "5VERv8NMvzbJMEkV8xnrLkEaWRtSz9CosKDYjCJjBRnbJLgp8uirBgmQpjKhoR4tjF3ZpRzrFmBV6UjKdiSZkQUW";

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string postgresDSN() {
  if (const char* d = std::getenv("VORL_TEST_POSTGRES_DSN"); d != nullptr && *d != '\0') return d;
  const char* file = std::getenv("VORL_TEST_POSTGRES_DSN_FILE");
  if (file == nullptr) throw std::runtime_error("VORL_TEST_POSTGRES_DSN_FILE is not set");
  std::string dsn = readFile(file);
  while (!dsn.empty() && (dsn.back() == '\n' || dsn.back() == ' ')) dsn.pop_back();
  return dsn;
}

struct Client {
  std::string host;
  std::string iface;
  identity::KeyPair id;
  std::string wgPrivate, wgPublic;
  protocol::Session session;
};

struct Counter {
  std::uint64_t rx = 0, tx = 0;
  std::string allowedIPs;
  bool operator==(const Counter& o) const { return rx == o.rx && tx == o.tx; }
};

struct ReceiptLine {
  std::string id;
  std::uint64_t rx = 0, tx = 0;
};

// A passive keepalive may give another session a few bytes to bill: only the named session's lines.
std::vector<ReceiptLine> receiptLines(const std::string& out, const std::string& sessionId);

std::vector<ReceiptLine> receiptLines(const std::string& out) {
  std::vector<ReceiptLine> lines;
  static const std::regex re(R"(receipt session=(\S+) rx=(\d+) tx=(\d+))");
  for (std::sregex_iterator it(out.begin(), out.end(), re), end; it != end; ++it) {
    lines.push_back({(*it)[1], std::stoull((*it)[2]), std::stoull((*it)[3])});
  }
  return lines;
}

std::vector<ReceiptLine> receiptLines(const std::string& out, const std::string& sessionId) {
  std::vector<ReceiptLine> mine;
  for (auto& l : receiptLines(out)) {
    if (l.id == sessionId || l.id.rfind(sessionId + "-", 0) == 0) mine.push_back(l);
  }
  return mine;
}

class WireGuardEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      if (std::getenv("CI") != nullptr) FAIL() << "the tunnel test needs root";
      GTEST_SKIP() << "the tunnel test needs root (network namespaces)";
    }
    // Until the relay service is in the build, `node run` only says so.
    if (run({vorlBinary(), "node", "run", "-h"}).output.find("not in this build yet") != std::string::npos) {
      GTEST_SKIP() << "node run is not in this build yet";
    }
    lab_ = std::make_unique<Lab>("wg", std::vector<std::string>{"relay", "a", "b"});
    work_ = fs::temp_directory_path() / ("vorl-e2e-wg-" + std::to_string(::getpid()));
    fs::remove_all(work_);
    fs::create_directories(work_);
    schema_ = "e2e_wg_" + std::to_string(::getpid());
    auto made = run({"psql", "-X", "-qAt", "-v", "ON_ERROR_STOP=1", "-c", "CREATE SCHEMA " + schema_, postgresDSN()});
    ASSERT_TRUE(made.ok) << made.error;
    relayIface_ = lab_->unique("wgr");
  }

  void TearDown() override {
    node_.reset();
    control_.reset();
    if (!schema_.empty())
      run({"psql", "-X", "-qAt", "-c", "DROP SCHEMA IF EXISTS " + schema_ + " CASCADE", postgresDSN()});
    lab_.reset();  // ends what runs in the namespaces, wireguard-go included
    if (!work_.empty()) fs::remove_all(work_);
  }

  // The node's commands run in the relay namespace with the work folder as home.
  std::vector<std::string> vorl(std::vector<std::string> args) const {
    std::vector<std::string> argv{"env", "HOME=" + work_.string(), vorlBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return lab_->in("relay", argv);
  }
  std::string nodeConfig() const { return (work_ / "node.json").string(); }

  void startControl(int port, const std::vector<std::string>& extra = {}) {
    std::string dsn = postgresDSN() + " options='-c search_path=" + schema_ + "'";
    std::vector<std::string> args{"control",        "run", "--addr", "127.0.0.1:" + std::to_string(port),
                                  "--postgres-dsn", dsn};
    args.insert(args.end(), extra.begin(), extra.end());
    control_ = std::make_unique<Background>(
        vorl(args), (work_ / ("control-" + std::to_string(++controlStarts_) + ".log")).string());
    // Each start logs to a file of its own.
    controlPort_ = loggedPort(*control_, "control plane bound to 127.0.0.1:");
    ASSERT_NE(controlPort_, 0) << control_->log();
  }
  std::string controlURL() const { return "http://127.0.0.1:" + std::to_string(controlPort_); }

  // One request to the control plane, made from inside the relay namespace.
  http::Response api(const std::string& method, const std::string& path, const std::string& body = {}) {
    return inNamespace(lab_->ns("relay"), [&] {
      http::Request req;
      req.method = method;
      req.url = controlURL() + path;
      req.body = body;
      if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
      auto r = http::send(Context::withTimeout(Context::background(), 10s), req);
      if (!r) return http::Response{0, r.error().message(), {}, false};
      return *r;
    });
  }
  template <class T>
  std::vector<T> list(const std::string& path) {
    auto r = api("GET", path);
    std::vector<T> out;
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    EXPECT_TRUE(protocol::decode(r.body, out, protocol::Trailing::Ignore)) << r.body;
    return out;
  }
  std::vector<protocol::Session> sessions(const std::string& status) {
    return list<protocol::Session>(std::string("/api/sessions?relayId=") + kRelayId + "&status=" + status);
  }
  std::vector<accounting::SessionReceipt> receipts() {
    return list<accounting::SessionReceipt>("/api/accounting/receipts?limit=500");
  }

  Client newClient(const std::string& host) {
    Client c;
    c.host = host;
    c.iface = lab_->unique("wg" + host);
    auto id = identity::LoadOrCreate((work_ / host / "identity.pem").string());
    EXPECT_TRUE(id);
    c.id = *id;
    auto wg = config::GenerateWireGuardKeyPair();
    EXPECT_TRUE(wg) << wg.error().message();
    c.wgPrivate = wg->first;
    c.wgPublic = wg->second;
    return c;
  }

  protocol::Session createSession(const Client& c) {
    protocol::CreateSessionRequest req;
    req.clientPublicKey = identity::PublicKeyString(c.id.publicKey);
    req.clientWireGuardPublicKey = c.wgPublic;
    req.timestamp = std::time(nullptr);
    req.signature = identity::Sign(c.id.privateKey, protocol::CreateSessionMessage(req));
    auto r = api("POST", "/api/sessions", protocol::encode(req));
    protocol::Session s;
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(protocol::decode(r.body, s, protocol::Trailing::Ignore));
    return s;
  }

  void closeSession(const Client& c, const std::string& sessionId) {
    protocol::CloseSessionRequest req;
    req.sessionId = sessionId;
    req.timestamp = std::time(nullptr);
    req.signature = identity::Sign(c.id.privateKey, protocol::CloseSessionMessage(req));
    auto r = api("POST", "/api/sessions/close", protocol::encode(req));
    ASSERT_EQ(r.status, 200) << r.body;
  }

  // The relay: configuration, its interface under wg-quick (wireguard-go),
  // NAT inside its namespace, then `node run` with `runFlags`, registered.
  void startRelay(const std::vector<std::string>& runFlags) {
    auto init = run(
        vorl({"node", "init", "--config", nodeConfig(), "--id", kRelayId, "--control", controlURL(), "--wg-endpoint",
              lab_->address("relay") + ":51820", "--wg-interface", relayIface_, "--nat-interface", "eth0"}));
    ASSERT_TRUE(init.ok) << init.error;
    auto wgInit = run(vorl({"node", "wireguard-init", "--config", nodeConfig(), "--state-dir",
                            (work_ / "wireguard").string(), "--up", "--apply-nat"}));
    ASSERT_TRUE(wgInit.ok) << wgInit.error;
    EXPECT_NE(
        wgInit.output.find("Relay WireGuard config ready: " + (work_ / "wireguard" / (relayIface_ + ".conf")).string()),
        std::string::npos)
        << wgInit.output;
    EXPECT_TRUE(run(lab_->in("relay", {"iptables", "-t", "nat", "-C", "POSTROUTING", "-s", "10.66.0.0/24", "-o", "eth0",
                                       "-j", "MASQUERADE"}))
                    .ok);
    EXPECT_EQ(run(lab_->in("relay", {"cat", "/proc/sys/net/ipv4/ip_forward"})).output, "1\n");
    auto show = run(lab_->in("relay", {"wg", "show", relayIface_}));
    ASSERT_TRUE(show.ok) << show.error;
    EXPECT_NE(show.output.find("listening port: 51820"), std::string::npos) << show.output;

    std::vector<std::string> args{"node", "run", "--config", nodeConfig(), "--sync-interval", "1s"};
    args.insert(args.end(), runFlags.begin(), runFlags.end());
    node_ = std::make_unique<Background>(vorl(args), (work_ / "node.log").string());
    ASSERT_TRUE(eventually(
        [&] {
          for (const auto& r : list<protocol::Relay>("/api/relays")) {
            if (r.id == kRelayId && !r.wireGuardPublicKey.empty()) return true;
          }
          return false;
        },
        30s))
        << node_->log();
  }

  // A hand-written client file: the relay as the only peer, its tunnel network routed.
  void tunnelUp(const Client& c) {
    fs::path file = work_ / c.host / (c.iface + ".conf");
    fs::create_directories(file.parent_path());
    {
      std::ofstream out(file);
      out << "[Interface]\nPrivateKey = " << c.wgPrivate << "\nAddress = " << c.session.clientAddress
          << "\n\n[Peer]\nPublicKey = " << c.session.relayWireGuardPublicKey
          << "\nAllowedIPs = 10.66.0.0/24\nEndpoint = " << c.session.relayWireGuardEndpoint << "\n";
    }
    ::chmod(file.c_str(), 0600);
    auto r = run(lab_->in(c.host, {"wg-quick", "up", file.string()}));
    ASSERT_TRUE(r.ok) << r.error;
  }
  void tunnelDown(const Client& c) {
    auto r = run(lab_->in(c.host, {"wg-quick", "down", (work_ / c.host / (c.iface + ".conf")).string()}));
    ASSERT_TRUE(r.ok) << r.error;
  }

  // The relay interface's peers: key -> counters and allowed IPs.
  std::map<std::string, Counter> relayPeers() {
    auto r = run(lab_->in("relay", {"wg", "show", relayIface_, "dump"}));
    EXPECT_TRUE(r.ok) << r.error;
    std::map<std::string, Counter> out;
    std::istringstream lines(r.output);
    std::string line;
    std::getline(lines, line);  // the interface itself
    while (std::getline(lines, line)) {
      std::vector<std::string> f;
      std::istringstream fields(line);
      std::string x;
      while (std::getline(fields, x, '\t')) f.push_back(x);
      if (f.size() >= 8) out[f[0]] = {std::stoull(f[5]), std::stoull(f[6]), f[3]};
    }
    return out;
  }
  // Counters once they stopped moving (the last packets of a transfer
  // counted): unchanged over three readings, as a busy machine can hold a
  // packet in the userspace tunnel for a while.
  std::map<std::string, Counter> settledPeers() {
    auto last = relayPeers();
    int still = 0;
    for (int i = 0; i < 60; ++i) {
      std::this_thread::sleep_for(300ms);
      auto now = relayPeers();
      still = now == last ? still + 1 : 0;
      if (still == 3) return now;
      last = now;
    }
    ADD_FAILURE() << "the relay's counters never settled";
    return last;
  }

  Ran account(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"node", "submit-accounting", "--config", nodeConfig(), "--interface", relayIface_};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(vorl(args));
  }

  // Receipt totals per session id prefix (the session's own id).
  std::pair<std::uint64_t, std::uint64_t> billed(const std::string& sessionId) {
    std::uint64_t in = 0, out = 0;
    std::set<std::string> ids;
    for (const auto& r : receipts()) {
      if (r.sessionId != sessionId && r.sessionId.rfind(sessionId + "-", 0) != 0) continue;
      EXPECT_TRUE(ids.insert(r.sessionId).second) << "receipt " << r.sessionId << " stored twice";
      EXPECT_EQ(r.target, "wireguard");
      in += r.bytesIn;
      out += r.bytesOut;
    }
    return {in, out};
  }

  std::unique_ptr<Lab> lab_;
  fs::path work_;
  std::string schema_;
  std::string relayIface_;
  int controlPort_ = 0;
  int controlStarts_ = 0;
  std::unique_ptr<Background> control_;
  std::unique_ptr<Background> node_;
};

TEST_F(WireGuardEndToEnd, TunnelsArePaidOnceAndEndWithTheirSessions) {
  startControl(0);
  ASSERT_FALSE(HasFatalFailure());

  startRelay({"--account-interval", "0"});
  ASSERT_FALSE(HasFatalFailure());

  // Two clients get sessions; peer sync installs and activates them.
  Client a = newClient("a"), b = newClient("b");
  a.session = createSession(a);
  b.session = createSession(b);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(eventually([&] { return sessions("active").size() == 2; }, 20s)) << node_->log();
  auto peers = relayPeers();
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[a.wgPublic].allowedIPs, a.session.clientAddress);
  EXPECT_EQ(peers[b.wgPublic].allowedIPs, b.session.clientAddress);

  tunnelUp(a);
  tunnelUp(b);
  ASSERT_FALSE(HasFatalFailure());
  Sink sink(lab_->ns("relay"), "10.66.0.1");
  ASSERT_TRUE(sendThrough(lab_->ns("a"), 300000));
  ASSERT_TRUE(sendThrough(lab_->ns("b"), 100000));
  auto seen = sink.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::make_pair(a.session.clientAddress.substr(0, a.session.clientAddress.find('/')),
                                    std::uint64_t{300000}));
  EXPECT_EQ(seen[1], std::make_pair(b.session.clientAddress.substr(0, b.session.clientAddress.find('/')),
                                    std::uint64_t{100000}));

  // First accounting run: one receipt per session, equal to the counters.
  auto counters = settledPeers();
  auto first = account();
  ASSERT_TRUE(first.ok) << first.error << first.output;
  auto lines = receiptLines(first.output);
  ASSERT_EQ(lines.size(), 2u) << first.output;
  std::map<std::string, ReceiptLine> byId;
  for (const auto& l : lines) byId[l.id] = l;
  EXPECT_EQ(byId[a.session.id].rx, counters[a.wgPublic].rx);
  EXPECT_EQ(byId[a.session.id].tx, counters[a.wgPublic].tx);
  EXPECT_EQ(byId[b.session.id].rx, counters[b.wgPublic].rx);
  EXPECT_GT(byId[a.session.id].rx, 300000u);
  // node.json outside ~/.vorl keeps its receipts beside it.
  EXPECT_TRUE(fs::exists(work_ / "node-receipts" / (a.session.id + ".json")));

  // More traffic: only the increase, under "<id>-2"; a dry run shows it and keeps nothing.
  ASSERT_TRUE(sendThrough(lab_->ns("a"), 200000));
  counters = settledPeers();
  auto dry = account({"--dry-run"});
  ASSERT_TRUE(dry.ok) << dry.error;
  auto second = account();
  ASSERT_TRUE(second.ok) << second.error;
  lines = receiptLines(second.output, a.session.id);
  ASSERT_EQ(lines.size(), 1u) << second.output;
  ASSERT_EQ(receiptLines(dry.output, a.session.id).size(), 1u) << dry.output;
  EXPECT_EQ(receiptLines(dry.output, a.session.id).at(0).id, a.session.id + "-2");
  EXPECT_EQ(lines[0].id, a.session.id + "-2");
  EXPECT_EQ(lines[0].rx, counters[a.wgPublic].rx - byId[a.session.id].rx);
  EXPECT_EQ(billed(a.session.id), std::make_pair(counters[a.wgPublic].rx, counters[a.wgPublic].tx));
  EXPECT_EQ(billed(b.session.id), std::make_pair(counters[b.wgPublic].rx, counters[b.wgPublic].tx));

  // The control plane goes away: the run bills and records, cannot post, and
  // the same receipt is posted once it is back.
  control_->stop();
  ASSERT_TRUE(sendThrough(lab_->ns("a"), 50000));
  counters = settledPeers();
  auto offline = account();
  EXPECT_FALSE(offline.ok) << offline.output;
  lines = receiptLines(offline.output, a.session.id);
  ASSERT_EQ(lines.size(), 1u) << offline.output;
  EXPECT_EQ(lines[0].id, a.session.id + "-3");
  startControl(controlPort_);
  ASSERT_FALSE(HasFatalFailure());
  auto again = account();
  ASSERT_TRUE(again.ok) << again.error << again.output;
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& r : receipts()) {
          if (r.sessionId == a.session.id + "-3") return r.bytesIn == lines[0].rx;
        }
        return false;
      },
      10s));
  EXPECT_EQ(billed(a.session.id), std::make_pair(counters[a.wgPublic].rx, counters[a.wgPublic].tx));

  // A reconnect with the same key: the new session takes the peer over, the
  // old one is billed up to that moment, nothing is billed twice.
  ASSERT_TRUE(sendThrough(lab_->ns("a"), 40000));
  tunnelDown(a);
  std::string oldSession = a.session.id;
  a.session = createSession(a);
  closeSession(a, oldSession);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& s : sessions("active")) {
          if (s.id == a.session.id) return true;
        }
        return false;
      },
      20s))
      << node_->log();
  tunnelUp(a);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(sendThrough(lab_->ns("a"), 60000));
  counters = settledPeers();
  EXPECT_EQ(counters[a.wgPublic].allowedIPs, a.session.clientAddress);
  auto afterReconnect = account();
  ASSERT_TRUE(afterReconnect.ok) << afterReconnect.error << afterReconnect.output;
  auto oldSum = billed(oldSession);
  auto newSum = billed(a.session.id);
  EXPECT_EQ(oldSum.first + newSum.first, counters[a.wgPublic].rx);
  EXPECT_EQ(oldSum.second + newSum.second, counters[a.wgPublic].tx);
  EXPECT_GT(newSum.first, 60000u);
  EXPECT_TRUE(relayPeers().count(a.wgPublic));  // the old session's close left the peer alone

  // Closing a session: its final receipt, then its peer goes within a sync
  // interval, and its client can no longer send through the relay.
  ASSERT_TRUE(sendThrough(lab_->ns("b"), 30000));
  counters = settledPeers();
  closeSession(b, b.session.id);
  ASSERT_TRUE(eventually([&] { return relayPeers().count(b.wgPublic) == 0; }, 10s)) << node_->log();
  ASSERT_TRUE(eventually([&] { return billed(b.session.id).first == counters[b.wgPublic].rx; }, 10s));
  EXPECT_EQ(billed(b.session.id), std::make_pair(counters[b.wgPublic].rx, counters[b.wgPublic].tx));
  EXPECT_FALSE(sendThrough(lab_->ns("b"), 1000));

  // `node run --account-interval` bills on its own.
  node_.reset();
  node_ = std::make_unique<Background>(
      vorl({"node", "run", "--config", nodeConfig(), "--sync-interval", "1s", "--account-interval", "1s"}),
      (work_ / "node-2.log").string());
  ASSERT_TRUE(sendThrough(lab_->ns("a"), 20000));
  counters = settledPeers();
  ASSERT_TRUE(eventually(
      [&] {
        auto sum = billed(a.session.id);
        return oldSum.first + sum.first == counters[a.wgPublic].rx &&
               oldSum.second + sum.second == counters[a.wgPublic].tx;
      },
      15s))
      << node_->log();
}

// A client that vanishes (its tunnel deleted, no disconnect) loses its peer
// and its session once the peer has been idle for the timeout; the final
// receipt bills all it sent, and its address goes to the next client.
TEST_F(WireGuardEndToEnd, AVanishedClientsSessionEndsAndItsAddressIsReused) {
  startControl(0);
  ASSERT_FALSE(HasFatalFailure());
  startRelay({"--account-interval", "0", "--peer-idle-timeout", "3s"});
  ASSERT_FALSE(HasFatalFailure());

  Client a = newClient("a");
  a.session = createSession(a);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(eventually([&] { return sessions("active").size() == 1; }, 20s)) << node_->log();
  tunnelUp(a);
  ASSERT_FALSE(HasFatalFailure());
  Sink sink(lab_->ns("relay"), "10.66.0.1");
  ASSERT_TRUE(sendThrough(lab_->ns("a"), 200000));

  // The tunnel goes away under the client; nothing tells the control plane.
  auto gone = run(lab_->in("a", {"ip", "link", "del", "dev", a.iface}));
  ASSERT_TRUE(gone.ok) << gone.error;

  // The last counters the relay showed for the peer are what the final receipt bills.
  Counter last;
  ASSERT_TRUE(eventually(
      [&] {
        auto peers = relayPeers();
        auto it = peers.find(a.wgPublic);
        if (it == peers.end()) return true;
        last = it->second;
        return false;
      },
      60s))
      << node_->log();
  EXPECT_GT(last.rx, 200000u);
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& s : sessions("closed")) {
          if (s.id == a.session.id) return true;
        }
        return false;
      },
      10s));
  EXPECT_TRUE(sessions("active").empty());
  // The node logs the close once its peer removal returned, which a loaded
  // machine can delay past the moment the peer is gone.
  const std::string closedLine = "closed idle session " + a.session.id + " and removed its peer " + a.wgPublic;
  EXPECT_TRUE(eventually([&] { return node_->log().find(closedLine) != std::string::npos; }, 10s)) << node_->log();
  ASSERT_TRUE(eventually([&] { return billed(a.session.id).first == last.rx; }, 10s)) << node_->log();
  EXPECT_EQ(billed(a.session.id), std::make_pair(last.rx, last.tx));

  // The next client gets the freed address, and its traffic comes from it.
  Client b = newClient("b");
  b.session = createSession(b);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(b.session.clientAddress, a.session.clientAddress);
  ASSERT_TRUE(eventually([&] { return sessions("active").size() == 1; }, 20s)) << node_->log();
  tunnelUp(b);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(sendThrough(lab_->ns("b"), 50000));
  auto seen = sink.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1],
            std::make_pair(b.session.clientAddress.substr(0, b.session.clientAddress.find('/')), std::uint64_t{50000}));
}

// One connection through the relay's TCP port from a client namespace to
// `target`: the handshake, `bytes` bytes, then the client's end closes.
bool relayThrough(const std::string& ns, const std::string& relayAddr, const std::string& target, std::size_t bytes) {
  return inNamespace(ns, [&] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(9000);
    ::inet_pton(AF_INET, relayAddr.c_str(), &sa.sin_addr);
    auto writeAll = [&](const std::string& data) {
      for (std::size_t at = 0; at < data.size();) {
        ssize_t n = ::write(fd, data.data() + at, data.size() - at);
        if (n <= 0) return false;
        at += static_cast<std::size_t>(n);
      }
      return true;
    };
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ok = ok && writeAll(protocol::encode(protocol::ConnectRequest{std::string(protocol::ProtocolVersion), target,
                                                                  "tcp-client-key"}) +
                        "\n");
    std::string answer;
    char c = 0;
    while (ok && answer.size() < 4096 && ::read(fd, &c, 1) == 1 && c != '\n') answer.push_back(c);
    ok = ok && answer.find("\"ok\":true") != std::string::npos;
    ok = ok && writeAll(std::string(bytes, 'x'));
    ::shutdown(fd, SHUT_WR);
    char buf[4096];
    while (ok && ::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
    return ok;
  });
}

// `node earnings` after relayed TCP traffic and tunnel traffic, with one
// receipt the control plane refused and one still pending: each counted
// receipt is proven, each missing one has its reason, and a counted receipt
// changed on the relay's disk fails the check.
TEST_F(WireGuardEndToEnd, EarningsProveCountedReceiptsAndTellWhyOthersAreMissing) {
  const std::int64_t started = std::time(nullptr);
  auto solana = std::make_unique<Background>(lab_->in("relay", {"python3", sourceDir() + "/scripts/solana-standin"}),
                                             (work_ / "solana.log").string());
  const int rpcPort = loggedPort(*solana, "listening on http://127.0.0.1:");
  ASSERT_NE(rpcPort, 0) << solana->log();
  std::vector<std::string> controlFlags{"--solana-rpc", "http://127.0.0.1:" + std::to_string(rpcPort)};
  // Where epochs wait for their window to close, this epoch is over a window ending now.
  if (run(vorl({"control", "run", "-h"})).output.find("epoch-grace") != std::string::npos) {
    controlFlags.insert(controlFlags.end(), {"--epoch-grace", "0"});
  }
  startControl(0, controlFlags);
  ASSERT_FALSE(HasFatalFailure());
  startRelay({"--account-interval", "0", "--allow-private-targets"});
  ASSERT_FALSE(HasFatalFailure());

  auto node = config::LoadNode(nodeConfig());
  ASSERT_TRUE(node) << node.error().message();
  const fs::path receiptDir = node->receiptDir.empty() ? work_ / "node-receipts" : fs::path(node->receiptDir);
  auto key = identity::LoadOrCreate(node->identityPath);
  ASSERT_TRUE(key) << key.error().message();
  auto signedReceipt = [&](const std::string& id, std::int64_t end) {
    auto r = accounting::NewSessionReceipt(id, kRelayId, "hand-key", "wireguard", end - 5, 1000, 2000,
                                           identity::PublicKeyString(key->publicKey));
    r.endedAtUnix = end;
    return accounting::Sign(key->privateKey, r);
  };
  // Put into the outbox as the node does: the file, then its pending entry.
  auto addPending = [&](const accounting::SessionReceipt& r) {
    ASSERT_TRUE(accounting::WriteReceiptFile(receiptDir.string(), r));
    fs::create_directories(receiptDir / "outbox" / "pending");
    fs::create_hard_link(receiptDir / (r.sessionId + ".json"),
                         receiptDir / "outbox" / "pending" / ("00000000000000000000-" + r.sessionId));
  };

  // A receipt whose file changed after the relay signed it: the control plane refuses it for good.
  auto damaged = signedReceipt("damaged-receipt", std::time(nullptr));
  damaged.bytesOut += 1;
  addPending(damaged);

  // Relayed TCP traffic: its receipt wakes the node's sender, which sends both.
  Sink sink(lab_->ns("relay"), "10.66.0.1");
  ASSERT_TRUE(relayThrough(lab_->ns("b"), lab_->address("relay"), "10.66.0.1:" + std::to_string(kSinkPort), 70000));
  const fs::path refusedReason = receiptDir / "outbox" / "rejected" / "damaged-receipt.reason";
  ASSERT_TRUE(eventually([&] { return fs::exists(refusedReason); }, 90s)) << node_->log();
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& r : receipts()) {
          if (r.target == "10.66.0.1:" + std::to_string(kSinkPort)) return true;
        }
        return false;
      },
      30s))
      << node_->log();

  // Tunnel traffic, billed by the accounting pass.
  Client a = newClient("a");
  a.session = createSession(a);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(eventually([&] { return sessions("active").size() == 1; }, 20s)) << node_->log();
  tunnelUp(a);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(sendThrough(lab_->ns("a"), 200000));
  settledPeers();
  auto billedRun = account();
  ASSERT_TRUE(billedRun.ok) << billedRun.error << billedRun.output;
  ASSERT_FALSE(receiptLines(billedRun.output, a.session.id).empty()) << billedRun.output;
  ASSERT_TRUE(eventually([&] { return billed(a.session.id).first > 200000; }, 30s)) << node_->log();

  auto staked = run(vorl({"crypto", "declare-stake", "--config", nodeConfig(), "--wallet", kStandInWallet,
                          "--amount-raw", "250000000", "--stake-tx", kStandInStakeTx}));
  ASSERT_TRUE(staked.ok) << staked.error << staked.output;

  // The node stops; a receipt made after its last submission stays pending.
  node_.reset();
  const std::int64_t end = std::time(nullptr);
  addPending(signedReceipt("pending-receipt", end - 1));
  std::uint64_t billable = 0;
  std::size_t stored = 0;
  for (const auto& r : receipts()) {
    EXPECT_EQ(r.relayId, kRelayId);
    billable += r.bytesIn + r.bytesOut;
    ++stored;
  }
  ASSERT_GE(stored, 2u);
  auto epoch = run(vorl({"crypto", "create-reward-epoch", "--control", controlURL(), "--epoch-id", "earned",
                         "--start-unix", std::to_string(started - 60), "--end-unix", std::to_string(end),
                         "--reward-per-gib-raw", "1073741824", "--minimum-stake-raw", "1"}));
  ASSERT_TRUE(epoch.ok) << epoch.error << epoch.output;

  const std::string refusal = readFile(refusedReason.string());
  ASSERT_FALSE(refusal.empty());
  auto text = run(vorl({"node", "earnings", "--config", nodeConfig(), "--epoch", "earned"}));
  ASSERT_TRUE(text.ok) << text.error << text.output;
  EXPECT_NE(text.output.find("receipts held " + std::to_string(stored + 2) + ", counted " + std::to_string(stored)),
            std::string::npos)
      << text.output;
  EXPECT_NE(text.output.find("missing pending-receipt: pending\n"), std::string::npos) << text.output;
  EXPECT_NE(text.output.find("missing damaged-receipt: refused: " + std::string(text::trim(refusal)) + "\n"),
            std::string::npos)
      << text.output;
  EXPECT_NE(text.output.find("proofs: " + std::to_string(stored) + " of " + std::to_string(stored) + " verified"),
            std::string::npos)
      << text.output;
  EXPECT_NE(
      text.output.find("root of the " + std::to_string(stored) + " receipts held that were sent: the allocation's"),
      std::string::npos)
      << text.output;
  EXPECT_NE(text.output.find("Every root and proof verified."), std::string::npos) << text.output;

  auto asJSON = run(vorl({"node", "earnings", "--config", nodeConfig(), "--json"}));
  ASSERT_TRUE(asJSON.ok) << asJSON.error << asJSON.output;
  auto report = nlohmann::json::parse(asJSON.output, nullptr, false);
  ASSERT_FALSE(report.is_discarded()) << asJSON.output;
  EXPECT_EQ(report["relayId"], kRelayId);
  EXPECT_EQ(report["verified"], true);
  ASSERT_EQ(report["epochs"].size(), 1u) << asJSON.output;
  const auto& e = report["epochs"][0];
  EXPECT_EQ(e["epochId"], "earned");
  EXPECT_EQ(e["endedAtUnix"], end);
  EXPECT_EQ(e["receiptsHeld"], stored + 2);
  EXPECT_EQ(e["receiptsCounted"], stored);
  EXPECT_EQ(e["proofsVerified"], stored);
  EXPECT_EQ(e["paid"], true);
  EXPECT_EQ(e["billableBytes"], billable);
  EXPECT_EQ(e["rewardRaw"], std::to_string(billable));  // 2^30 raw units per GiB
  EXPECT_EQ(e["solanaWallet"], kStandInWallet);
  EXPECT_EQ(e["localRoot"], e["receiptsRoot"]);
  EXPECT_EQ(e["rootVerified"], true);
  const nlohmann::json missing = {
      {{"sessionId", "damaged-receipt"}, {"reason", "refused: " + std::string(text::trim(refusal))}},
      {{"sessionId", "pending-receipt"}, {"reason", "pending"}}};
  EXPECT_EQ(e["missing"], missing);

  // A counted receipt changed on the relay's disk: its proof no longer holds.
  auto counted = accounting::ReadReceiptFile(receiptDir.string(), a.session.id);
  ASSERT_TRUE(counted);
  counted->bytesIn += 1;
  ASSERT_TRUE(accounting::WriteReceiptFile(receiptDir.string(), *counted));
  auto changed = run(vorl({"node", "earnings", "--config", nodeConfig()}));
  EXPECT_EQ(changed.error, "exit status 1") << changed.output;
  EXPECT_NE(changed.output.find("Verification FAILED."), std::string::npos) << changed.output;
  EXPECT_NE(changed.output.find("counted with another leaf than the receipt held: " + a.session.id), std::string::npos)
      << changed.output;
}

}  // namespace
}  // namespace vorl::e2e
