// `vorl control run` keeps serving a well-behaved relay while hostile clients
// hold thousands of idle connections, trickle a header, push a huge body and
// post malformed JSON, and its memory stays bounded meanwhile.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "integration/control/harness.h"
#include "protocol/codec.h"
#include "protocol/records.h"
#include "support/signing.h"

namespace vorl::control::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kIdleConnections = 2000;
constexpr int kMalformedClients = 200;
// The child's descriptor limit: its connection cap is then 4096 - 512 = 3584,
// above every connection this test opens at once.
constexpr rlim_t kChildFiles = 4096;
// What the test process itself needs: the idle and malformed connections plus a margin.
constexpr rlim_t kOwnFiles = 4096;

constexpr std::size_t kHugeBody = std::size_t{100} << 20;
constexpr auto kHeaderLimit = 10s;      // the server's header time limit
constexpr auto kAnswerBound = 200ms;    // every answer on the well-behaved relay's kept-alive connection
constexpr auto kFreshAnswerBound = 3s;  // an answer on a new connection, queued behind hostile ones
constexpr auto kRefusedWithin = 5s;     // the 413 for a huge body, from the end of its header
constexpr auto kProbeEvery = 25ms;      // the well-behaved client's pace
constexpr int kIdleBatch = 100;         // connections opened before their answers are read
// Memory the server may take on top of its resting size: an allowance per
// connection held open at once, about 1.5 times what one costs under
// AddressSanitizer (some 16 KiB; 10 KiB without it), plus a fixed amount for
// the sanitizer's quarantine and caches and the 1 MiB the chunked body may
// fill before it is refused. For this test's connections that is about
// 60 MiB; reading the 100 MiB body would take at least 100 MiB by itself.
constexpr long kPerConnectionKiB = 24;
constexpr long kFixedAllowanceKiB = 8 << 10;

long msOf(Clock::duration d) { return static_cast<long>(std::chrono::duration_cast<milliseconds>(d).count()); }

// The one child process of this test: the server ControlServer started.
pid_t serverPid() {
  const std::string parent = std::to_string(getpid());
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return -1;
  pid_t found = -1;
  while (dirent* e = readdir(proc)) {
    if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
    std::ifstream status(std::string("/proc/") + e->d_name + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("PPid:", 0) != 0) continue;
      std::istringstream in(line.substr(5));
      std::string ppid;
      in >> ppid;
      if (ppid == parent) found = static_cast<pid_t>(std::stol(e->d_name));
      break;
    }
    if (found > 0) break;
  }
  closedir(proc);
  return found;
}

// Resident memory of `pid` in KiB; -1 when it cannot be read.
long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
  }
  return fd;
}

struct Fd {
  int fd;
  ~Fd() { close(fd); }
};

// ---- the well-behaved relay -------------------------------------------------

struct ProbeLog {
  std::vector<std::string> slow;  // answers over their bound
  std::vector<std::string> failures;
  std::vector<long> keptUs, freshUs;  // answer times
  long maxRssKiB = 0;
};

