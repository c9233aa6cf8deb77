// Load generator for the control plane: keeps N keep-alive connections busy
// with prepared requests for a fixed time and reports throughput and latency.
// Deliberately small (one thread, epoll) so that the server gets the cores.
//
//   bench_control_load verify-limit SECONDS
//   bench_control_load run HOST PORT MODE CONNECTIONS SECONDS [PATH] [--rate R]
//       MODE: heartbeat | receipts | sessions (create, then close) | get
//       --rate R: R requests a second, paced, instead of one after another
//   bench_control_load fleet HOST PORT[,PORT...] RELAYS SECONDS RECEIPTS_PER_RELAY_SECOND
//       relays on kept-alive connections: heartbeats every 5 s, receipts in batches each second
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
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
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

// Registers `count` relays, relay i with the control plane on portOf(i),
// several at a time (a durable store commits each registration on its own).
Relays registerRelays(const std::string& host, const std::function<int(size_t)>& portOf, int count) {
  Relays rs;
  rs.keys.resize(static_cast<size_t>(count));
  rs.ids.resize(static_cast<size_t>(count));
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> pool;
  for (int t = 0; t < std::min(count, 16); ++t) {
    pool.emplace_back([&] {
      for (size_t i = next++; i < rs.keys.size() && !failed; i = next++) {
        Key k = makeKey();
        // Unique per run: a persistent store keeps the ids of earlier runs bound to their keys.
        vorl::protocol::RegisterRelayRequest r{
            .id = "bench-" + std::to_string(getpid()) + "-" + std::to_string(1000 + i),
            .name = "Bench relay " + std::to_string(i),
            .region = i % 2 ? "eu-west" : "us-east",
            .publicUrl = "10.0." + std::to_string(i / 250 % 250) + "." + std::to_string(i % 250) + ":9000",
            .capacity = "1gbit",
            .publicKey = k.pub,
            .wireGuardPublicKey = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=",
            .wireGuardEndpoint = "203.0.113.7:51820",
            .timestamp = unixNow()};
        r.signature = vorl::identity::Sign(k.sk, vorl::protocol::RegisterMessage(r));
        int status = 0;
        try {
          exchange(host, portOf(i), request("POST", "/api/relays/register", vorl::protocol::encode(r)), &status);
        } catch (const std::exception&) {
          status = 0;
        }
        if (status != 200) failed = true;
        rs.keys[i] = k;
        rs.ids[i] = r.id;
      }
    });
  }
  for (auto& th : pool) th.join();
  if (failed) throw std::runtime_error("relay registration failed");
  return rs;
}

Relays registerRelays(const std::string& host, int port, int count) {
  return registerRelays(
      host, [port](size_t) { return port; }, count);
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
          // Distinct across runs too: a persistent store drops a session id it already holds.
          char sid[33];
          std::snprintf(sid, sizeof sid, "%08x%024zx", static_cast<unsigned>(getpid()), i + 1);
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
  std::string last;  // the body of the last answer, for the next request
  Clock::time_point sent;
};

NextRequest roundRobin(std::vector<std::string> reqs) {
  return [reqs = std::move(reqs), next = size_t{0}](size_t, std::string_view) mutable {
    return reqs[next++ % reqs.size()];
  };
}

// Answer times: "p50 A ms, p99 B ms, max C ms".
std::string percentiles(std::vector<uint32_t>& lat) {
  std::sort(lat.begin(), lat.end());
  auto pct = [&](double p) {
    return lat.empty() ? 0.0 : lat[std::min(lat.size() - 1, size_t(p * lat.size()))] / 1000.0;
  };
  char out[96];
  std::snprintf(out, sizeof out, "p50 %.2f ms, p99 %.2f ms, max %.2f ms", pct(0.50), pct(0.99),
                lat.empty() ? 0.0 : lat.back() / 1000.0);
  return out;
}

