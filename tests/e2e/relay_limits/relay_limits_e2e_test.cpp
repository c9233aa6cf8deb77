// `vorl node run` in a network namespace, reached from two other hosts of the
// lab (so from addresses that are not loopback): one source holding as many
// connections as it may is refused the next while another is served, and
// under a low open file limit a flood of idle connections leaves the relay
// able to answer new clients and to write receipts.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/lab.h"

namespace vorl::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kTooMany = R"({"ok":false,"message":"too many connections from this address"})";
constexpr const char* kAtLimit = R"({"ok":false,"message":"relay is at its connection limit"})";
constexpr int kPerSource = 256;  // the default
constexpr int kOpenFiles = 128;  // the relay's limit in the flood test

// A socket that closes itself.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

sockaddr_in socketAddress(const std::string& ip, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  return sa;
}

// A TCP connection made from the calling thread's namespace; reads wait at most 10 s.
Fd dial(const std::string& ip, int port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fd;
  timeval tv{10, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in sa = socketAddress(ip, port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return Fd();
  return fd;
}

bool sendAll(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// The relay's answer line without its line feed; empty when none came.
std::string answer(int fd) {
  std::string line;
  char c;
  while (line.size() < 4096 && ::recv(fd, &c, 1, 0) == 1) {
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

// True when something (an answer, an end) can be read within `wait`.
bool readable(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
}

std::string handshakeLine(const std::string& target) {
  return R"({"version":"vorl-alpha-1","target":")" + target + R"(","clientPublicKey":"e2e-client-key"})" + "\n";
}

// A target that takes every connection, drops what it is sent and closes a
// connection once its client's side has ended, so that relayed connections
// finish and are billed. Runs in a namespace until it goes.
class Target {
 public:
  Target(const std::string& ns, const std::string& ip) : ip_(ip) {
    std::promise<int> ready;
    auto port = ready.get_future();
    thread_ = std::thread([this, ns, &ready] {
      enterNamespace(ns);
      listener_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      int one = 1;
      ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in sa = socketAddress(ip_, 0);
      socklen_t len = sizeof sa;
      if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
          ::listen(listener_.get(), 1024) != 0 ||
          ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&sa), &len)) {
        ready.set_value(0);
        return;
      }
      ready.set_value(ntohs(sa.sin_port));
      serve();
    });
    port_ = port.get();
  }
  ~Target() {
    stop_ = true;
    thread_.join();
  }
  std::string address() const { return ip_ + ":" + std::to_string(port_); }
  int port() const { return port_; }

 private:
  void serve() {
    std::vector<Fd> conns;
    char buf[4096];
    while (!stop_) {
      std::vector<pollfd> fds{{listener_.get(), POLLIN, 0}};
      for (const auto& c : conns) fds.push_back({c.get(), POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
      std::vector<Fd> kept;
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0 || ::recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
          kept.push_back(std::move(conns[i - 1]));
        }
      }
      conns = std::move(kept);
      if (fds[0].revents & POLLIN) {
        Fd c(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (c.valid()) conns.push_back(std::move(c));
      }
    }
  }

  std::string ip_;
  int port_ = 0;
  Fd listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class RelayLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      if (std::getenv("CI") != nullptr) FAIL() << "the relay limits test needs root";
      GTEST_SKIP() << "the relay limits test needs root (network namespaces)";
    }
    lab_ = std::make_unique<Lab>("lim", std::vector<std::string>{"relay", "a", "b"});
    work_ = fs::temp_directory_path() / ("vorl-e2e-limits-" + std::to_string(::getpid()));
    fs::remove_all(work_);
    fs::create_directories(work_);
    target_ = std::make_unique<Target>(lab_->ns("b"), lab_->address("b"));
    ASSERT_NE(target_->port(), 0);
  }

  void TearDown() override {
    node_.reset();
    target_.reset();
    lab_.reset();
    if (!work_.empty()) fs::remove_all(work_);
  }

  // `vorl node run` in the relay's namespace, `prefix` in front (prlimit).
  void startNode(std::vector<std::string> prefix = {}) {
    std::vector<std::string> argv = std::move(prefix);
    for (std::string a :
         std::vector<std::string>{"env", "HOME=" + work_.string(), vorlBinary(), "node", "run", "--config",
                                  (work_ / "node.json").string(), "--listen", ":0", "--control", "http://127.0.0.1:1",
                                  "--identity", (work_ / "relay.key").string(), "--receipt-dir", receipts().string(),
                                  "--sync-peers=false", "--allow-private-targets", "--metrics-addr", "127.0.0.1:0"}) {
      argv.push_back(a);
    }
    node_ = std::make_unique<Background>(lab_->in("relay", argv), (work_ / "node.log").string());
    port_ = loggedPort(*node_, "relay bound to [::]:");
    ASSERT_NE(port_, 0) << node_->log();
  }

  fs::path receipts() const { return work_ / "receipts"; }
  int receiptFiles() const {
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(receipts(), ec)) n += e.path().extension() == ".json" ? 1 : 0;
    return n;
  }

  // `count` connections to the relay from `host`; relayed ones after a
  // handshake answered "connected", else idle before their handshake.
  std::vector<Fd> open(const std::string& host, int count, bool relayed) {
    return inNamespace(lab_->ns(host), [&] {
      std::vector<Fd> out;
      for (int i = 0; i < count; ++i) {
        Fd fd = dial(lab_->address("relay"), port_);
        if (!fd.valid()) break;
        if (relayed && (!sendAll(fd.get(), handshakeLine(target_->address())) ||
                        answer(fd.get()).find(R"("ok":true)") == std::string::npos)) {
          break;
        }
        out.push_back(std::move(fd));
      }
      return out;
    });
  }

  // One new connection from `host` with a handshake: the relay's answer.
  std::string handshakeFrom(const std::string& host, Fd* keep = nullptr) {
    return inNamespace(lab_->ns(host), [&] {
      Fd fd = dial(lab_->address("relay"), port_);
      if (!fd.valid()) return std::string("no connection");
      sendAll(fd.get(), handshakeLine(target_->address()));
      std::string line = answer(fd.get());
      if (keep != nullptr) *keep = std::move(fd);
      return line;
    });
  }

  std::string metrics() {
    std::smatch m;
    const std::string log = node_->log();
    static const std::regex re(R"(metrics bound to (\S+))");
    if (!std::regex_search(log, m, re)) return {};
    auto r = run(lab_->in("relay", {"curl", "-s", "--max-time", "5", "http://" + m[1].str() + "/metrics"}), 10s);
    return r.output;
  }

  std::unique_ptr<Lab> lab_;
  fs::path work_;
  std::unique_ptr<Target> target_;
  std::unique_ptr<Background> node_;
  int port_ = 0;
};

