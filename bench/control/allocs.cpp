// Heap allocations per request through the control server's own path: the
// server (RunServer over an in-memory store, metrics and request checks on,
// as `control run` serves) runs in this process on loopback, and a client of
// plain sockets that allocates nothing in its loop sends signed heartbeats
// and receipts over one keep-alive connection. A replacement operator new
// counts every allocation of every thread while the requests run.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // free() is the right partner of our new
#endif

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "accounting/receipt.h"
#include "control/memory_store.h"
#include "control/server.h"
#include "identity/identity.h"
#include "protocol/codec.h"
#include "protocol/messages.h"
#include "protocol/records.h"

namespace {
std::atomic<std::uint64_t> gAllocations{0};
}  // namespace

void* operator new(std::size_t n) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, std::align_val_t a) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::aligned_alloc(static_cast<std::size_t>(a), (n + static_cast<std::size_t>(a) - 1) &
                                                                    ~(static_cast<std::size_t>(a) - 1))) {
    return p;
  }
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

using namespace vorl;

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string request(const char* path, const std::string& body) {
  return std::string("POST ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

int connectTo(int port) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("the control server did not start");
}

// Sends one request and reads its whole answer into `buf` (no allocation:
// the buffer is sized once); returns the status.
int roundTrip(int fd, const std::string& req, std::vector<char>& buf) {
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return -1;
  std::size_t have = 0;
  for (;;) {
    ssize_t r = ::read(fd, buf.data() + have, buf.size() - have);
    if (r <= 0) return -1;
    have += static_cast<std::size_t>(r);
    std::string_view in(buf.data(), have);
    std::size_t end = in.find("\r\n\r\n");
    if (end == std::string_view::npos) continue;
    std::size_t cl = in.find("Content-Length: ");
    if (cl == std::string_view::npos || cl > end) cl = in.find("content-length: ");
    std::size_t length = cl < end ? std::strtoul(buf.data() + cl + 16, nullptr, 10) : 0;
    if (have >= end + 4 + length) return std::atoi(buf.data() + 9);
  }
}

struct Fixture {
  int port = 0;
  identity::PrivateKey sk{};
  std::string relayId = "alloc-relay-1";
  std::string pub;

  Fixture() {
    if (sodium_init() < 0) throw std::runtime_error("sodium");
    port = freePort();
    std::thread([p = port] {
      auto store = std::make_shared<control::MemoryStore>();
      (void)control::RunServer("127.0.0.1:" + std::to_string(p), store, {});
    }).detach();
    identity::PublicKey pk{};
    crypto_sign_keypair(pk.data(), sk.data());
    pub = identity::PublicKeyString(pk);
    protocol::RegisterRelayRequest r{.id = relayId,
                                     .name = "Alloc relay",
                                     .region = "eu-west",
                                     .publicUrl = "10.0.0.1:9000",
                                     .capacity = "1gbit",
                                     .publicKey = pub,
                                     .wireGuardPublicKey = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=",
                                     .wireGuardEndpoint = "203.0.113.7:51820",
                                     .timestamp = unixNow()};
    r.signature = identity::Sign(sk, protocol::RegisterMessage(r));
    int fd = connectTo(port);
    std::vector<char> buf(1 << 16);
    if (roundTrip(fd, request("/api/relays/register", protocol::encode(r)), buf) != 200) {
      throw std::runtime_error("relay registration failed");
    }
    ::close(fd);
  }

  std::vector<std::string> heartbeats(int n) const {
    std::vector<std::string> out;
    const std::int64_t now = unixNow();
    for (int i = 0; i < n; ++i) {
      protocol::HeartbeatRequest h{.id = relayId,
                                   .bytesIn = 1000000u + static_cast<std::uint64_t>(i),
                                   .bytesOut = 2000000,
                                   .sessions = 7,
                                   .timestamp = now};
      h.signature = identity::Sign(sk, protocol::HeartbeatMessage(h));
      out.push_back(request("/api/relays/heartbeat", protocol::encode(h)));
    }
    return out;
  }

  std::vector<std::string> receipts(int n) const {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
      char sid[33];
      std::snprintf(sid, sizeof sid, "%032x", i + 1);
      auto r = accounting::NewSessionReceipt(sid, relayId, pub, "example.org:443", 1765767000, 4096, 65536, pub);
      out.push_back(request("/api/accounting/receipts", protocol::encode(accounting::Sign(sk, r))));
    }
    return out;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void run(benchmark::State& state, const std::vector<std::string>& reqs) {
  int fd = connectTo(fixture().port);
  std::vector<char> buf(1 << 16);
  // The first requests warm the connection, the store and the caches.
  for (int i = 0; i < 16; ++i) roundTrip(fd, reqs[static_cast<std::size_t>(i) % reqs.size()], buf);
  std::size_t i = 0;
  std::uint64_t failed = 0;
  const std::uint64_t before = gAllocations.load();
  for (auto _ : state) {
    if (roundTrip(fd, reqs[i++ % reqs.size()], buf) != 200) ++failed;
  }
  const std::uint64_t allocations = gAllocations.load() - before;
  ::close(fd);
  state.counters["allocs/req"] = benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
  if (failed > 0) state.SkipWithError("a request was refused");
}

void BM_HeartbeatAllocations(benchmark::State& state) {
  static const std::vector<std::string> reqs = fixture().heartbeats(256);
  run(state, reqs);
}
BENCHMARK(BM_HeartbeatAllocations)->UseRealTime();

void BM_ReceiptAllocations(benchmark::State& state) {
  static const std::vector<std::string> reqs = fixture().receipts(4096);
  run(state, reqs);
}
BENCHMARK(BM_ReceiptAllocations)->UseRealTime();

}  // namespace

// The server thread never ends; leaving without running destructors under it.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::fflush(stdout);
  std::_Exit(0);
}