uint32_t micros(Clock::duration d) {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

// With rate 0 each connection sends its next request as soon as it has its
// answer. With a rate, requests fall due at even intervals and each goes out
// on the first idle connection; its answer time counts from when it fell
// due, so requests queued behind a slow server show in the percentiles.
int runLoad(const std::string& host, int port, NextRequest nextRequest, int connections, int seconds,
            const std::string& label, double rate = 0) {
  std::vector<Conn> conns(static_cast<size_t>(connections));
  int ep = ::epoll_create1(0);
  auto sendNext = [&](Conn& c) {
    const std::string r = nextRequest(static_cast<size_t>(&c - conns.data()), c.last);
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
  // Paced: the k-th request falls due at start + k / rate.
  const uint64_t total = rate > 0 ? static_cast<uint64_t>(rate * seconds) : 0;
  uint64_t issued = 0;
  auto dueAt = [&](uint64_t k) { return start + std::chrono::nanoseconds(static_cast<int64_t>(k * 1e9 / rate)); };
  std::vector<size_t> idleConns;
  auto sendDue = [&](Clock::time_point now) {
    while (!idleConns.empty() && issued < total && dueAt(issued) <= now) {
      Conn& c = conns[idleConns.back()];
      idleConns.pop_back();
      sendNext(c);
      c.sent = dueAt(issued++);
    }
  };
  if (rate > 0) {
    for (size_t i = conns.size(); i-- > 0;) idleConns.push_back(i);
  } else {
    for (auto& c : conns) sendNext(c);
  }
  std::vector<epoll_event> evs(256);
  char tmp[65536];
  for (auto now = Clock::now(); now < stop; now = Clock::now()) {
    int timeout = 100;
    if (rate > 0) {
      sendDue(now);
      if (!idleConns.empty() && issued < total) {
        timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(dueAt(issued) - now).count());
        timeout = std::clamp(timeout, 1, 100);
      }
    }
    int n = ::epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), timeout);
    for (int e = 0; e < n; ++e) {
      const size_t i = evs[static_cast<size_t>(e)].data.u64;
      Conn& c = conns[i];
      ssize_t r = ::read(c.fd, tmp, sizeof tmp);
      if (r <= 0) throw std::runtime_error("server closed a connection");
      c.in.append(tmp, static_cast<size_t>(r));
      int status = 0;
      size_t len = responseLength(c.in, &status);
      if (len == 0) continue;
      const auto at = Clock::now();
      // Only answers that did the work count.
      if (status == 200) {
        lat.push_back(micros(at - c.sent));
      } else {
        ++errors;
      }
      const size_t head = c.in.find("\r\n\r\n") + 4;
      c.last = c.in.substr(head, len - head);
      c.in.erase(0, len);
      if (rate > 0) {
        idleConns.push_back(i);
      } else if (at < stop) {
        sendNext(c);
      }
    }
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& c : conns) ::close(c.fd);
  ::close(ep);
  const size_t answered = lat.size();
  const std::string times = percentiles(lat);
  if (rate > 0) {
    // Requests still waiting for a connection when the time was up: the server fell behind.
    std::printf("%s at %.0f/s: %.0f req/s, %s, %zu requests, %llu non-200, %llu not sent in time\n", label.c_str(),
                rate, answered / elapsed, times.c_str(), answered, static_cast<unsigned long long>(errors),
                static_cast<unsigned long long>(total - issued));
  } else {
    std::printf("%s: %.0f req/s, %s, %zu requests, %llu non-200\n", label.c_str(), answered / elapsed, times.c_str(),
                answered, static_cast<unsigned long long>(errors));
  }
  // A stray refusal at a second's turn (a heartbeat overtaken by its
  // successor on another connection) is no failure; more than 1% is.
  return errors * 100 <= answered ? 0 : 1;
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

// One request of the fleet: when it falls due (from the start), whose it is,
// and what it is.
struct FleetRequest {
  Clock::duration due;
  uint32_t relay = 0;
  uint32_t receipts = 0;  // 0 for a heartbeat
  int64_t stamp = 0;      // a heartbeat's timestamp
  std::string wire;
};

