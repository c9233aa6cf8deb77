// The relay's books through outages and crashes, with `vorl node run`
// carrying TCP connections and billing a tunnel (a stand-in `wg` whose
// counters the test moves), beside a control plane on PostgreSQL (whose
// table shows every accepted receipt): the control plane stopped and started
// again, the node killed and started again, the control plane hung under
// thirty thousand connections. Afterwards every connection that ended has
// exactly one accepted receipt of its bytes, and the tunnel's receipts sum
// to its peer's counters.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/core.h>

#include "accounting/receipt.h"
#include "config/config.h"
#include "integration/relay/harness.h"
#include "protocol/codec.h"
#include "protocol/records.h"
#include "support/postgres.h"
#include "support/signing.h"

namespace vorl::relay::testing {
namespace {

using accounting::SessionReceipt;
using control::testing::call;
using vorl::testing::TestKey;
using namespace std::chrono_literals;

const std::string kRelayId = "relay-books";
// A client key as `wg` takes it: 32 bytes in Base64.
const std::string kClientWG = std::string(42, 'C') + "A=";

void writeScript(const fs::path& p, const std::string& body) {
  std::ofstream(p) << "#!/bin/sh\n" << body;
  fs::permissions(p, fs::perms::owner_all);
}

// Polls `done` every 500 ms for at most `limit`.
bool eventually(std::chrono::seconds limit, const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(500ms);
  }
}

// Relayed connections to an echo target, one after another on each thread
// until stopped or `count` were tried. Each carries its own client key and
// size, so its receipt is known by them; a connection counts as ended once
// its whole echo and the relay's end of stream came back.
class TcpLoad {
 public:
  TcpLoad(int relayPort, std::string target, std::string tag, int threads, std::size_t count = SIZE_MAX)
      : relayPort_(relayPort), target_(std::move(target)), tag_(std::move(tag)), count_(count) {
    for (int t = 0; t < threads; ++t) threads_.emplace_back([this] { run(); });
  }
  ~TcpLoad() { stop(); }
  void stop() {
    stopping_ = true;
    join();
  }
  // Until every connection was tried.
  void join() {
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  using Clock = std::chrono::steady_clock;
  // Client key -> bytes each way, of the connections that ended, of those
  // dialled and ended when `when` says (all by default).
  std::map<std::string, std::uint64_t> ended(
      const std::function<bool(Clock::time_point dialled, Clock::time_point ended)>& when = {}) const {
    std::lock_guard lock(mu_);
    std::map<std::string, std::uint64_t> out;
    for (const auto& [key, e] : ended_) {
      if (!when || when(e.dialled, e.ended)) out.emplace(key, e.bytes);
    }
    return out;
  }

 private:
  void run() {
    for (;;) {
      const std::size_t i = next_.fetch_add(1);
      if (stopping_ || i >= count_) return;
      const std::string key = fmt::format("{}-{}", tag_, i);
      const std::string payload(200 + i % 1500, static_cast<char>('a' + i % 26));
      int c = -1;
      const auto dialled = Clock::now();
      try {
        c = dial(relayPort_);
        sendAll(c, handshake(target_, key) + payload);
        ::shutdown(c, SHUT_WR);
        if (readLine(c) == kConnected && readToEnd(c) == payload) {
          std::lock_guard lock(mu_);
          ended_[key] = {payload.size(), dialled, Clock::now()};
        }
      } catch (const std::exception&) {
        std::this_thread::sleep_for(50ms);  // the relay is away; try the next one
      }
      if (c >= 0) ::close(c);
    }
  }

  int relayPort_;
  std::string target_;
  std::string tag_;
  std::size_t count_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> next_{0};
  struct Ended {
    std::uint64_t bytes;
    Clock::time_point dialled, ended;
  };
  mutable std::mutex mu_;
  std::map<std::string, Ended> ended_;
  std::vector<std::thread> threads_;
};

// An echo target of a few threads, each serving one connection at a time:
// tens of thousands of short connections cost no thread each.
class PooledEcho {
 public:
  explicit PooledEcho(int threads = 8) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 512) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("echo listen");
    }
    port_ = ntohs(a.sin_port);
    for (int t = 0; t < threads; ++t) {
      threads_.emplace_back([this] {
        for (;;) {
          int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
          if (c < 0 && errno == EINTR) continue;
          if (c < 0) return;  // the listener was shut down
          timeval tv{static_cast<time_t>(kPatience.count()), 0};
          ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
          echo(c);
          ::close(c);
        }
      });
    }
  }
  ~PooledEcho() {
    ::shutdown(fd_, SHUT_RDWR);
    for (auto& t : threads_) t.join();
    ::close(fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<std::thread> threads_;
};

class NodeBooks : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir.path / "bin");
    // The `wg` stand-in: every change of peers succeeds, the dump is the test's.
    writeScript(dir.path / "bin" / "wg", "case \"$*\" in show*) cat \"$WG_DUMP\";; esac\n");
    peer(0, 0);
    config::NodeConfig cfg;
    cfg.id = kRelayId;
    cfg.listen = "127.0.0.1:" + std::to_string(relayPort);
    cfg.publicUrl = cfg.listen;
    cfg.controlUrl = "http://127.0.0.1:" + std::to_string(controlPort);
    cfg.identityPath = (dir.path / "relay.key").string();
    cfg.receiptDir = receipts().string();
    cfg.wireGuardPrivateKey = "cHJpdmF0ZQ==";
    cfg.wireGuardPublicKey = std::string(42, 'R') + "A=";
    cfg.wireGuardEndpoint = "127.0.0.1:51820";
    cfg.wireGuardInterface = "wgtest0";
    cfg.wireGuardAddress = "10.66.0.1/24";
    ASSERT_TRUE(config::SaveNode((dir.path / "node.json").string(), cfg));
  }

  fs::path receipts() const { return dir.path / "receipts"; }

  void startControl(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = vorl::testing::kNoSessionLimits;
    args.insert(args.end(), {"--addr", "127.0.0.1:" + std::to_string(controlPort)});
    args.insert(args.end(), {"--postgres-dsn", dsn});
    args.insert(args.end(), extra.begin(), extra.end());
    control.emplace(args);
  }
  void startNode() {
    SpawnOptions opts;
    opts.env = {{"PATH", (dir.path / "bin").string() + ":/usr/bin:/bin"},
                {"WG_DUMP", (dir.path / "dump").string()},
                {"HOME", dir.path.string()}};
    node.emplace(
        std::vector<std::string>{"node", "run", "--config", (dir.path / "node.json").string(),
                                 "--allow-private-targets", "--sync-interval", "1s", "--account-interval", "1s"},
        "relay bound to 127.0.0.1:", opts);
  }

  // The tunnel peer's counters, replaced at once so `wg` never shows half a file.
  void peer(std::uint64_t rx, std::uint64_t tx) {
    const fs::path next = dir.path / "dump.next";
    {
      std::ofstream out(next);
      out << "priv\tpub\t51820\toff\n";
      if (rx + tx > 0) out << kClientWG << "\t(none)\t(none)\t10.66.0.2/32\t0\t" << rx << "\t" << tx << "\toff\n";
    }
    fs::rename(next, dir.path / "dump");
  }

  // A session of the tunnel client on this relay, once the node activated it.
  std::string activeSession() {
    protocol::CreateSessionRequest req;
    req.clientPublicKey = client.pub;
    req.clientWireGuardPublicKey = kClientWG;
    req.preferredRelayId = kRelayId;
    req.timestamp = std::time(nullptr);
    vorl::testing::signWith(client, req);
    auto r = call(controlPort, "POST", "/api/sessions", protocol::encode(req));
    protocol::Session s;
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(protocol::decode(r.body, s, protocol::Trailing::Ignore));
    EXPECT_TRUE(eventually(30s, [&] {
      return call(controlPort, "GET", "/api/sessions?relayId=" + kRelayId + "&status=active").body.find(s.id) !=
             std::string::npos;
    })) << node->log();
    return s.id;
  }

  // Every accepted receipt, read from the database: the API lists only the latest.
  std::vector<SessionReceipt> accepted() const {
    std::istringstream rows(vorl::testing::querySQL(
        dsn,
        "SELECT coalesce(string_agg(session_id || ' ' || client_pub_key || ' ' || target || ' ' || bytes_in || ' ' "
        "|| bytes_out, E'\\n'), '') FROM session_receipts"));
    std::vector<SessionReceipt> all;
    for (SessionReceipt r; rows >> r.sessionId >> r.clientPubKey >> r.target >> r.bytesIn >> r.bytesOut;) {
      all.push_back(r);
    }
    return all;
  }

  // Moves the tunnel's counters until stopped; the last values are kept.
  class Tunnel {
   public:
    explicit Tunnel(NodeBooks& books) : books_(books) {
      thread_ = std::thread([this] {
        while (!stopping_) {
          rx_ += 3001;
          tx_ += 707;
          books_.peer(rx_, tx_);
          std::this_thread::sleep_for(250ms);
        }
      });
    }
    ~Tunnel() { stop(); }
    void stop() {
      stopping_ = true;
      if (thread_.joinable()) thread_.join();
    }
    std::pair<std::uint64_t, std::uint64_t> counters() const { return {rx_, tx_}; }

   private:
    NodeBooks& books_;
    std::atomic<bool> stopping_{false};
    std::uint64_t rx_ = 0;
    std::uint64_t tx_ = 0;
    std::thread thread_;
  };

  // Waits until the books balance, then checks them: every ended connection
  // billed once with its bytes both ways, and the tunnel session's receipts
  // summing to the counters.
  void expectBooksBalance(const std::map<std::string, std::uint64_t>& ended, const std::string& sessionId,
                          std::pair<std::uint64_t, std::uint64_t> counters, std::chrono::seconds patience) {
    auto balanced = [&](const std::vector<SessionReceipt>& all) {
      std::map<std::string, int> billed;
      std::uint64_t rx = 0, tx = 0;
      for (const auto& r : all) {
        if (r.target == "wireguard" && r.sessionId.rfind(sessionId, 0) == 0) {
          rx += r.bytesIn;
          tx += r.bytesOut;
        } else if (r.target != "wireguard") {
          ++billed[r.clientPubKey];
        }
      }
      if (std::make_pair(rx, tx) != counters) return false;
      for (const auto& [key, bytes] : ended) {
        if (billed[key] == 0) return false;
      }
      return true;
    };
    std::vector<SessionReceipt> all;
    EXPECT_TRUE(eventually(patience, [&] { return balanced(all = accepted()); })) << node->log();

    std::map<std::string, std::vector<const SessionReceipt*>> byKey;
    std::uint64_t rx = 0, tx = 0;
    for (const auto& r : all) {
      if (r.target == "wireguard") {
        EXPECT_EQ(r.sessionId.rfind(sessionId, 0), 0u) << r.sessionId;
        rx += r.bytesIn;
        tx += r.bytesOut;
      } else {
        byKey[r.clientPubKey].push_back(&r);
      }
    }
    EXPECT_EQ(rx, counters.first);
    EXPECT_EQ(tx, counters.second);
    for (const auto& [key, bytes] : ended) {
      const auto& bills = byKey[key];
      ASSERT_EQ(bills.size(), 1u) << key;
      EXPECT_EQ(bills[0]->bytesIn, bytes) << key;
      EXPECT_EQ(bills[0]->bytesOut, bytes) << key;
    }
  }

  TempDir dir;
  const int controlPort = unusedPort();
  const int relayPort = unusedPort();
  const std::string dsn = vorl::testing::freshSchemaDSN();
  TestKey client = TestKey::make();
  PooledEcho target;
  std::optional<ControlServer> control;
  std::optional<BoundProcess> node;
};