// Every kProbeEvery, in turn until `stop`: a signed heartbeat and GET
// /api/relays on `kept`, a connection accepted and kept alive beforehand, and
// GET /api/relays on a fresh connection. An answer's time runs from its
// request's first byte to the end of its body; on a fresh connection it also
// holds the wait behind every hostile connection queued for accepting before
// it, hence the looser bound there.
ProbeLog wellBehavedRelay(int port, Conn& kept, pid_t pid, const TestKey& key, const std::atomic<bool>& stop) {
  ProbeLog log;
  const auto begin = Clock::now();
  const auto giveUp = begin + 2 * kPatience;
  try {
    for (int i = 0; !stop.load() && Clock::now() < giveUp; ++i) {
      const auto next = Clock::now() + kProbeEvery;
      const char* what = nullptr;
      HttpResult r;
      Clock::duration took{};
      std::string wanted;
      if (i % 3 == 0) {
        what = "heartbeat";
        const std::string req =
            requestText("POST", "/api/relays/heartbeat",
                        protocol::encode(heartbeatRequest(key, "r1", static_cast<std::uint64_t>(i), 0, 0)), {}, true);
        wanted = "\"bytesIn\":" + std::to_string(i) + ",";
        const auto t = Clock::now();
        kept.send(req);
        r = kept.read();
        took = Clock::now() - t;
      } else if (i % 3 == 1) {
        what = "relays";
        wanted = "\"id\":\"r1\"";
        const auto t = Clock::now();
        kept.send(requestText("GET", "/api/relays", {}, {}, true));
        r = kept.read();
        took = Clock::now() - t;
      } else {
        what = "relays on a fresh connection";
        wanted = "\"id\":\"r1\"";
        Conn fresh(port);
        const auto t = Clock::now();
        fresh.send(requestText("GET", "/api/relays"));
        r = fresh.read();
        took = Clock::now() - t;
      }
      if (r.status != 200 || r.body.find(wanted) == std::string::npos) {
        log.failures.push_back(std::string(what) + ": " + std::to_string(r.status) + " " + r.body);
      }
      const bool fresh = i % 3 == 2;
      (fresh ? log.freshUs : log.keptUs)
          .push_back(static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
      if (took > (fresh ? kFreshAnswerBound : kAnswerBound)) {
        log.slow.push_back(std::string(what) + " answered after " + std::to_string(msOf(took)) + " ms, " +
                           std::to_string(msOf(Clock::now() - begin)) + " ms into the test");
      }
      log.maxRssKiB = std::max(log.maxRssKiB, residentKiB(pid));
      std::this_thread::sleep_until(next);  // pacing, not waiting for anything
    }
  } catch (const std::exception& e) {
    log.failures.push_back(std::string("well-behaved client: ") + e.what());
  }
  return log;
}

// ---- hostile clients --------------------------------------------------------

struct TrickleOutcome {
  bool closed = false;
  Clock::duration after{};  // from connecting to the server's hang-up
  std::size_t sent = 0;
  std::string heard;  // anything the server said
};

// One header byte a second, never reaching the blank line, until the server
// hangs up or `giveUp` passes.
TrickleOutcome trickleHeader(int port, Clock::duration giveUp) {
  const std::string header = "GET /api/relays HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Trickle: " + std::string(64, 'a');
  TrickleOutcome o;
  const auto start = Clock::now();  // the server's clock starts later, at the accept
  Fd c{connectTo(port)};
  while (!o.closed && o.sent < header.size() && Clock::now() - start < giveUp) {
    if (send(c.fd, &header[o.sent], 1, MSG_NOSIGNAL) != 1) {
      o.closed = true;  // reset by the server
      break;
    }
    ++o.sent;
    // The next byte a second later, unless the server hangs up first.
    const auto nextByte = Clock::now() + 1s;
    for (auto left = nextByte - Clock::now(); left > 0s; left = nextByte - Clock::now()) {
      pollfd p{c.fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(msOf(left)) + 1) <= 0) continue;
      char buf[512];
      ssize_t n = recv(c.fd, buf, sizeof buf, 0);
      if (n > 0) {
        o.heard.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      o.closed = true;
      break;
    }
  }
  o.after = Clock::now() - start;
  return o;
}

struct HugeBodyOutcome {
  std::string reply;                    // everything the server sent
  Clock::duration answeredAfter = -1s;  // from the end of the header to the reply's head
  Clock::duration closedAfter = -1s;    // from the end of the header to the reset
  std::size_t sent = 0;                 // body bytes the client got into the connection
  bool hungUp = false;                  // the server sent its end of stream
  bool closed = false;                  // the connection was reset: the server closed its socket
};

// A request announcing (or, chunked, just sending) a 100 MiB body, sent for
// as long as the connection takes it, reading whatever comes back meanwhile.
HugeBodyOutcome pushHugeBody(int port, bool chunked, Clock::duration giveUp) {
  HugeBodyOutcome o;
  Fd c{connectTo(port)};
  std::string head = "POST /api/relays/register HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  head += chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "Content-Length: " + std::to_string(kHugeBody) + "\r\n\r\n";
  std::string piece(64 << 10, 'x');
  if (chunked) piece = "10000\r\n" + piece + "\r\n";
  if (::send(c.fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) {
    throw std::runtime_error("could not send the header");
  }
  fcntl(c.fd, F_SETFL, fcntl(c.fd, F_GETFL) | O_NONBLOCK);
  const auto start = Clock::now();
  std::size_t offset = 0;  // into `piece`
  while (!o.closed && o.sent < kHugeBody && Clock::now() - start < giveUp) {
    pollfd p{c.fd, static_cast<short>(POLLOUT | (o.hungUp ? 0 : POLLIN)), 0};
    if (poll(&p, 1, 100) <= 0) continue;
    if (!o.hungUp && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char buf[4096];
      ssize_t n = recv(c.fd, buf, sizeof buf, 0);
      if (n > 0) {
        o.reply.append(buf, static_cast<std::size_t>(n));
        if (o.answeredAfter < 0s && o.reply.find("\r\n\r\n") != std::string::npos)
          o.answeredAfter = Clock::now() - start;
      } else if (n == 0) {
        o.hungUp = true;
      } else if (errno != EAGAIN && errno != EINTR) {
        o.closed = true;
      }
    }
    if (!o.closed && (p.revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      ssize_t n = ::send(c.fd, piece.data() + offset, piece.size() - offset, MSG_NOSIGNAL);
      if (n > 0) {
        o.sent += static_cast<std::size_t>(n);
        offset = (offset + static_cast<std::size_t>(n)) % piece.size();
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        o.closed = true;
      }
    }
    if (o.closed) o.closedAfter = Clock::now() - start;
  }
  // A reply that came in just before the reset (a send can meet the reset
  // before a read meets the reply): it was answered by now at the latest.
  for (int i = 0; i < 16 && !o.hungUp; ++i) {
    char buf[4096];
    ssize_t n = recv(c.fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    o.reply.append(buf, static_cast<std::size_t>(n));
    if (o.answeredAfter < 0s && o.reply.find("\r\n\r\n") != std::string::npos) o.answeredAfter = Clock::now() - start;
  }
  return o;
}

// Bodies no route can decode, each for every route that takes one.
std::vector<std::string> malformedRequests() {
  const char* routes[] = {"/api/relays/register",      "/api/relays/heartbeat", "/api/accounting/receipts",
                          "/api/staking/declarations", "/api/rewards/epochs",   "/api/sessions",
                          "/api/sessions/close",       "/api/sessions/activate"};
  // None decodes into any record: not JSON, cut short, or not an object.
  std::string nested;
  for (int i = 0; i < 5000; ++i) nested += "{\"x\":";
  const std::string bodies[] = {
      "", "{", "not json", "{\"a\":1,}", "[1,2,3]", "\"\xff\xfe\"", nested, std::string(20000, '['),
  };
  std::vector<std::string> out;
  for (int i = 0; i < kMalformedClients; ++i) {
    out.push_back(
        requestText("POST", routes[i % std::size(routes)], bodies[(i / std::size(routes)) % std::size(bodies)]));
  }
  return out;
}

// The hostile clients stand for other machines: here their threads run at a
// lower priority, so that on a small test machine their own work does not
// hold up the server or the well-behaved relay.
void yieldToOthers() { setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10); }

// Opens `n` connections that each make one kept-alive request and then idle,
// kIdleBatch at a time so the backlog never holds more than that.
std::vector<std::unique_ptr<Conn>> openIdleConnections(int port, int n) {
  std::vector<std::unique_ptr<Conn>> idle;
  const std::string req = requestText("GET", "/api/health", {}, {}, true);
  for (int first = 0; first < n; first += kIdleBatch) {
    const int end = std::min(n, first + kIdleBatch);
    for (int i = first; i < end; ++i) {
      idle.push_back(std::make_unique<Conn>(port));
      idle.back()->send(req);
    }
    for (int i = first; i < end; ++i) {
      HttpResult r = idle[i]->read();
      if (r.status != 200)
        throw std::runtime_error("idle connection " + std::to_string(i) + " got " + std::to_string(r.status));
    }
  }
  return idle;
}

struct Flood {
  std::vector<std::unique_ptr<Conn>> idle;
  std::string idleError, malformedError;
  Clock::duration idleOpened{}, malformedTook{};
  long idleKiB = 0;  // the server's resident size with the idle connections open
  std::vector<int> malformedStatus;
  HugeBodyOutcome byLength, byChunks;
};

// The idle connections; then, while both huge bodies are pushed, the
// malformed posts, all connected and sent before any answer is read.
Flood flood(int port, pid_t pid) {
  yieldToOthers();
  Flood f;
  const auto start = Clock::now();
  try {
    f.idle = openIdleConnections(port, kIdleConnections);
  } catch (const std::exception& e) {
    f.idleError = e.what();
  }
  f.idleOpened = Clock::now() - start;
  f.idleKiB = residentKiB(pid);

  auto push = [port](bool chunked) {
    yieldToOthers();
    return pushHugeBody(port, chunked, 10s);
  };
  auto byLength = std::async(std::launch::async, push, false);
  auto byChunks = std::async(std::launch::async, push, true);
  const auto malformedStart = Clock::now();
  try {
    std::vector<std::unique_ptr<Conn>> clients;
    const auto requests = malformedRequests();
    while (clients.size() < requests.size()) clients.push_back(std::make_unique<Conn>(port));
    for (size_t i = 0; i < requests.size(); ++i) clients[i]->send(requests[i]);
    for (auto& c : clients) f.malformedStatus.push_back(c->read().status);
  } catch (const std::exception& e) {
    f.malformedError = e.what();
  }
  f.malformedTook = Clock::now() - malformedStart;
  f.byLength = byLength.get();
  f.byChunks = byChunks.get();
  return f;
}

void raiseOwnDescriptorLimit() {
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  ASSERT_TRUE(lim.rlim_max == RLIM_INFINITY || lim.rlim_max >= std::max(kOwnFiles, kChildFiles))
      << "this test needs a hard descriptor limit of at least " << std::max(kOwnFiles, kChildFiles) << ", not "
      << lim.rlim_max;
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < kOwnFiles) {
    lim.rlim_cur = kOwnFiles;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0) << std::strerror(errno);
  }
}

// Under AddressSanitizer freed memory sits in a quarantine of up to 256 MiB
// before reuse, so resident size would follow the bytes allocated so far, not
// those in use. The server started next gets a small quarantine instead.
void keepFreedMemoryOutOfTheCount() {
  const char* now = std::getenv("ASAN_OPTIONS");
  std::string opts = now == nullptr ? "" : now;
  if (opts.find("quarantine_size_mb") != std::string::npos) return;
  opts += std::string(opts.empty() ? "" : ":") + "quarantine_size_mb=4";
  setenv("ASAN_OPTIONS", opts.c_str(), 1);
}

TEST(ControlRobustness, AWellBehavedRelayIsServedPromptlyWhileHostileClientsConnect) {
  raiseOwnDescriptorLimit();
  if (HasFatalFailure()) return;
  keepFreedMemoryOutOfTheCount();
  // Without a session rate: the malformed posts from loopback must each reach the decoder.
  ControlServer server(kNoSessionLimits, SpawnOptions{{}, kChildFiles});
  const int port = server.port();
  const pid_t pid = serverPid();
  ASSERT_GT(pid, 0);

  TestKey key = TestKey::make();
  ASSERT_EQ(call(port, "POST", "/api/relays/register", protocol::encode(registerRequest(key, "r1"))).status, 200);
  for (int i = 0; i < 20; ++i) {  // every route the relay uses has run before the resting size is read
    ASSERT_EQ(
        call(port, "POST", "/api/relays/heartbeat", protocol::encode(heartbeatRequest(key, "r1", 0, 0, 0))).status,
        200);
    ASSERT_EQ(call(port, "GET", "/api/relays").status, 200);
  }
  const long restingKiB = residentKiB(pid);
  ASSERT_GT(restingKiB, 0);

  Conn kept(port);
  kept.send(requestText("GET", "/api/relays", {}, {}, true));
  ASSERT_EQ(kept.read().status, 200);

  std::atomic<bool> stop{false};
  auto relay = std::async(std::launch::async, [&] { return wellBehavedRelay(port, kept, pid, key, stop); });
  auto trickle = std::async(std::launch::async, [&] {
    yieldToOthers();
    return trickleHeader(port, kHeaderLimit + 5s);
  });

  const auto t0 = Clock::now();
  // In a thread of its own, since a thread's priority can only be lowered.
  Flood f = std::async(std::launch::async, [&] { return flood(port, pid); }).get();
  const TrickleOutcome slow = trickle.get();
  stop = true;
  const ProbeLog log = relay.get();
  const auto hostileFor = Clock::now() - t0;

  // The idle connections outlived the header limit and still answer.
  int idleAnswered = 0;
  const auto recheckStart = Clock::now();
  try {
    const std::string req = requestText("GET", "/api/health", {}, {}, true);
    for (auto& c : f.idle) c->send(req);
    for (auto& c : f.idle) idleAnswered += c->read().status == 200 ? 1 : 0;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "an idle connection was lost: " << e.what();
  }
  const auto recheckTook = Clock::now() - recheckStart;
  const long endKiB = residentKiB(pid);

  auto pct = [](std::vector<long> v, double q) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
  };
  const long boundKiB =
      restingKiB + kFixedAllowanceKiB + kPerConnectionKiB * (kIdleConnections + kMalformedClients + 4);
  std::printf(
      "[ figures ] hostile phase %ld ms; %zu idle connections open after %ld ms, answered again in %ld ms; "
      "%zu malformed posts answered in %ld ms\n"
      "[ figures ] kept-alive answers: %zu, median %ld us, p99 %ld us, max %ld us; "
      "on fresh connections: %zu, median %ld us, max %ld us\n"
      "[ figures ] header trickle cut after %ld ms (%zu bytes)\n"
      "[ figures ] 100 MiB by length: 413 after %ld ms, reset after %ld ms, %zu bytes sent; "
      "chunked: 413 after %ld ms, reset after %ld ms, %zu bytes sent\n"
      "[ figures ] VmRSS KiB: resting %ld, idle connections open %ld, peak %ld, end %ld, bound %ld\n",
      msOf(hostileFor), f.idle.size(), msOf(f.idleOpened), msOf(recheckTook), f.malformedStatus.size(),
      msOf(f.malformedTook), log.keptUs.size(), pct(log.keptUs, 0.5), pct(log.keptUs, 0.99), pct(log.keptUs, 1.0),
      log.freshUs.size(), pct(log.freshUs, 0.5), pct(log.freshUs, 1.0), msOf(slow.after), slow.sent,
      msOf(f.byLength.answeredAfter), msOf(f.byLength.closedAfter), f.byLength.sent, msOf(f.byChunks.answeredAfter),
      msOf(f.byChunks.closedAfter), f.byChunks.sent, restingKiB, f.idleKiB, log.maxRssKiB, endKiB, boundKiB);

  // The well-behaved relay.
  EXPECT_TRUE(log.failures.empty()) << log.failures.front();
  EXPECT_GE(log.keptUs.size() + log.freshUs.size(), 50u) << "the relay barely got a turn";
  for (const auto& slowAnswer : log.slow) ADD_FAILURE() << slowAnswer;

  // Idle keep-alive connections.
  EXPECT_EQ(f.idleError, "");
  EXPECT_EQ(idleAnswered, kIdleConnections);

  // The trickled header is cut once the header limit passes, not before.
  EXPECT_TRUE(slow.closed) << "still open after " << msOf(slow.after) << " ms";
  EXPECT_GE(slow.after, kHeaderLimit);
  EXPECT_LE(slow.after, kHeaderLimit + 2500ms);
  EXPECT_EQ(slow.heard, "");

  // The huge bodies: refused with 413 and cut off long before 100 MiB went in.
  for (const HugeBodyOutcome* o : {&f.byLength, &f.byChunks}) {
    const char* how = o == &f.byLength ? "by length" : "chunked";
    EXPECT_EQ(o->reply.substr(0, 13), "HTTP/1.1 413 ") << how << ": " << o->reply;
    EXPECT_GE(o->answeredAfter, 0s) << how;
    EXPECT_LE(o->answeredAfter, kRefusedWithin) << how;
    EXPECT_TRUE(o->closed) << how << ": the server kept reading";
    EXPECT_LT(o->sent, kHugeBody / 4) << how;
  }

  // Every malformed post got its 400.
  EXPECT_EQ(f.malformedError, "");
  EXPECT_EQ(f.malformedStatus.size(), static_cast<size_t>(kMalformedClients));
  EXPECT_EQ(std::count(f.malformedStatus.begin(), f.malformedStatus.end(), 400), kMalformedClients);

  // Memory: a bounded allowance per connection, far below the 100 MiB body.
  EXPECT_LE(log.maxRssKiB, boundKiB);
  EXPECT_LE(endKiB, boundKiB);

  f.idle.clear();
  EXPECT_EQ(call(port, "GET", "/api/health").status, 200);
}

}  // namespace
}  // namespace vorl::control::testing