TEST_F(RelayLimits, OneSourceAtItsLimitIsRefusedWhileAnotherIsServed) {
  startNode();
  // Relayed and handshaking connections count alike.
  std::vector<Fd> relayed = open("a", kPerSource - 56, true);
  ASSERT_EQ(relayed.size(), static_cast<std::size_t>(kPerSource - 56)) << node_->log();
  std::vector<Fd> idle = open("a", 56, false);
  ASSERT_EQ(idle.size(), 56u);
  std::this_thread::sleep_for(300ms);  // every connection has been taken up by a loop

  int tooMany = 0;  // refusals seen, for the count in the metrics
  auto refusedFromA = [&] {
    const bool refused = handshakeFrom("a") == kTooMany;
    tooMany += refused ? 1 : 0;
    return refused;
  };
  EXPECT_TRUE(refusedFromA());
  Fd served;
  EXPECT_EQ(handshakeFrom("b", &served), R"({"ok":true,"message":"connected"})");
  // None of the source's own connections was refused in its place.
  for (const auto& fd : idle) EXPECT_FALSE(readable(fd.get(), 0ms));
  for (const auto& fd : relayed) EXPECT_FALSE(readable(fd.get(), 0ms));

  // Loopback is not counted: the relay's own host holds more than the limit.
  std::vector<Fd> local = inNamespace(lab_->ns("relay"), [&] {
    std::vector<Fd> out;
    for (int i = 0; i < kPerSource + 10; ++i) {
      Fd fd = dial("127.0.0.1", port_);
      if (!fd.valid()) break;
      out.push_back(std::move(fd));
    }
    return out;
  });
  ASSERT_EQ(local.size(), static_cast<std::size_t>(kPerSource + 10));
  std::this_thread::sleep_for(300ms);
  int refusedLocal = 0;
  for (const auto& fd : local) refusedLocal += readable(fd.get(), 0ms) ? 1 : 0;
  EXPECT_EQ(refusedLocal, 0);
  local.clear();

  // A connection that ends gives its slot back: a handshaking one closed by
  // its client, then a relayed one.
  for (auto* held : {&idle, &relayed}) {
    held->pop_back();
    Fd again;
    bool served = eventually(
        [&] {
          const std::string line = handshakeFrom("a", &again);
          tooMany += line == kTooMany ? 1 : 0;
          return line.find(R"("ok":true)") != std::string::npos;
        },
        10s);
    EXPECT_TRUE(served);
    if (served) held->push_back(std::move(again));
  }
  EXPECT_TRUE(refusedFromA());

  const std::string text = metrics();
  EXPECT_NE(text.find(R"(vorl_relay_handshake_refusals_total{reason="too_many_connections"} )" +
                      std::to_string(tooMany) + "\n"),
            std::string::npos)
      << text;
  EXPECT_TRUE(node_->running()) << node_->log();
}