// The fleet's requests in the order they fall due, signed in parallel before
// the run. Each relay has its own phase; `perSecond` may be a fraction.
std::vector<FleetRequest> fleetPlan(const Relays& rs, int seconds, double perSecond, int64_t startUnix) {
  std::vector<FleetRequest> plan;
  std::mt19937_64 rng(static_cast<uint64_t>(getpid()));
  std::uniform_real_distribution<double> unit(0, 1);
  for (uint32_t i = 0; i < rs.ids.size(); ++i) {
    const double beat = unit(rng) * 5, batch = unit(rng), share = unit(rng);
    for (double t = beat; t < seconds; t += 5) {
      plan.push_back({std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(t)),
                      i,
                      0,
                      startUnix + static_cast<int64_t>(t),
                      {}});
    }
    for (int s = 0; s < seconds; ++s) {
      const auto n = static_cast<uint32_t>(std::floor((s + 1) * perSecond + share) - std::floor(s * perSecond + share));
      if (n == 0) continue;
      plan.push_back(
          {std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s + batch)), i, n, 0, {}});
    }
  }
  std::sort(plan.begin(), plan.end(), [](const auto& a, const auto& b) { return a.due < b.due; });
  std::vector<size_t> firstReceipt(plan.size());
  size_t receipts = 0;
  for (size_t k = 0; k < plan.size(); ++k) {
    firstReceipt[k] = receipts;
    receipts += plan[k].receipts;
  }
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < std::max(1u, std::thread::hardware_concurrency()); ++t) {
    pool.emplace_back([&] {
      for (size_t k = next++; k < plan.size(); k = next++) {
        FleetRequest& q = plan[k];
        const Key& key = rs.keys[q.relay];
        if (q.receipts == 0) {
          vorl::protocol::HeartbeatRequest h{.id = rs.ids[q.relay],
                                             .bytesIn = 1000000 + k,
                                             .bytesOut = 2000000 + k,
                                             .sessions = k,
                                             .timestamp = q.stamp};
          h.signature = vorl::identity::Sign(key.sk, vorl::protocol::HeartbeatMessage(h));
          q.wire = request("POST", "/api/relays/heartbeat", vorl::protocol::encode(h));
          continue;
        }
        std::string body = "[";
        for (uint32_t j = 0; j < q.receipts; ++j) {
          char sid[33];
          std::snprintf(sid, sizeof sid, "%08x%024zx", static_cast<unsigned>(getpid()), firstReceipt[k] + j + 1);
          auto r = vorl::accounting::NewSessionReceipt(sid, rs.ids[q.relay], key.pub, "example.org:443", startUnix - 60,
                                                       4096 + j, 65536 + j, key.pub);
          if (j > 0) body += ',';
          body += vorl::protocol::encode(vorl::accounting::Sign(key.sk, r));
        }
        body += ']';
        q.wire = request("POST", "/api/accounting/receipts/batch", body);
      }
    });
  }
  for (auto& th : pool) th.join();
  return plan;
}

// Counts the per-receipt outcomes of a batch answer; false when the answer
// does not hold one outcome per receipt. The first refusal's text goes to `first`.
bool countOutcomes(std::string_view body, uint32_t receipts, uint64_t* accepted, uint64_t* refused,
                   std::string* first) {
  uint32_t seen = 0;
  for (size_t p = body.find("{\"status\":"); p != std::string_view::npos; p = body.find("{\"status\":", p + 1)) {
    ++seen;
    if (body.substr(p + 10, 4) == "200,") {
      ++*accepted;
    } else {
      ++*refused;
      if (first->empty()) *first = std::string(body.substr(p, body.find('}', p) - p + 1));
    }
  }
  return seen == receipts;
}

