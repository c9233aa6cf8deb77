// Load generator for the control plane: keeps N keep-alive connections busy
// with prepared requests for a fixed time and reports throughput and latency.
// Deliberately small (one thread, epoll) so that the server gets the cores.
//
//   bench_control_load verify-limit SECONDS
//   bench_control_load run HOST PORT MODE CONNECTIONS SECONDS [PATH]
//       MODE: heartbeat | receipts | sessions (create, then close) | get
//   bench_control_load idle HOST PORT CONNECTIONS PROBES
//   bench_control_load prepare HOST PORT heartbeat|receipts COUNT FILE
//       registers relays and writes COUNT signed bodies, one a line, for wrk
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sodium.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "accounting/receipt.h"
#include "identity/identity.h"
#include "protocol/messages.h"
#include "protocol/records.h"

namespace {

using Clock = std::chrono::steady_clock;
using vorl::identity::PrivateKey;
using vorl::identity::PublicKey;

struct Key {
  PublicKey pk{};
  PrivateKey sk{};
  std::string pub;
};

Key makeKey() {
  Key k;
  crypto_sign_keypair(k.pk.data(), k.sk.data());
  k.pub = vorl::identity::PublicKeyString(k.pk);
  return k;
}

// Signed requests carry the current time: the control plane refuses
// timestamps far from its clock, and relay requests older than the newest.
int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string request(const char* method, const std::string& path, const std::string& body) {
  std::string r = std::string(method) + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!body.empty() || std::strcmp(method, "POST") == 0) {
    r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  r += "\r\n";
  r += body;
  return r;
}

int connectTo(const std::string& host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Length of a complete response at the front of buf, or 0 when more is needed.
size_t responseLength(const std::string& buf, int* status) {
  size_t end = buf.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  size_t cl = 0;
  for (size_t p = buf.find("\r\n"); p < end; p = buf.find("\r\n", p + 2)) {
    if (strncasecmp(buf.data() + p + 2, "content-length:", 15) == 0)
      cl = std::strtoul(buf.data() + p + 17, nullptr, 10);
  }
  if (buf.size() < end + 4 + cl) return 0;
  *status = std::atoi(buf.data() + 9);
  return end + 4 + cl;
}

// One blocking request on a fresh connection; returns the body.
std::string exchange(const std::string& host, int port, const std::string& req, int* statusOut = nullptr) {
  int fd = connectTo(host, port);
  std::string buf;
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  int status = 0;
  size_t n = 0;
  char tmp[65536];
  while ((n = responseLength(buf, &status)) == 0) {
    ssize_t r = ::read(fd, tmp, sizeof tmp);
    if (r <= 0) break;
    buf.append(tmp, static_cast<size_t>(r));
  }
  ::close(fd);
  if (statusOut) *statusOut = status;
  size_t end = buf.find("\r\n\r\n");
  return end == std::string::npos ? "" : buf.substr(end + 4, n - end - 4);
}

struct Relays {
  std::vector<Key> keys;
  std::vector<std::string> ids;
};

Relays registerRelays(const std::string& host, int port, int count) {
  Relays rs;
  for (int i = 0; i < count; ++i) {
    Key k = makeKey();
    // Unique per run: a persistent store keeps the ids of earlier runs bound to their keys.
    vorl::protocol::RegisterRelayRequest r{.id = "bench-" + std::to_string(getpid()) + "-" + std::to_string(1000 + i),
                                           .name = "Bench relay " + std::to_string(i),
                                           .region = i % 2 ? "eu-west" : "us-east",
                                           .publicUrl = "10.0.0." + std::to_string(i % 250) + ":9000",
                                           .capacity = "1gbit",
                                           .publicKey = k.pub,
                                           .wireGuardPublicKey = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=",
                                           .wireGuardEndpoint = "203.0.113.7:51820",
                                           .timestamp = unixNow()};
    r.signature = vorl::identity::Sign(k.sk, vorl::protocol::RegisterMessage(r));
    int status = 0;
    exchange(host, port, request("POST", "/api/relays/register", vorl::protocol::encode(r)), &status);
    if (status != 200) throw std::runtime_error("relay registration failed");
    rs.keys.push_back(k);
    rs.ids.push_back(r.id);
  }
  return rs;
}

// Signs in parallel; the prepared requests are replayed round robin.
// Heartbeats are signed with `timestamp`.
std::vector<std::string> prepare(const std::string& mode, const Relays& rs, int count, int64_t timestamp = 0) {
  std::vector<std::string> out(static_cast<size_t>(count));
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (size_t i = t; i < out.size(); i += threads) {
        const size_t relay = i % rs.keys.size();
        const Key& k = rs.keys[relay];
        if (mode == "heartbeat") {
          vorl::protocol::HeartbeatRequest h{.id = rs.ids[relay],
                                             .bytesIn = 1000000 + i,
                                             .bytesOut = 2000000 + i,
                                             .sessions = i,
                                             .timestamp = timestamp};
          h.signature = vorl::identity::Sign(k.sk, vorl::protocol::HeartbeatMessage(h));
          out[i] = request("POST", "/api/relays/heartbeat", vorl::protocol::encode(h));
        } else {
          char sid[33];
          std::snprintf(sid, sizeof sid, "%032zx", i + 1);
          auto r = vorl::accounting::NewSessionReceipt(sid, rs.ids[relay], k.pub, "example.org:443", 1765767000,
                                                       4096 + i, 65536 + i, k.pub);
          r = vorl::accounting::Sign(k.sk, r);
          out[i] = request("POST", "/api/accounting/receipts", vorl::protocol::encode(r));
        }
      }
    });
  }
  for (auto& th : pool) th.join();
  return out;
}

