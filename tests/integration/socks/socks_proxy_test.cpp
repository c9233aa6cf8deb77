// `vorl client proxy` end to end: curl and python3-socks reach local HTTP
// and echo servers through the proxy and `vorl node run`; bodies arrive
// intact, the relay's receipt names the client's key, refusals come back as
// their SOCKS reply codes and another SOCKS version gets the refusal.

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdio>
#include <random>
#include <thread>

#include <fmt/core.h>

#include "accounting/receipt.h"
#include "config/config.h"
#include "identity/identity.h"
#include "integration/relay/harness.h"
#include "protocol/codec.h"
#include "protocol/records.h"

namespace vorl::relay::testing {
namespace {

using control::testing::call;
using namespace std::string_literals;

std::string sha256(std::string_view data) {
  unsigned char out[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(out, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  std::string hex;
  for (unsigned char b : out) hex += fmt::format("{:02x}", b);
  return hex;
}

struct Ran {
  int status = -1;
  std::string out;
};

// Runs a shell command line built by the test (ports and folders of its own).
Ran run(const std::string& command) {
  Ran r;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  r.status = ::pclose(p);
  return r;
}

std::string randomBytes(std::size_t n) {
  std::string s(n, '\0');
  randombytes_buf(s.data(), s.size());
  return s;
}

// Answers any request with `body` after an HTTP/1.0 head.
Target::Serve httpServer(const std::string& body) {
  return [&body](int fd) {
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head.push_back(c);
    sendAll(fd, fmt::format("HTTP/1.0 200 OK\r\nContent-Length: {}\r\n\r\n", body.size()) + body);
    ::shutdown(fd, SHUT_WR);
  };
}

class SocksProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    auto cfg = config::DefaultClientConfig();
    cfg.identityPath = (dir.path / "client" / "client.key").string();
    cfg.controlUrl = "http://127.0.0.1:" + std::to_string(control.port());
    ASSERT_TRUE(config::SaveClient(clientConfig().string(), cfg));
  }

  fs::path clientConfig() const { return dir.path / "client.json"; }

  std::unique_ptr<BoundProcess> proxy(std::vector<std::string> relayArgs, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"client", "proxy", "--config", clientConfig().string(), "--listen", "127.0.0.1:0"};
    args.insert(args.end(), relayArgs.begin(), relayArgs.end());
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<BoundProcess>(args, "socks5 proxy bound to 127.0.0.1:");
  }

  std::string clientKey() const {
    auto keys = identity::parsePrivateKey(readFile(dir.path / "client" / "client.key"));
    if (!keys) throw std::runtime_error("client key: " + keys.error().message());
    return identity::PublicKeyString(keys->publicKey);
  }

  std::vector<accounting::SessionReceipt> receipts(std::size_t n) {
    EXPECT_TRUE(waitForReceipts(dir.path / "relay" / "receipts", n));
    std::vector<accounting::SessionReceipt> out;
    for (const auto& f : receiptFiles(dir.path / "relay" / "receipts")) {
      accounting::SessionReceipt r;
      EXPECT_TRUE(protocol::decode(readFile(f), r));
      out.push_back(r);
    }
    return out;
  }