TEST_F(NodeBooks, AControlPlaneOnPostgresStoppedForTwentySecondsLosesNoBill) {
  startControl();
  startNode();
  const std::string session = activeSession();
  Tunnel tunnel(*this);
  TcpLoad load(relayPort, target.address(), "pg", 2);
  std::this_thread::sleep_for(3s);
  const std::size_t before = load.ended().size();
  control.reset();
  std::this_thread::sleep_for(20s);
  const std::size_t during = load.ended().size() - before;
  startControl();
  std::this_thread::sleep_for(3s);
  load.stop();
  tunnel.stop();
  EXPECT_GT(during, 0u) << "no connection ended while the control plane was away";
  expectBooksBalance(load.ended(), session, tunnel.counters(), 150s);
}

TEST_F(NodeBooks, ANodeKilledMidTrafficLosesAndRepeatsNoBill) {
  startControl();
  startNode();
  const std::string session = activeSession();
  Tunnel tunnel(*this);
  TcpLoad load(relayPort, target.address(), "kill", 2);
  std::this_thread::sleep_for(3s);
  const auto killed = TcpLoad::Clock::now();
  node.reset();  // SIGKILL
  std::this_thread::sleep_for(1s);
  startNode();
  const auto restarted = TcpLoad::Clock::now();
  std::this_thread::sleep_for(3s);
  load.stop();
  tunnel.stop();
  // The client sees its end of stream when the relay passes the target's
  // half-close on, a moment before the receipt is on disk: a connection that
  // ended within a second of the kill may have been cut short, as may those
  // the kill ended. The others have exactly one bill.
  const auto ended = load.ended([&](auto dialled, auto end) { return end + 1s < killed || dialled > restarted; });
  EXPECT_GT(ended.size(), load.ended([&](auto, auto end) { return end + 1s < killed; }).size());
  expectBooksBalance(ended, session, tunnel.counters(), 150s);
}