// Chooses a connection's next request from the body of its last answer
// (empty before the first one).
using NextRequest = std::function<std::string(size_t conn, std::string_view lastBody)>;

// Each connection is one client: it creates a session, closes it, and again,
// so the address pool never runs dry.
NextRequest sessionCycle(int connections) {
  struct Client {
    Key key = makeKey();
    std::string create;  // signed at createdAt, re-signed when the clock moves on
    int64_t createdAt = 0;
    bool open = false;
  };
  auto clients = std::make_shared<std::vector<Client>>(static_cast<size_t>(connections));
  return [clients](size_t conn, std::string_view lastBody) {
    Client& c = (*clients)[conn];
    vorl::protocol::Session s;
    const int64_t now = unixNow();
    if (!c.open && !lastBody.empty() && vorl::protocol::decode(lastBody, s, vorl::protocol::Trailing::Ignore) &&
        !s.id.empty() && s.status == "allocated") {
      c.open = true;
      vorl::protocol::CloseSessionRequest close{.sessionId = s.id, .timestamp = now};
      close.signature = vorl::identity::Sign(c.key.sk, vorl::protocol::CloseSessionMessage(close));
      return request("POST", "/api/sessions/close", vorl::protocol::encode(close));
    }
    c.open = false;
    if (c.createdAt != now) {
      vorl::protocol::CreateSessionRequest r{.clientPublicKey = c.key.pub,
                                             .clientWireGuardPublicKey = "k0MVe+Vb5mYnTu8cOQ1R4rWJZUdLXuD8VW2T7VZQ3mU=",
                                             .timestamp = now};
      r.signature = vorl::identity::Sign(c.key.sk, vorl::protocol::CreateSessionMessage(r));
      c.create = request("POST", "/api/sessions", vorl::protocol::encode(r));
      c.createdAt = now;
    }
    return c.create;
  };
}

// Heartbeats round robin, re-signed by a thread of their own each time the
// clock moves to the next second, so each relay's timestamps only rise.
class FreshHeartbeats {
 public:
  FreshHeartbeats(const Relays& rs, int count) : rs_(rs), count_(count) {
    stamp_ = unixNow();
    reqs_ = std::make_shared<const std::vector<std::string>>(prepare("heartbeat", rs_, count_, stamp_));
    thread_ = std::thread([this] { run(); });
  }
  ~FreshHeartbeats() {
    stop_ = true;
    thread_.join();
  }

