// Heap allocations per request through the control server's own path: the
// server (RunServer over an in-memory store, metrics and request checks on,
// as `control run` serves) runs in this process on loopback, and a client of
// plain sockets that allocates nothing in its loop sends signed heartbeats
// and receipts over one keep-alive connection. A replacement operator new
// counts every allocation of every thread while the requests run.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // free() is the right partner of our new
#endif

#include <sodium.h>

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
#include "wire.h"

namespace {
// Shared by every thread, including the server's; relaxed ordering is enough because only the
// total is read, before and after the timed loop.
std::atomic<std::uint64_t> gAllocations{0};
}  // namespace

// Replaces the global allocator so that every allocation is counted before it reaches malloc. A
// zero-byte request asks malloc for 1 byte, so new(0) still returns a distinct non-null pointer.
void* operator new(std::size_t n) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Array and aligned forms forward to, or mirror, the counting versions, so each allocation adds
// exactly one to the counter.
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, std::align_val_t a) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  // aligned_alloc wants a size that is a multiple of the alignment, so n is rounded up: with n =
  // 20 and a = 16, (20 + 15) & ~15 gives 32.
  if (void* p = std::aligned_alloc(static_cast<std::size_t>(a),
                                   (n + static_cast<std::size_t>(a) - 1) & ~(static_cast<std::size_t>(a) - 1))) {
    return p;
  }
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
// Memory from both malloc and aligned_alloc is released with free. Every delete form is replaced,
// so no pointer from these new forms reaches the library's own delete.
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

using bench::connectTo;
using bench::freePort;
using bench::roundTrip;
using bench::unixNow;

// All request texts are built by the fixture before measuring, so building them adds nothing to
// the counted window.
std::string request(const char* path, const std::string& body) { return bench::post(path, body); }

// Starts the server in this process and registers one relay with a fresh Ed25519 key. The
// heartbeats and receipts signed later with sk then name a relay the store knows.
struct Fixture {
  int port = 0;
  identity::PrivateKey sk{};
  std::string relayId = "alloc-relay-1";
  std::string pub;

  Fixture() {
    // libsodium must be initialised before the keypair and signing calls below.
    if (sodium_init() < 0) throw std::runtime_error("sodium");
    port = freePort();
    // The detached thread owns the store and serves until the process ends. For that reason main
    // leaves through _Exit.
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
    // The signature covers RegisterMessage of the fields above, so it is added after all of them
    // are set.
    r.signature = identity::Sign(sk, protocol::RegisterMessage(r));
    int fd = connectTo(port);
    std::vector<char> buf(1 << 16);
    // A refused registration throws here rather than letting every later heartbeat or receipt
    // fail.
    if (roundTrip(fd, request("/api/relays/register", protocol::encode(r)), buf) != 200) {
      throw std::runtime_error("relay registration failed");
    }
    ::close(fd);
  }

  std::vector<std::string> heartbeats(int n) const {
    std::vector<std::string> out;
    const std::int64_t now = unixNow();
    for (int i = 0; i < n; ++i) {
      // bytesIn differs by i, so each of the n signed bodies differs while all share one
      // timestamp.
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
      // Each receipt gets a distinct 32-hex-digit session id from i + 1: i = 0 gives 31 zeros then
      // "1", and i = 255 gives 29 zeros then "100".
      std::snprintf(sid, sizeof sid, "%032x", i + 1);
      auto r = accounting::NewSessionReceipt(sid, relayId, pub, "example.org:443", 1765767000, 4096, 65536, pub);
      out.push_back(request("/api/accounting/receipts", protocol::encode(accounting::Sign(sk, r))));
    }
    return out;
  }
};

Fixture& fixture() {
  // Function-local static: the server and the relay are set up once, on the first benchmark that
  // needs them.
  static Fixture f;
  return f;
}

// Each benchmark uses one keep-alive connection. The index wraps around the list, so with 256
// heartbeats the 257th iteration sends the first one again.
void run(benchmark::State& state, const std::vector<std::string>& reqs) {
  int fd = connectTo(fixture().port);
  std::vector<char> buf(1 << 16);
  // The first requests warm the connection, the store and the caches.
  for (int i = 0; i < 16; ++i) roundTrip(fd, reqs[static_cast<std::size_t>(i) % reqs.size()], buf);
  std::size_t i = 0;
  std::uint64_t failed = 0;
  // The snapshot is taken after connecting and warming up, so neither is counted. Anything any
  // thread allocates during the loop is counted.
  const std::uint64_t before = gAllocations.load();
  for (auto _ : state) {
    if (roundTrip(fd, reqs[i++ % reqs.size()], buf) != 200) ++failed;
  }
  const std::uint64_t allocations = gAllocations.load() - before;
  ::close(fd);
  // kAvgIterations divides the total by the iteration count: 5000 allocations over 1000 iterations
  // reports 5.
  state.counters["allocs/req"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
  if (failed > 0) state.SkipWithError("a request was refused");
}

void BM_HeartbeatAllocations(benchmark::State& state) {
  // Static, so the list is built once and reused across repetitions of this benchmark, outside any
  // counted window.
  static const std::vector<std::string> reqs = fixture().heartbeats(256);
  run(state, reqs);
}
// Real time is reported because the work happens in the server thread, not in the thread the
// benchmark measures.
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
  // _Exit does not flush stdio, so the benchmark's output is flushed first.
  std::fflush(stdout);
  std::_Exit(0);
}