  TempDir dir;
  ControlServer control;
};

std::string pythonClient(int proxyPort, const std::string& host, int port, std::size_t size,
                         const char* version = "5") {
  const std::string script = std::string(std::getenv("VORL_SOURCE_DIR")) + "/tests/integration/socks/socks_client.py";
  // Debian's interpreter, where python3-socks is installed.
  return run(fmt::format("/usr/bin/python3 {} {} {} {} {} {}", script, proxyPort, host, port, size, version)).out;
}

// Greets, sends one request and gives back the reply code (or -1).
int rawReply(int proxyPort, const std::string& request) {
  int c = dial(proxyPort);
  sendAll(c, "\x05\x01\x00"s);
  std::string method = readExactly(c, 2);
  sendAll(c, request);
  std::string reply = readExactly(c, 10);
  std::string rest = readToEnd(c);
  ::close(c);
  if (method != "\x05\x00"s || reply.size() != 10 || !rest.empty()) return -1;
  return static_cast<unsigned char>(reply[1]);
}

std::string connectRequest(std::string_view name, int port) {
  return "\x05\x01\x00\x03"s + static_cast<char>(name.size()) + std::string(name) + static_cast<char>(port >> 8) +
         static_cast<char>(port & 0xff);
}

TEST_F(SocksProxyTest, CurlAndPythonReachHttpAndEchoServersIntactInTheClientsName) {
  RelayNode relay(dir.path / "relay", control.port(), {"--allow-private-targets"});
  auto p = proxy({"--relay", "127.0.0.1:" + std::to_string(relay.port())});
  const std::string body = randomBytes(3 << 20);
  Target http(httpServer(body));
  Target echoes(echo);

  // curl, the name resolved by the relay and then an address resolved by curl.
  for (const auto& [mode, host] : {std::pair{"--socks5-hostname", "localhost"}, std::pair{"--socks5", "127.0.0.1"}}) {
    Ran got = run(fmt::format("curl -sS --max-time 30 {} 127.0.0.1:{} http://{}:{}/blob -o {}", mode, p->port(), host,
                              http.port(), (dir.path / "body").string()));
    EXPECT_EQ(got.status, 0) << got.out;
    EXPECT_EQ(sha256(readFile(dir.path / "body")), sha256(body)) << mode;
  }
  // python3-socks, by name and by address, 2 MiB each way.
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    const std::string out = pythonClient(p->port(), host, echoes.port(), 2 << 20);
    auto sent = out.find("sent "), received = out.find(" received ");
    ASSERT_TRUE(sent != std::string::npos && received != std::string::npos) << out;
    EXPECT_EQ(out.substr(sent + 5, 64), out.substr(received + 10, 64)) << out;
  }

  auto all = receipts(4);
  ASSERT_EQ(all.size(), 4u);
  std::multiset<std::string> targets;
  for (const auto& r : all) {
    EXPECT_EQ(r.clientPubKey, clientKey());
    EXPECT_TRUE(accounting::Verify(r));
    targets.insert(r.target);
    if (r.target.ends_with(":" + std::to_string(echoes.port()))) {
      EXPECT_EQ(r.bytesIn, 2u << 20);
    } else {
      EXPECT_GE(r.bytesOut, body.size());
    }
  }
  EXPECT_EQ(targets, (std::multiset<std::string>{
                         "localhost:" + std::to_string(http.port()), "127.0.0.1:" + std::to_string(http.port()),
                         "localhost:" + std::to_string(echoes.port()), "127.0.0.1:" + std::to_string(echoes.port())}));
}

// A client that half-closes after its request gets an answer that starts a
// second later whole, through the proxy and the relay, and the relay bills it.
TEST_F(SocksProxyTest, AnAnswerAfterTheClientsHalfCloseArrivesWholeThroughProxyAndRelay) {
  RelayNode relay(dir.path / "relay", control.port(), {"--allow-private-targets"});
  auto p = proxy({"--relay", "127.0.0.1:" + std::to_string(relay.port())});
  const std::string answer = randomBytes(64u << 20);
  Target target([&](int fd) {
    readToEnd(fd);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    sendAll(fd, answer);
    ::shutdown(fd, SHUT_WR);
  });
  int c = dial(p->port());
  sendAll(c, "\x05\x01\x00"s);
  ASSERT_EQ(readExactly(c, 2), "\x05\x00"s);
  sendAll(c, connectRequest("127.0.0.1", target.port()));
  const std::string reply = readExactly(c, 10);
  ASSERT_EQ(reply.size(), 10u);
  ASSERT_EQ(reply[1], 0) << "SOCKS reply";
  sendAll(c, "GET /big");
  ::shutdown(c, SHUT_WR);
  const std::string got = readToEnd(c);
  ::close(c);
  EXPECT_EQ(got.size(), answer.size());
  EXPECT_EQ(sha256(got), sha256(answer));
  auto all = receipts(1);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].bytesIn, 8u);
  EXPECT_EQ(all[0].bytesOut, answer.size());
}