  NextRequest next() {
    return [this, i = size_t{0}](size_t, std::string_view) mutable {
      std::shared_ptr<const std::vector<std::string>> reqs;
      {
        std::lock_guard lock(mu_);
        reqs = reqs_;
      }
      return (*reqs)[i++ % reqs->size()];
    };
  }

 private:
  void run() {
    while (!stop_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const int64_t now = unixNow();
      if (now <= stamp_) continue;
      auto fresh = std::make_shared<const std::vector<std::string>>(prepare("heartbeat", rs_, count_, now));
      stamp_ = now;
      std::lock_guard lock(mu_);
      reqs_ = std::move(fresh);
    }
  }

  const Relays& rs_;
  const int count_;
  int64_t stamp_ = 0;
  std::mutex mu_;
  std::shared_ptr<const std::vector<std::string>> reqs_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Conn {
  int fd = -1;
  std::string in;
  Clock::time_point sent;
};

NextRequest roundRobin(std::vector<std::string> reqs) {
  return [reqs = std::move(reqs), next = size_t{0}](size_t, std::string_view) mutable {
    return reqs[next++ % reqs.size()];
  };
}

int runLoad(const std::string& host, int port, NextRequest nextRequest, int connections, int seconds,
            const char* label) {
  std::vector<Conn> conns(static_cast<size_t>(connections));
  int ep = ::epoll_create1(0);
  auto sendNext = [&](Conn& c, std::string_view lastBody) {
    const std::string r = nextRequest(static_cast<size_t>(&c - conns.data()), lastBody);
    c.sent = Clock::now();
    size_t off = 0;
    while (off < r.size()) {
      ssize_t n = ::send(c.fd, r.data() + off, r.size() - off, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      off += static_cast<size_t>(n);
    }
  };
  for (size_t i = 0; i < conns.size(); ++i) {
    conns[i].fd = connectTo(host, port);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, conns[i].fd, &ev);
  }
  std::vector<uint32_t> lat;
  lat.reserve(1 << 20);
  uint64_t errors = 0;
  const auto start = Clock::now();
  const auto stop = start + std::chrono::seconds(seconds);
  for (auto& c : conns) sendNext(c, {});
  std::vector<epoll_event> evs(256);
  char tmp[65536];
  while (Clock::now() < stop) {
    int n = ::epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 100);
    for (int e = 0; e < n; ++e) {
      Conn& c = conns[evs[static_cast<size_t>(e)].data.u64];
      ssize_t r = ::read(c.fd, tmp, sizeof tmp);
      if (r <= 0) throw std::runtime_error("server closed a connection");
      c.in.append(tmp, static_cast<size_t>(r));
      int status = 0;
      size_t len = responseLength(c.in, &status);
      if (len == 0) continue;
      const auto now = Clock::now();
      // Only answers that did the work count.
      if (status == 200) {
        lat.push_back(
            static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(now - c.sent).count()));
      } else {
        ++errors;
      }
      const size_t head = c.in.find("\r\n\r\n") + 4;
      const std::string body = c.in.substr(head, len - head);
      c.in.erase(0, len);
      if (now < stop) sendNext(c, body);
    }
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& c : conns) ::close(c.fd);
  ::close(ep);
  std::sort(lat.begin(), lat.end());
  auto pct = [&](double p) {
    return lat.empty() ? 0.0 : lat[std::min(lat.size() - 1, size_t(p * lat.size()))] / 1000.0;
  };
  std::printf("%s: %.0f req/s, p50 %.2f ms, p99 %.2f ms, max %.2f ms, %zu requests, %llu non-200\n", label,
              lat.size() / elapsed, pct(0.50), pct(0.99), lat.empty() ? 0.0 : lat.back() / 1000.0, lat.size(),
              static_cast<unsigned long long>(errors));
  // A stray refusal at a second's turn (a heartbeat overtaken by its
  // successor on another connection) is no failure; more than 1% is.
  return errors * 100 <= lat.size() ? 0 : 1;
}

void raiseFileLimit() {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
}