// Many relays, each on its own kept-alive connection to one of the control
// planes (taking turns), as a network's relays would be: a heartbeat every
// 5 s and, each second, one batch of the receipts of the connections it ended
// in that second. A relay's next request waits for the answer to its last,
// as its outbox does, and answer times count from when a request fell due.
// Every refusal fails the run: each relay is registered and each receipt new.
// Falling behind does not; it shows in the answer times and what is unanswered.
int fleet(const std::string& host, const std::vector<int>& ports, int relays, int seconds, double perSecond) {
  raiseFileLimit();
  const auto portOf = [&](size_t i) { return ports[i % ports.size()]; };
  const auto t0 = Clock::now();
  Relays rs = registerRelays(host, portOf, relays);
  const double registering = std::chrono::duration<double>(Clock::now() - t0).count();
  std::vector<FleetRequest> plan = fleetPlan(rs, seconds, perSecond, unixNow());
  std::printf("fleet: %d relays registered in %.1f s on %zu control planes; %zu requests signed\n", relays, registering,
              ports.size(), plan.size());

  struct Relay {
    int fd = -1;
    std::string in;
    std::vector<size_t> queue;  // requests due, oldest first
    size_t head = 0;
    bool busy = false;
  };
  std::vector<Relay> fleet(rs.ids.size());
  int ep = ::epoll_create1(0);
  for (size_t i = 0; i < fleet.size(); ++i) {
    fleet[i].fd = connectTo(host, portOf(i));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fleet[i].fd, &ev);
  }
  std::vector<uint32_t> beatLat, batchLat;
  uint64_t beats = 0, accepted = 0, refused = 0, inFlight = 0;
  std::string firstRefusal;
  const auto start = Clock::now();
  auto sendHead = [&](Relay& r) {
    const std::string& w = plan[r.queue[r.head]].wire;
    size_t off = 0;
    while (off < w.size()) {
      ssize_t n = ::send(r.fd, w.data() + off, w.size() - off, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      off += static_cast<size_t>(n);
    }
    r.busy = true;
    ++inFlight;
  };
  // Late answers still count, up to 30 s after the last request fell due;
  // what is still unanswered then shows a control plane that fell behind.
  const auto deadline = start + std::chrono::seconds(seconds + 30);
  size_t issued = 0;
  auto last = start;
  std::vector<epoll_event> evs(1024);
  char tmp[65536];
  while ((issued < plan.size() || inFlight > 0) && Clock::now() < deadline) {
    const auto now = Clock::now();
    for (; issued < plan.size() && start + plan[issued].due <= now; ++issued) {
      Relay& r = fleet[plan[issued].relay];
      r.queue.push_back(issued);
      if (!r.busy) sendHead(r);
    }
    int timeout = 100;
    if (issued < plan.size()) {
      timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(start + plan[issued].due - now).count());
      timeout = std::clamp(timeout, 1, 100);
    }
    int n = ::epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), timeout);
    for (int e = 0; e < n; ++e) {
      Relay& r = fleet[evs[static_cast<size_t>(e)].data.u64];
      ssize_t got = ::read(r.fd, tmp, sizeof tmp);
      if (got <= 0) throw std::runtime_error("a control plane closed a relay's connection");
      r.in.append(tmp, static_cast<size_t>(got));
      int status = 0;
      size_t len = responseLength(r.in, &status);
      if (len == 0) continue;
      last = Clock::now();
      const FleetRequest& q = plan[r.queue[r.head]];
      const uint32_t took = micros(last - (start + q.due));
      const size_t bodyAt = r.in.find("\r\n\r\n") + 4;
      const std::string_view body(r.in.data() + bodyAt, len - bodyAt);
      if (q.receipts == 0) {
        beatLat.push_back(took);
        if (status == 200) {
          ++beats;
        } else {
          ++refused;
          if (firstRefusal.empty()) firstRefusal = "heartbeat: " + std::to_string(status) + " " + std::string(body);
        }
      } else {
        batchLat.push_back(took);
        if (status != 200 || !countOutcomes(body, q.receipts, &accepted, &refused, &firstRefusal)) {
          refused += q.receipts;
          if (firstRefusal.empty()) firstRefusal = "batch: " + std::to_string(status) + " " + std::string(body);
        }
      }
      r.in.erase(0, len);
      r.busy = false;
      --inFlight;
      if (++r.head < r.queue.size()) sendHead(r);
    }
  }
  // Receipts sent but not answered may still be stored.
  uint64_t pending = 0;
  for (const auto& r : fleet) {
    if (r.busy) pending += plan[r.queue[r.head]].receipts;
  }
  for (auto& r : fleet) ::close(r.fd);
  ::close(ep);
  uint64_t receipts = 0;
  for (const auto& q : plan) receipts += q.receipts;
  const uint64_t planned = plan.size() - static_cast<uint64_t>(std::count_if(
                                             plan.begin(), plan.end(), [](const auto& q) { return q.receipts > 0; }));
  const uint64_t unanswered = plan.size() - beatLat.size() - batchLat.size();
  const double span = std::max(std::chrono::duration<double>(last - start).count(), 1e-9);
  std::printf("fleet offered: %.0f heartbeats/s, %.0f receipts/s in %zu batches over %d s\n",
              static_cast<double>(planned) / seconds, static_cast<double>(receipts) / seconds,
              plan.size() - static_cast<size_t>(planned), seconds);
  std::printf("fleet accepted: %.0f heartbeats/s, %.0f receipts/s over %.1f s; %llu receipts accepted\n", beats / span,
              accepted / span, span, static_cast<unsigned long long>(accepted));
  std::printf("fleet heartbeats: %s\n", percentiles(beatLat).c_str());
  std::printf("fleet receipt batches: %s\n", percentiles(batchLat).c_str());
  std::printf("fleet refused: %llu%s%s\n", static_cast<unsigned long long>(refused),
              firstRefusal.empty() ? "" : "; first: ", firstRefusal.substr(0, 300).c_str());
  std::printf("fleet kept up: %s; %llu requests unanswered at the end, %llu receipts sent in them\n",
              unanswered == 0 && span < seconds + 5 ? "yes" : "no", static_cast<unsigned long long>(unanswered),
              static_cast<unsigned long long>(pending));
  return refused == 0 ? 0 : 1;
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
  if (a.size() == 6 && a[0] == "fleet") {
    std::vector<int> ports;
    for (size_t p = 0; p < a[2].size();) {
      size_t comma = std::min(a[2].find(',', p), a[2].size());
      ports.push_back(std::stoi(a[2].substr(p, comma - p)));
      p = comma + 1;
    }
    return fleet(a[1], ports, std::stoi(a[3]), std::stoi(a[4]), std::stod(a[5]));
  }
  double rate = 0;
  if (a.size() >= 2 && a[a.size() - 2] == "--rate") {
    rate = std::stod(a.back());
    if (!(rate > 0)) throw std::runtime_error("--rate wants a number of requests a second above 0");
    a.resize(a.size() - 2);
  }
  if (a.size() >= 6 && a[0] == "run") {
    const std::string host = a[1], mode = a[3];
    const int port = std::stoi(a[2]), conns = std::stoi(a[4]), secs = std::stoi(a[5]);
    if (mode == "get") {
      const std::string path = a.size() > 6 ? a[6] : "/api/relays";
      return runLoad(host, port, roundRobin({request("GET", path, "")}), conns, secs, "GET " + path, rate);
    }
    Relays rs = registerRelays(host, port, 100);
    if (mode == "sessions")
      return runLoad(host, port, sessionCycle(conns), conns, secs, "sessions (create or close)", rate);
    if (mode == "heartbeat") {
      FreshHeartbeats beats(rs, 1000);
      return runLoad(host, port, beats.next(), conns, secs, mode, rate);
    }
    // Enough distinct receipts for the run: repeats would be dropped as duplicates, not stored.
    const int count = std::max(200000, rate > 0 ? static_cast<int>(rate * secs) + 1 : 0);
    return runLoad(host, port, roundRobin(prepare(mode, rs, count)), conns, secs, mode, rate);
  }
  std::fprintf(
      stderr,
      "usage: bench_control_load verify-limit S | run HOST PORT heartbeat|receipts|sessions|get CONNS S [PATH] "
      "[--rate R] | idle HOST PORT CONNS PROBES | prepare HOST PORT heartbeat|receipts COUNT FILE | fleet "
      "HOST PORT[,PORT...] RELAYS S RECEIPTS_PER_RELAY_SECOND\n");
  return 2;
} catch (const std::exception& e) {
  std::fprintf(stderr, "bench_control_load: %s\n", e.what());
  return 1;
}
