// The relay's own addresses end to end: `vorl node run` in a lab host that
// also holds a documentation address (198.51.100.5, which the private rule
// lets through) and a small server on 0.0.0.0. From another host, through the
// TCP relay and through `vorl client proxy`, that address is refused as the
// relay's own unless private targets are allowed, the host its public URL
// names is refused too, and the relay's own port at any local address is
// refused in every case, so the relay cannot be looped through itself.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/http.h"
#include "e2e/lab.h"
#include "protocol/codec.h"
#include "protocol/handshake.h"
#include "protocol/records.h"

namespace vorl::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kOwnAddress = "198.51.100.5";    // on the relay host's interface
constexpr const char* kNamedAddress = "198.51.100.6";  // only what the relay's public URL names
constexpr const char* kPublicName = "relay-own.test";
constexpr const char* kGreeting = "hello from the relay host";

const std::string kNotAllowed(protocol::kTargetNotAllowed);
const std::string kConnected(protocol::kConnected);

// A TCP connection made inside `ns`; -1 when it cannot be made within 5 s.
int connectFrom(const std::string& ns, const std::string& addr, int port) {
  return inNamespace(ns, [&] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{15, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  });
}

bool sendAll(int fd, const std::string& data) {
  return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

// Up to a line feed (not kept), the end of input or 4096 bytes.
std::string readLine(int fd) {
  std::string line;
  char c;
  while (line.size() < 4096 && ::recv(fd, &c, 1, 0) == 1 && c != '\n') line.push_back(c);
  return line;
}

std::string readExactly(int fd, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

// What the relay answers a handshake naming `target`; when it connects, its
// message followed by the line the target sent.
std::string askRelay(const std::string& ns, const std::string& relayAddr, int relayPort, const std::string& target) {
  int fd = connectFrom(ns, relayAddr, relayPort);
  if (fd < 0) return "relay unreachable";
  protocol::ConnectRequest req{std::string(protocol::ProtocolVersion), target, "client-key"};
  std::string out = "no answer";
  if (sendAll(fd, protocol::encode(req) + "\n")) {
    protocol::ConnectResponse answer;
    const std::string line = readLine(fd);
    if (!protocol::decode(line, answer)) {
      out = "undecodable answer: " + line;
    } else {
      out = answer.message;
      if (answer.ok) out += " / " + readLine(fd);
    }
  }
  ::close(fd);
  return out;
}

// The SOCKS5 reply code for a CONNECT to an address (4 or 16 bytes) through
// the proxy; on success with " / " and the line the target sent.
std::string askProxy(const std::string& ns, int proxyPort, const std::string& addr, int port) {
  int fd = connectFrom(ns, "127.0.0.1", proxyPort);
  if (fd < 0) return "proxy unreachable";
  std::string out = "no reply";
  std::uint8_t bytes[16];
  std::string req("\x05\x01\x00", 3);
  if (::inet_pton(AF_INET, addr.c_str(), bytes) == 1) {
    req += std::string("\x01", 1) + std::string(reinterpret_cast<char*>(bytes), 4);
  } else {
    ::inet_pton(AF_INET6, addr.c_str(), bytes);
    req += std::string("\x04", 1) + std::string(reinterpret_cast<char*>(bytes), 16);
  }
  req.push_back(static_cast<char>(port >> 8));
  req.push_back(static_cast<char>(port & 0xff));
  if (sendAll(fd, std::string("\x05\x01\x00", 3)) && readExactly(fd, 2) == std::string("\x05\x00", 2) &&
      sendAll(fd, req)) {
    const std::string reply = readExactly(fd, 10);
    if (reply.size() == 10) {
      out = std::to_string(static_cast<unsigned char>(reply[1]));
      if (reply[1] == 0) out += " / " + readLine(fd);
    }
  }
  ::close(fd);
  return out;
}

// Greets every connection with one line, on 0.0.0.0 inside a namespace.
class Greeter {
 public:
  explicit Greeter(const std::string& ns) {
    fd_ = inNamespace(ns, [] {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 64) != 0) {
        throw std::runtime_error("greeter listen");
      }
      return fd;
    });
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        sendAll(c, std::string(kGreeting) + "\n");
        ::close(c);
      }
    });
  }
  ~Greeter() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class RelayOwnAddresses : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      if (std::getenv("CI") != nullptr) FAIL() << "the lab needs root";
      GTEST_SKIP() << "the lab needs root (network namespaces)";
    }
    lab_ = std::make_unique<Lab>("own", std::vector<std::string>{"relay", "client"});
    work_ = fs::temp_directory_path() / ("vorl-e2e-own-" + std::to_string(::getpid()));
    fs::remove_all(work_);
    fs::create_directories(work_);
    // The documentation address on the relay host's interface, and a hosts
    // file there naming another one as the relay's public name.
    auto added = run({"ip", "-n", lab_->ns("relay"), "addr", "add", std::string(kOwnAddress) + "/32", "dev", "eth0"});
    ASSERT_TRUE(added.ok) << added.error;
    std::ofstream(fs::path("/etc/netns") / lab_->ns("relay") / "hosts") << "127.0.0.1 localhost\n"
                                                                        << kNamedAddress << " " << kPublicName << "\n";
  }

  void TearDown() override {
    programs_.clear();
    lab_.reset();
    if (!work_.empty()) fs::remove_all(work_);
  }

  // vorl in a lab host, in the background, with its own home folder.
  Background& start(const std::string& host, const std::string& name, std::vector<std::string> args) {
    fs::create_directories(work_ / name);
    std::vector<std::string> argv{"env", "HOME=" + (work_ / name).string(), vorlBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    programs_.push_back(std::make_unique<Background>(lab_->in(host, argv), (work_ / (name + ".log")).string()));
    return *programs_.back();
  }

  // A relay node listening on every address of the relay host, with its
  // metrics endpoint at `metricsAddr`; sets `port` and `metricsPort`.
  Background& relay(const std::string& name, std::vector<std::string> extra, int& port, int& metricsPort) {
    std::vector<std::string> args{"node",
                                  "run",
                                  "--id",
                                  "relay-" + name,
                                  "--sync-peers=false",
                                  "--listen",
                                  "0.0.0.0:0",
                                  "--public-url",
                                  std::string(kPublicName) + ":443",
                                  "--control",
                                  "http://127.0.0.1:9",
                                  "--config",
                                  (work_ / "absent.json").string(),
                                  "--identity",
                                  (work_ / name / "relay.key").string(),
                                  "--receipt-dir",
                                  (work_ / name / "receipts").string(),
                                  "--metrics-addr",
                                  "0.0.0.0:0"};
    args.insert(args.end(), extra.begin(), extra.end());
    Background& node = start("relay", name, args);
    metricsPort = loggedPort(node, "metrics bound to 0.0.0.0:");
    port = loggedPort(node, "relay bound to 0.0.0.0:");
    return node;
  }

  // The relay's count of refused targets, read from its metrics endpoint.
  double notAllowedCount(int metricsPort) {
    return inNamespace(lab_->ns("relay"), [&] {
      http::Request req;
      req.url = "http://127.0.0.1:" + std::to_string(metricsPort) + "/metrics";
      auto r = http::send(Context::withTimeout(Context::background(), 10s), req);
      const std::string name = "vorl_relay_handshake_refusals_total{reason=\"target_not_allowed\"} ";
      if (!r || r->status != 200) return -1.0;
      const auto at = r->body.find(name);
      return at == std::string::npos ? -1.0 : std::stod(r->body.substr(at + name.size()));
    });
  }

  std::unique_ptr<Lab> lab_;
  fs::path work_;
  std::vector<std::unique_ptr<Background>> programs_;
};