int verifyLimit(int seconds) {
  Key k = makeKey();
  const std::string msg = "heartbeat\nbench-relay-1000\n1000000\n2000000\n7\n1765767845";
  const std::string sig = vorl::identity::Sign(k.sk, msg);
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::atomic<uint64_t> total{0};
  const auto stop = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      uint64_t n = 0;
      while (Clock::now() < stop) {
        for (int i = 0; i < 64; ++i) {
          if (!vorl::identity::Verify(k.pub, msg, sig)) std::abort();
        }
        n += 64;
      }
      total += n;
    });
  }
  for (auto& th : pool) th.join();
  std::printf("verify-limit: %.0f verifications/s on %u threads\n", double(total) / seconds, threads);
  return 0;
}

int idle(const std::string& host, int port, int connections, int probes) {
  raiseFileLimit();
  std::vector<int> fds;
  const std::string health = request("GET", "/api/health", "");
  for (int i = 0; i < connections; ++i) {
    int fd = connectTo(host, port);
    ::send(fd, health.data(), health.size(), MSG_NOSIGNAL);
    fds.push_back(fd);
  }
  // Each idle connection got its answer and now just sits in keep-alive.
  char tmp[4096];
  for (int fd : fds) {
    std::string in;
    int status = 0;
    while (responseLength(in, &status) == 0) {
      ssize_t r = ::read(fd, tmp, sizeof tmp);
      if (r <= 0) throw std::runtime_error("idle connection closed early");
      in.append(tmp, static_cast<size_t>(r));
    }
  }
  const std::string list = request("GET", "/api/relays", "");
  double worst = 0;
  for (int i = 0; i < probes; ++i) {
    auto t0 = Clock::now();
    int status = 0;
    exchange(host, port, list, &status);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    worst = std::max(worst, ms);
    if (status != 200) throw std::runtime_error("probe failed");
  }
  std::printf("idle: %d keep-alive connections held; another client served in at most %.2f ms over %d requests\n",
              connections, worst, probes);
  for (int fd : fds) ::close(fd);
  return worst < 100 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) try {
  if (sodium_init() < 0) return 1;
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 2 && a[0] == "verify-limit") return verifyLimit(std::stoi(a[1]));
  if (a.size() == 5 && a[0] == "idle") return idle(a[1], std::stoi(a[2]), std::stoi(a[3]), std::stoi(a[4]));
  if (a.size() == 6 && a[0] == "prepare") {
    Relays rs = registerRelays(a[1], std::stoi(a[2]), 100);
    std::vector<std::string> reqs = prepare(a[3], rs, std::stoi(a[4]), unixNow());
    FILE* f = std::fopen(a[5].c_str(), "w");
    if (f == nullptr) throw std::runtime_error("cannot write " + a[5]);
    for (const std::string& r : reqs) std::fprintf(f, "%s\n", r.substr(r.find("\r\n\r\n") + 4).c_str());
    std::fclose(f);
    return 0;
  }
  if (a.size() >= 6 && a[0] == "run") {
    const std::string host = a[1], mode = a[3];
    const int port = std::stoi(a[2]), conns = std::stoi(a[4]), secs = std::stoi(a[5]);
    if (mode == "get") {
      return runLoad(host, port, roundRobin({request("GET", a.size() > 6 ? a[6] : "/api/relays", "")}), conns, secs,
                     ("GET " + (a.size() > 6 ? a[6] : std::string("/api/relays"))).c_str());
    }
    Relays rs = registerRelays(host, port, 100);
    if (mode == "sessions") return runLoad(host, port, sessionCycle(conns), conns, secs, "sessions (create or close)");
    if (mode == "heartbeat") {
      FreshHeartbeats beats(rs, 1000);
      return runLoad(host, port, beats.next(), conns, secs, mode.c_str());
    }
    return runLoad(host, port, roundRobin(prepare(mode, rs, 200000)), conns, secs, mode.c_str());
  }
  std::fprintf(stderr,
               "usage: bench_control_load verify-limit S | run HOST PORT heartbeat|receipts|get CONNS S [PATH] | idle "
               "HOST PORT CONNS PROBES\n");
  return 2;
} catch (const std::exception& e) {
  std::fprintf(stderr, "bench_control_load: %s\n", e.what());
  return 1;
}