// Thirty thousand connections end while the control plane hangs: each
// receipt is on disk before its connection closes, and every receipt is
// accepted once the control plane answers. The node's peak memory is shown
// (a figure of the build under test, not a limit: checked builds keep freed
// memory aside).
TEST_F(NodeBooks, AControlPlaneHungUnderThirtyThousandConnectionsGetsEveryReceiptAfterwards) {
  constexpr std::size_t kConnections = 30000;
  startControl();
  startNode();
  ASSERT_TRUE(node->waitForLog("registered with"));
  const auto hungAt = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(control->pid(), SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{control->pid()};
  TcpLoad load(relayPort, target.address(), "hung", 4, kConnections);
  load.join();
  const auto ended = load.ended();
  EXPECT_EQ(ended.size(), kConnections);
  // On disk while nothing was accepted. A client reads its end of stream
  // when the relay passes the target's half-close on, a moment before the
  // relay's side is done and the receipt written: the last few may follow.
  std::size_t onDisk = 0;
  EXPECT_TRUE(eventually(30s, [&] { return (onDisk = receiptFiles(receipts()).size()) >= ended.size(); }));
  EXPECT_EQ(onDisk, ended.size());
  std::this_thread::sleep_for(
      std::max<std::chrono::steady_clock::duration>(0s, hungAt + 40s - std::chrono::steady_clock::now()));
  const std::string status = readFile("/proc/" + std::to_string(node->pid()) + "/status");
  const auto peak = status.find("VmHWM:");
  ASSERT_NE(peak, std::string::npos);
  const std::uint64_t peakKiB = std::stoull(status.substr(peak + 6));
  RecordProperty("node_peak_rss_kib", std::to_string(peakKiB));
  std::printf("node peak resident memory after %zu connections: %llu KiB\n", ended.size(),
              static_cast<unsigned long long>(peakKiB));
  ASSERT_EQ(::kill(control->pid(), SIGCONT), 0);
  expectBooksBalance(ended, "", {0, 0}, 300s);
}

}  // namespace
}  // namespace vorl::relay::testing