struct Case {
  std::string target;
  std::string answer;
};

TEST_F(RelayOwnAddresses, OwnAddressesAndSelfLoopsAreRefused) {
  Greeter greeter(lab_->ns("relay"));
  const std::string relayHost = lab_->address("relay");
  const std::string served = std::to_string(greeter.port());
  const std::string connected = kConnected + " / " + kGreeting;

  // Without --allow-private-targets.
  int port = 0, metricsPort = 0;
  Background& strict = relay("strict", {}, port, metricsPort);
  ASSERT_GT(port, 0) << strict.log();
  ASSERT_GT(metricsPort, 0) << strict.log();
  const std::string relayPort = std::to_string(port);
  const std::vector<Case> strictCases = {
      {std::string(kOwnAddress) + ":" + served, kNotAllowed},
      {"[::ffff:" + std::string(kOwnAddress) + "]:" + served, kNotAllowed},
      {std::string(kOwnAddress) + ":" + std::to_string(metricsPort), kNotAllowed},  // its own /metrics
      {std::string(kNamedAddress) + ":" + served, kNotAllowed},                     // named by its public URL
      {std::string(kPublicName) + ":" + served, kNotAllowed},
      {std::string(kOwnAddress) + ":" + relayPort, kNotAllowed},  // itself
      {relayHost + ":" + relayPort, kNotAllowed},                 // private as well
  };
  for (const auto& c : strictCases) {
    EXPECT_EQ(askRelay(lab_->ns("client"), relayHost, port, c.target), c.answer) << c.target;
  }

  // With --allow-private-targets: the same addresses may be reached (so
  // the refusals above are the own-address rule's), but not the relay's
  // own port at any local address.
  int openPort = 0, openMetrics = 0;
  Background& open = relay("open", {"--allow-private-targets"}, openPort, openMetrics);
  ASSERT_GT(openPort, 0) << open.log();
  const std::string self = std::to_string(openPort);
  const std::vector<Case> openCases = {
      {std::string(kOwnAddress) + ":" + served, connected},
      {"127.0.0.1:" + served, connected},
      {std::string(kPublicName) + ":" + served,
       "dial tcp " + std::string(kNamedAddress) + ":" + served + ": connect: network is unreachable"},
      {std::string(kOwnAddress) + ":" + self, kNotAllowed},
      {"[::ffff:" + std::string(kOwnAddress) + "]:" + self, kNotAllowed},
      {relayHost + ":" + self, kNotAllowed},
      {"127.0.0.1:" + self, kNotAllowed},
      {"127.1.2.3:" + self, kNotAllowed},
      {"0.0.0.0:" + self, kNotAllowed},
      {"[::1]:" + self, kNotAllowed},
      {"[::]:" + self, kNotAllowed},
      {"localhost:" + self, kNotAllowed},
      {std::string(kPublicName) + ":" + self, kNotAllowed},
  };
  for (const auto& c : openCases) {
    EXPECT_EQ(askRelay(lab_->ns("client"), relayHost, openPort, c.target), c.answer) << c.target;
  }

  // The same through the SOCKS proxy of a client: 0x02 for a refused target.
  struct SocksCase {
    int relayPort;
    std::string address;
    int port;
    std::string reply;
  };
  const std::vector<SocksCase> socksCases = {
      {port, kOwnAddress, greeter.port(), "2"},
      {port, "::ffff:" + std::string(kOwnAddress), greeter.port(), "2"},
      {port, kOwnAddress, port, "2"},
      {openPort, kOwnAddress, greeter.port(), "0 / " + std::string(kGreeting)},
      {openPort, kOwnAddress, openPort, "2"},
      {openPort, "127.0.0.1", openPort, "2"},
  };
  std::map<int, int> proxyFor;
  for (int p : {port, openPort}) {
    Background& proxy =
        start("client", "proxy" + std::to_string(p),
              {"client", "proxy", "--relay", relayHost + ":" + std::to_string(p), "--listen", "127.0.0.1:0"});
    proxyFor[p] = loggedPort(proxy, "socks5 proxy bound to 127.0.0.1:");
    ASSERT_GT(proxyFor[p], 0) << proxy.log();
  }
  for (const auto& c : socksCases) {
    EXPECT_EQ(askProxy(lab_->ns("client"), proxyFor[c.relayPort], c.address, c.port), c.reply)
        << c.address << ":" << c.port << " through relay port " << c.relayPort;
  }

  // Every refusal is counted under its reason.
  EXPECT_EQ(notAllowedCount(metricsPort), 7 + 3);
  EXPECT_EQ(notAllowedCount(openMetrics), 10 + 2);
}

}  // namespace
}  // namespace vorl::e2e