TEST_F(SocksProxyTest, RefusalsComeBackAsTheirReplyCodes) {
  RelayNode open(dir.path / "relay", control.port(), {"--allow-private-targets"});
  RelayNode strict(dir.path / "strict", control.port());
  auto p = proxy({"--relay", "127.0.0.1:" + std::to_string(open.port())});
  auto strictProxy = proxy({"--relay", "127.0.0.1:" + std::to_string(strict.port())});
  auto noRelay = proxy({"--relay", "127.0.0.1:" + std::to_string(unusedPort())});
  Target echoes(echo);
  const int closed = unusedPort();

  // The independent clients see the code the relay's refusal maps to.
  Ran refused =
      run(fmt::format("curl -sS --max-time 30 --socks5-hostname 127.0.0.1:{} http://localhost:{}/", p->port(), closed));
  EXPECT_NE(refused.out.find("(5)"), std::string::npos) << refused.out;
  EXPECT_NE(pythonClient(p->port(), "127.0.0.1", closed, 1).find("0x05: Connection refused"), std::string::npos);
  EXPECT_NE(pythonClient(strictProxy->port(), "127.0.0.1", echoes.port(), 1).find("0x02: Connection not allowed"),
            std::string::npos);

  struct Case {
    int proxyPort;
    std::string request;
    int reply;
  } cases[] = {
      {p->port(), connectRequest("localhost", closed), 0x05},
      {strictProxy->port(), connectRequest("localhost", echoes.port()), 0x02},
      {p->port(), connectRequest("nosuch.invalid", 80), 0x04},
      {p->port(), connectRequest("bad:name", 80), 0x04},
      {noRelay->port(), connectRequest("localhost", echoes.port()), 0x01},
      {p->port(), "\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x50"s, 0x07},  // BIND
      {p->port(), "\x05\x03\x00\x01\x7f\x00\x00\x01\x00\x50"s, 0x07},  // UDP ASSOCIATE
      {p->port(), "\x05\x01\x00\x02\x7f\x00\x00\x01\x00\x50"s, 0x08},  // no such address type
  };
  for (const auto& c : cases)
    EXPECT_EQ(rawReply(c.proxyPort, c.request), c.reply) << ::testing::PrintToString(c.request);
  EXPECT_TRUE(receiptFiles(dir.path / "relay" / "receipts").empty());
  EXPECT_TRUE(p->waitForLog("refused by the relay: dial tcp 127.0.0.1:" + std::to_string(closed)));
}

TEST_F(SocksProxyTest, AnotherSocksVersionGetsNoAcceptableMethods) {
  RelayNode relay(dir.path / "relay", control.port(), {"--allow-private-targets"});
  auto p = proxy({"--relay", "127.0.0.1:" + std::to_string(relay.port())});
  Target echoes(echo);

  int c = dial(p->port());
  sendAll(c, "\x04\x01"s + static_cast<char>(echoes.port() >> 8) + static_cast<char>(echoes.port() & 0xff) +
                 "\x7f\x00\x00\x01user\x00"s);
  EXPECT_EQ(readToEnd(c), "\x05\xff"s);
  ::close(c);
  // A SOCKS5 client that offers only a login method gets the same.
  c = dial(p->port());
  sendAll(c, "\x05\x01\x02"s);
  EXPECT_EQ(readToEnd(c), "\x05\xff"s);
  ::close(c);

  Ran curl4 =
      run(fmt::format("curl -sS --max-time 30 --socks4 127.0.0.1:{} http://127.0.0.1:{}/", p->port(), echoes.port()));
  EXPECT_NE(curl4.status, 0) << curl4.out;
  EXPECT_NE(pythonClient(p->port(), "127.0.0.1", echoes.port(), 1, "4").find("error"), std::string::npos);
  EXPECT_TRUE(receiptFiles(dir.path / "relay" / "receipts").empty());
}

TEST_F(SocksProxyTest, RelayIdIsLookedUpAndOnlyLoopbackIsListenedOnByDefault) {
  const int port = unusedPort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  RelayNode relay(dir.path / "relay", control.port(),
                  {"--allow-private-targets", "--id", "relay-socks", "--listen", addr, "--public-url", addr});
  ASSERT_TRUE(relay.waitForLog("relay bound to " + addr));
  auto p = proxy({"--relay-id", "relay-socks"});
  Target echoes(echo);
  const std::string out = pythonClient(p->port(), "localhost", echoes.port(), 1000);
  EXPECT_NE(out.find("sent "), std::string::npos) << out;
  EXPECT_EQ(receipts(1).at(0).relayId, "relay-socks");

  auto cfg = clientConfig().string();
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--relay", addr, "--listen", "0.0.0.0:0"}, "refusing to listen on 0.0.0.0:0"},
      {{"--relay", addr, "--listen", ":0"}, "refusing to listen on :0"},
      {{"--relay-id", "relay-nowhere"}, "relay relay-nowhere not found"},
      {{}, "pass exactly one of -relay and -relay-id"},
      {{"--relay", addr, "--relay-id", "relay-socks"}, "pass exactly one of -relay and -relay-id"},
      {{"--relay", "no-port"}, "relay address no-port must be host:port"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"client", "proxy", "--config", cfg};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = runVorl(args);
    EXPECT_EQ(r.exit, 1) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace vorl::relay::testing
