// `vorl client proxy` end to end: curl and python3-socks reach local HTTP
// and echo servers through the proxy and `vorl node run`; bodies arrive
// intact, the relay's receipt names the client's key, refusals come back as
// their SOCKS reply codes and another SOCKS version gets the refusal. Names
// other than localhost are only looked up in a network namespace of the
// test's own, whose resolver file points at its own loopback.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <thread>

#include <fmt/core.h>

#include "accounting/receipt.h"
#include "config/config.h"
#include "e2e/lab.h"
#include "identity/identity.h"
#include "integration/relay/harness.h"
#include "protocol/codec.h"
#include "protocol/records.h"
#include "support/loopback_server.h"

namespace vorl::relay::testing {
namespace {

using control::testing::call;
using namespace std::string_literals;

// Helpers here hash, spawn shell commands, make random payloads and hand-build SOCKS5 requests.
// The SocksProxyTest fixture saves a client config that points at its ControlServer before any
// test starts a process. Each test then starts a RelayNode, since a proxy needs the relay's port,
// and one or more proxies. It drives them with curl, the python client or raw sockets and reads
// the relay's decoded receipts back from its receipts folder. SocksInNamespace runs the same
// binaries through `ip netns exec` in a lab namespace, where RebindingNameServer answers DNS from
// a background thread.
std::string sha256(std::string_view data) {
  unsigned char out[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(out, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  std::string hex;
  for (unsigned char b : out) hex += fmt::format("{:02x}", b);
  return hex;
}

// status stays -1 only when popen fails; otherwise it holds pclose's wait status, which is 0 only
// for a clean zero exit.
struct Ran {
  int status = -1;
  std::string out;
};

// Runs a shell command line built by the test (ports and folders of its own).
Ran run(const std::string& command) {
  Ran r;
  // stderr is merged into out, so the tests can search one string for either kind of message.
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  // pclose comes after EOF, so all output is already read when the child is reaped.
  r.status = ::pclose(p);
  return r;
}

// Needs sodium_init to have run, which SetUp asserts.
std::string randomBytes(std::size_t n) {
  std::string s(n, '\0');
  randombytes_buf(s.data(), s.size());
  return s;
}

// Answers any request with `body` after an HTTP/1.0 head.
Target::Serve httpServer(const std::string& body) {
  // body is captured by reference, so the caller's string must outlive the Target serving it.
  return [&body](int fd) {
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head.push_back(c);
    // Content-Length plus the write shutdown below let the client know where the body ends.
    sendAll(fd, fmt::format("HTTP/1.0 200 OK\r\nContent-Length: {}\r\n\r\n", body.size()) + body);
    ::shutdown(fd, SHUT_WR);
  };
}

class SocksProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Checked before anything calls randomBytes or sha256.
    ASSERT_GE(sodium_init(), 0);
    auto cfg = config::DefaultClientConfig();
    cfg.identityPath = (dir.path / "client" / "client.key").string();
    // Relays and proxies started later use this fixture's ControlServer, so relay-id lookups and
    // registration go to the same plane.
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

  // Waits for at least n receipt files, then decodes every file present; the result can hold more
  // than n, so callers assert the size.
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

// The script's merged output is returned unparsed; callers look for "sent ", " received " or error
// text in it.
std::string pythonClient(int proxyPort, const std::string& host, int port, std::size_t size,
                         const char* version = "5") {
  const std::string script = std::string(std::getenv("VORL_SOURCE_DIR")) + "/tests/integration/socks/socks_client.py";
  // Debian's interpreter, where python3-socks is installed.
  return run(fmt::format("/usr/bin/python3 {} {} {} {} {} {}", script, proxyPort, host, port, size, version)).out;
}

// Greets, sends one request and gives back the reply code (or -1).
int rawReply(int proxyPort, const std::string& request) {
  // Greets offering a single method, no authentication.
  int c = dial(proxyPort);
  sendAll(c, "\x05\x01\x00"s);
  std::string method = readExactly(c, 2);
  sendAll(c, request);
  std::string reply = readExactly(c, 10);
  std::string rest = readToEnd(c);
  ::close(c);
  // Any other answer counts as -1: a wrong method choice, a short reply, or bytes after the
  // 10-byte IPv4-form reply before the proxy closes.
  if (method != "\x05\x00"s || reply.size() != 10 || !rest.empty()) return -1;
  // Byte 1 of a SOCKS5 reply is its reply code.
  return static_cast<unsigned char>(reply[1]);
}

// Builds a CONNECT with a domain-name address: a one-byte length, then the name, then the port
// big-endian. Port 8080, for example, becomes 0x1f 0x90.
std::string connectRequest(std::string_view name, int port) {
  return "\x05\x01\x00\x03"s + static_cast<char>(name.size()) + std::string(name) + static_cast<char>(port >> 8) +
         static_cast<char>(port & 0xff);
}

TEST_F(SocksProxyTest, CurlAndPythonReachHttpAndEchoServersIntactInTheClientsName) {
  // Without --allow-private-targets the relay refuses loopback targets, as the strict relay in the
  // refusals test shows.
  RelayNode relay(dir.path / "relay", control.port(), {"--allow-private-targets"});
  auto p = proxy({"--relay", "127.0.0.1:" + std::to_string(relay.port())});
  // 3 << 20 is 3 MiB.
  const std::string body = randomBytes(3 << 20);
  Target http(httpServer(body));
  Target echoes(echo);

  // curl, the name resolved by the relay and then an address resolved by curl.
  for (const auto& [mode, host] : {std::pair{"--socks5-hostname", "localhost"}, std::pair{"--socks5", "127.0.0.1"}}) {
    // --socks5-hostname hands the name to the proxy unresolved, while --socks5 makes curl resolve
    // it first; both write to the same file, which is checked after each run.
    Ran got = run(fmt::format("curl -sS --max-time 30 {} 127.0.0.1:{} http://{}:{}/blob -o {}", mode, p->port(), host,
                              http.port(), (dir.path / "body").string()));
    EXPECT_EQ(got.status, 0) << got.out;
    EXPECT_EQ(sha256(readFile(dir.path / "body")), sha256(body)) << mode;
  }
  // python3-socks, by name and by address, 2 MiB each way.
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    const std::string out = pythonClient(p->port(), host, echoes.port(), 2 << 20);
    // The 64 characters after "sent " (5 long) and " received " (10 long) are compared.
    auto sent = out.find("sent "), received = out.find(" received ");
    ASSERT_TRUE(sent != std::string::npos && received != std::string::npos) << out;
    EXPECT_EQ(out.substr(sent + 5, 64), out.substr(received + 10, 64)) << out;
  }

  // Four sessions: two by curl and two by the python client.
  auto all = receipts(4);
  ASSERT_EQ(all.size(), 4u);
  std::multiset<std::string> targets;
  for (const auto& r : all) {
    EXPECT_EQ(r.clientPubKey, clientKey());
    EXPECT_TRUE(accounting::Verify(r));
    targets.insert(r.target);
    if (r.target.ends_with(":" + std::to_string(echoes.port()))) {
      // Echo sessions carry exactly the 2 MiB the client sent toward the target.
      EXPECT_EQ(r.bytesIn, 2u << 20);
    } else {
      // HTTP sessions count at least the 3 MiB body, plus the response head.
      EXPECT_GE(r.bytesOut, body.size());
    }
  }
  // Each target appears once, as the client named it, so a name reaches the receipt unresolved.
  EXPECT_EQ(targets, (std::multiset<std::string>{
                         "localhost:" + std::to_string(http.port()), "127.0.0.1:" + std::to_string(http.port()),
                         "localhost:" + std::to_string(echoes.port()), "127.0.0.1:" + std::to_string(echoes.port())}));
}

// A client that half-closes after its request gets an answer that starts a
// second later whole, through the proxy and the relay, and the relay bills it.
TEST_F(SocksProxyTest, AnAnswerAfterTheClientsHalfCloseArrivesWholeThroughProxyAndRelay) {
  RelayNode relay(dir.path / "relay", control.port(), {"--allow-private-targets"});
  auto p = proxy({"--relay", "127.0.0.1:" + std::to_string(relay.port())});
  // 64u << 20 is 67108864 bytes.
  const std::string answer = randomBytes(64u << 20);
  // The target answers only after reading to EOF and waiting a second, so the reply starts after
  // the client's half-close has crossed the proxy and the relay.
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
  // Reply code 0 means the connect succeeded.
  ASSERT_EQ(reply[1], 0) << "SOCKS reply";
  // These 8 bytes are the whole upload, which the receipt's bytesIn must match.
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
  // Two relays differ only in --allow-private-targets; each keeps receipts in its own folder.
  RelayNode open(dir.path / "relay", control.port(), {"--allow-private-targets"});
  RelayNode strict(dir.path / "strict", control.port());
  auto p = proxy({"--relay", "127.0.0.1:" + std::to_string(open.port())});
  auto strictProxy = proxy({"--relay", "127.0.0.1:" + std::to_string(strict.port())});
  // Nothing listens on this port, so this proxy's connection to its relay fails, which maps to
  // reply code 0x01.
  auto noRelay = proxy({"--relay", "127.0.0.1:" + std::to_string(unusedPort())});
  Target echoes(echo);
  // A port nobody listens on gives a refused dial, reply 0x05.
  const int closed = unusedPort();

  // The independent clients see the code the relay's refusal maps to.
  Ran refused =
      run(fmt::format("curl -sS --max-time 30 --socks5-hostname 127.0.0.1:{} http://localhost:{}/", p->port(), closed));
  // curl quotes the SOCKS reply code in parentheses in its error message.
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
      {noRelay->port(), connectRequest("localhost", echoes.port()), 0x01},
      {p->port(), "\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x50"s, 0x07},  // BIND
      {p->port(), "\x05\x03\x00\x01\x7f\x00\x00\x01\x00\x50"s, 0x07},  // UDP ASSOCIATE
      {p->port(), "\x05\x01\x00\x02\x7f\x00\x00\x01\x00\x50"s, 0x08},  // no such address type
  };
  // Each case runs on a fresh connection.
  for (const auto& c : cases)
    EXPECT_EQ(rawReply(c.proxyPort, c.request), c.reply) << ::testing::PrintToString(c.request);
  // Only the open relay's folder is checked: none of its refusals leave a receipt.
  EXPECT_TRUE(receiptFiles(dir.path / "relay" / "receipts").empty());
  // The proxy logs the relay's reason for the refusal.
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
  // Offers only method 2, username and password.
  sendAll(c, "\x05\x01\x02"s);
  EXPECT_EQ(readToEnd(c), "\x05\xff"s);
  ::close(c);

  Ran curl4 =
      run(fmt::format("curl -sS --max-time 30 --socks4 127.0.0.1:{} http://127.0.0.1:{}/", p->port(), echoes.port()));
  // curl's SOCKS4 mode must fail against this proxy.
  EXPECT_NE(curl4.status, 0) << curl4.out;
  EXPECT_NE(pythonClient(p->port(), "127.0.0.1", echoes.port(), 1, "4").find("error"), std::string::npos);
  EXPECT_TRUE(receiptFiles(dir.path / "relay" / "receipts").empty());
}

TEST_F(SocksProxyTest, RelayIdIsLookedUpAndOnlyLoopbackIsListenedOnByDefault) {
  const int port = unusedPort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  // A fixed address, advertised as the public URL, so a relay-id lookup through the control plane
  // leads back here.
  RelayNode relay(dir.path / "relay", control.port(),
                  {"--allow-private-targets", "--id", "relay-socks", "--listen", addr, "--public-url", addr});
  // Waits for the relay to bind before the proxy looks it up.
  ASSERT_TRUE(relay.waitForLog("relay bound to " + addr));
  auto p = proxy({"--relay-id", "relay-socks"});
  Target echoes(echo);
  const std::string out = pythonClient(p->port(), "localhost", echoes.port(), 1000);
  EXPECT_NE(out.find("sent "), std::string::npos) << out;
  // The receipt carries the id the relay was started with.
  EXPECT_EQ(receipts(1).at(0).relayId, "relay-socks");

  // A name listens on the address that was checked: localhost on 127.0.0.1 only.
  auto named =
      std::make_unique<BoundProcess>(std::vector<std::string>{"client", "proxy", "--config", clientConfig().string(),
                                                              "--relay", addr, "--listen", "localhost:0"},
                                     "socks5 proxy bound to 127.0.0.1:");
  EXPECT_NE(pythonClient(named->port(), "localhost", echoes.port(), 10).find("sent "), std::string::npos);

  // A control plane that lists a relay whose address could write lines into the proxy's log.
  protocol::Relay evil;
  evil.id = "relay-evil";
  // The newline would put a false "bound" line into the log if the address were printed as it
  // stands; the proxy must refuse it instead.
  evil.publicUrl = addr + "\nsocks5 proxy bound to 0.0.0.0:1";
  // Answers every request with an encoded list holding only the evil relay.
  vorl::testing::LoopbackServer lists([&](const vorl::testing::ReceivedRequest&) {
    return vorl::testing::Reply{vorl::testing::answer("200 OK", protocol::encode(std::vector<protocol::Relay>{evil}))};
  });

  auto cfg = clientConfig().string();
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--relay-id", "relay-evil", "--control", lists.url("")},
       "relay relay-evil: publicUrl holds a control character"},
      {{"--relay", addr, "--listen", "0.0.0.0:0"}, "refusing to listen on 0.0.0.0:0"},
      {{"--relay", addr, "--listen", ":0"}, "refusing to listen on :0"},
      {{"--relay-id", "relay-nowhere"}, "relay relay-nowhere not found"},
      {{}, "pass exactly one of -relay and -relay-id"},
      {{"--relay", addr, "--relay-id", "relay-socks"}, "pass exactly one of -relay and -relay-id"},
      {{"--relay", "no-port"}, "relay address no-port must be host:port"},
  };
  // Each case must exit with status 1 and the expected text on stderr.
  for (const auto& c : cases) {
    std::vector<std::string> args{"client", "proxy", "--config", cfg};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = runVorl(args);
    EXPECT_EQ(r.exit, 1) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

// The relay and the proxy in a namespace of the test's own, where a name
// server on 127.0.0.1 is the resolver's only one: nothing listens there
// unless a test starts its stand-in, so a lookup fails at once.
class SocksInNamespace : public SocksProxyTest {
 protected:
  void SetUp() override {
    // Namespaces need root; the check comes before the base SetUp, so a skipped run writes no
    // config.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (network namespaces)";
    SocksProxyTest::SetUp();
    lab_ = std::make_unique<e2e::Lab>("sk", std::vector<std::string>{"h"});
  }
  // Processes a test started are destroyed with the test body, before the namespace goes here.
  void TearDown() override { lab_.reset(); }

  std::string ns() const { return lab_->ns("h"); }

  // `vorl ARGS` inside the namespace, with its resolver file.
  std::unique_ptr<BoundProcess> start(std::vector<std::string> args, const std::string& marker) const {
    // ip netns exec also gives the process the namespace's own resolver file.
    std::vector<std::string> argv{"netns", "exec", ns(), control::testing::vorlBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    SpawnOptions opts;
    opts.binary = "/usr/sbin/ip";
    return std::make_unique<BoundProcess>(argv, marker, opts);
  }

  std::unique_ptr<e2e::Lab> lab_;
};

// A name server on 127.0.0.1:53 of a namespace that answers every A question
// with `first` the first time and `later` after that (a name that rebinds),
// and every other question with no answer.
class RebindingNameServer {
 public:
  RebindingNameServer(const std::string& ns, in_addr first, in_addr later) : first_(first), later_(later) {
    // The socket is made and bound inside the namespace, so it owns that namespace's loopback port
    // 53. It keeps that namespace when the serving thread, started outside, uses it.
    fd_ = e2e::inNamespace(ns, [] {
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(53);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind :53");
      return fd;
    });
    // Started only after fd_ is set.
    thread_ = std::thread([this] { serve(); });
  }
  ~RebindingNameServer() {
    // The serving loop sees stop_ within one 100 ms poll timeout, so join returns promptly.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int aQuestions() const { return aQuestions_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // A timeout or a poll error just loops, so stop_ is rechecked.
      if (::poll(&p, 1, 100) <= 0) continue;
      unsigned char q[512];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // Fewer than 12 bytes cannot hold a DNS header, so nothing is sent back.
      if (n < 12) continue;
      std::size_t end = 12;  // the question: its name, type and class
      while (end < static_cast<std::size_t>(n) && q[end] != 0) end += q[end] + 1;
      // Covers the zero byte, the 2-byte type and the 2-byte class: 21 becomes 26 in the example.
      end += 5;
      // A truncated question is dropped without an answer.
      if (end > static_cast<std::size_t>(n)) continue;
      // Type 1 is A.
      const bool a = q[end - 4] == 0 && q[end - 3] == 1;
      // The reply keeps the query's id and question but drops anything after the question, so the
      // counts set below stay true.
      std::string out(reinterpret_cast<char*>(q), end);
      out[2] = static_cast<char>(0x81);  // an answer, recursion wanted and available, no error
      out[3] = static_cast<char>(0x80);
      out[5] = 1;
      out[6] = 0;
      // One answer for an A question, none otherwise.
      out[7] = a ? 1 : 0;
      out[8] = out[9] = out[10] = out[11] = 0;
      if (a) {
        // Only the very first A question, across the server's life, gets first_; aQuestions()
        // reads the same counter.
        const in_addr addr = aQuestions_++ == 0 ? first_ : later_;
        // The answer record refers back to the question name at offset 12, followed by its four
        // address bytes.
        out += "\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x00\x00\x04"s;
        // in_addr is already in network byte order.
        out.append(reinterpret_cast<const char*>(&addr), 4);
      }
      ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  in_addr first_, later_;
  int fd_ = -1;
  // Both atomics are shared between the serving thread and the test's thread.
  std::atomic<int> aQuestions_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(SocksInNamespace, UnknownNamesAreRefusedAsUnreachable) {
  auto relay =
      start(nodeRunArgs(dir.path / "relay", control.port(), {"--allow-private-targets"}), "relay bound to 127.0.0.1:");
  auto p = start({"client", "proxy", "--config", clientConfig().string(), "--listen", "127.0.0.1:0", "--relay",
                  "127.0.0.1:" + std::to_string(relay->port())},
                 "socks5 proxy bound to 127.0.0.1:");
  for (const std::string name : {"nosuch.invalid", "bad:name"}) {
    EXPECT_EQ(e2e::inNamespace(ns(), [&] { return rawReply(p->port(), connectRequest(name, 80)); }), 0x04) << name;
  }
  // Only the first name's lookup failure is checked in the proxy's log.
  EXPECT_TRUE(p->waitForLog("refused by the relay: dial tcp: lookup nosuch.invalid: no such host")) << p->log();
  EXPECT_TRUE(receiptFiles(dir.path / "relay" / "receipts").empty());
}

TEST_F(SocksInNamespace, ANameIsResolvedOnceAndTheCheckedAddressIsBound) {
  in_addr loop{}, outside{};
  ::inet_pton(AF_INET, "127.0.0.1", &loop);
  ::inet_pton(AF_INET, lab_->address("h").c_str(), &outside);
  {
    // The block ends the server before a second one binds port 53 in the same namespace.
    RebindingNameServer names(ns(), loop, outside);
    auto p = start({"client", "proxy", "--config", clientConfig().string(), "--listen", "rebinds.test:0", "--relay",
                    "127.0.0.1:1"},
                   "socks5 proxy bound to ");
    EXPECT_NE(p->log().find("socks5 proxy bound to 127.0.0.1:"), std::string::npos) << p->log();
    // A single A question: the address that passed the check is the one bound, not a second lookup
    // that would have returned the outside address.
    EXPECT_EQ(names.aQuestions(), 1);
  }

  // Resolved to the outside address at once, the name is refused.
  RebindingNameServer outsideFirst(ns(), outside, loop);
  const auto refused =
      control::testing::runVorl({"netns", "exec", ns(), control::testing::vorlBinary(), "client", "proxy", "--config",
                                 clientConfig().string(), "--listen", "rebinds.test:0", "--relay", "127.0.0.1:1"},
                                SpawnOptions{.binary = "/usr/sbin/ip"});
  // The refusal names the listen address as given, hostname and all.
  EXPECT_NE(refused.err.find("refusing to listen on rebinds.test:0"), std::string::npos) << refused.err;
}

}  // namespace
}  // namespace vorl::relay::testing