TEST_F(RelayLimits, DescriptorFloodLeavesRoomForNewClientsAndReceipts) {
  startNode({"prlimit", "--nofile=" + std::to_string(kOpenFiles) + ":" + std::to_string(kOpenFiles)});
  std::smatch m;
  const std::string log = node_->log();
  ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(open file limit (\d+); connections: (\d+) in all)"))) << log;
  EXPECT_EQ(m[1].str(), std::to_string(kOpenFiles));
  const int limit = std::stoi(m[2].str());
  ASSERT_GT(limit, 10);
  ASSERT_LT(limit, kOpenFiles);

  // Every connection the relay takes can be relayed: the flood fills the
  // limit with relayed connections, then idle ones pile up beyond it.
  std::vector<Fd> relayed = open("a", limit, true);
  ASSERT_EQ(relayed.size(), static_cast<std::size_t>(limit)) << node_->log();
  std::vector<Fd> flood = open("a", 2 * kOpenFiles, false);
  ASSERT_EQ(flood.size(), static_cast<std::size_t>(2 * kOpenFiles));
  int refused = 0;
  for (const auto& fd : flood) {
    if (readable(fd.get(), 5s) && answer(fd.get()) == kAtLimit) ++refused;
  }
  EXPECT_EQ(refused, 2 * kOpenFiles);

  // A new client is answered while the flood holds on.
  EXPECT_EQ(handshakeFrom("b"), kAtLimit);

  // A relayed connection that ends is billed: its receipt is written.
  const int before = receiptFiles();
  ASSERT_TRUE(sendAll(relayed.back().get(), "some bytes for the target"));
  relayed.pop_back();
  EXPECT_TRUE(eventually([&] { return receiptFiles() > before; }, 15s)) << node_->log();

  // Once the flood ends, new clients are served.
  flood.clear();
  relayed.clear();
  Fd served;
  EXPECT_TRUE(eventually([&] { return handshakeFrom("b", &served) == R"({"ok":true,"message":"connected"})"; }, 15s))
      << node_->log();
  EXPECT_EQ(node_->log().find("too many open files"), std::string::npos) << node_->log();
  EXPECT_TRUE(node_->running()) << node_->log();
}

}  // namespace
}  // namespace vorl::e2e
