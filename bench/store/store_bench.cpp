// The in-memory store on the control plane's hot paths, measured against the
// raw cost of the Ed25519 verification that each of them performs, the
// resident memory that stored receipts take, and peer sync's read of closed
// sessions on a relay with a short and a long history.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <unistd.h>
#include <chrono>
#include <fstream>
#include <mutex>

#include <fmt/format.h>

#include "control/memory_store.h"
#include "control/rules.h"
#include "protocol/codec.h"
#include "protocol/messages.h"

namespace vorl::control {
namespace {

struct Key {
  identity::PublicKey pk{};
  identity::PrivateKey sk{};
  std::string pub;
};

Key makeKey() {
  if (sodium_init() < 0) std::abort();
  Key k;
  crypto_sign_keypair(k.pk.data(), k.sk.data());
  k.pub = identity::PublicKeyString(k.pk);
  return k;
}

constexpr int kRelays = 16;
constexpr int kSignedReceipts = 20000;

// One store with registered relays and pre-signed requests, shared by every
// benchmark thread.
struct World {
  std::unique_ptr<MemoryStore> store = NewMemoryStore();
  std::vector<Key> keys;
  std::vector<HeartbeatRequest> heartbeats;
  std::vector<SessionReceipt> receipts;

  World() {
    Context ctx = Context::background();
    for (int i = 0; i < kRelays; ++i) {
      Key k = makeKey();
      RegisterRelayRequest r;
      r.id = fmt::format("relay-{:02}", i);
      r.name = "bench relay";
      r.region = "eu";
      r.publicUrl = "relay.example:9000";
      r.publicKey = k.pub;
      r.wireGuardPublicKey = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
      r.wireGuardEndpoint = "203.0.113.17:51820";
      r.timestamp = 1765767845;
      r.signature = identity::Sign(k.sk, protocol::RegisterMessage(r));
      if (!store->RegisterRelay(ctx, r)) std::abort();
      HeartbeatRequest h{r.id, 123456789012, 98765432109, 4242, 1765767845, {}};
      h.signature = identity::Sign(k.sk, protocol::HeartbeatMessage(h));
      heartbeats.push_back(h);
      keys.push_back(std::move(k));
    }
    for (int i = 0; i < kSignedReceipts; ++i) {
      const Key& k = keys[static_cast<std::size_t>(i % kRelays)];
      SessionReceipt r;
      r.sessionId = fmt::format("{:032x}", i);
      r.relayId = fmt::format("relay-{:02}", i % kRelays);
      r.clientPubKey = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
      r.target = "example.com:443";
      r.startedAtUnix = 1765767000;
      r.endedAtUnix = 1765767845;
      r.bytesIn = 1 << 20;
      r.bytesOut = 1 << 24;
      r.relayPubKey = k.pub;
      receipts.push_back(accounting::Sign(k.sk, r));
    }
  }
};

World& world() {
  static World w;
  return w;
}

// The ceiling that the store's signed operations are compared with.
void BM_VerifyOnly(benchmark::State& state) {
  World& w = world();
  const HeartbeatRequest& h = w.heartbeats[static_cast<std::size_t>(state.thread_index()) % kRelays];
  const std::string message = protocol::HeartbeatMessage(h);
  const std::string& key = w.keys[static_cast<std::size_t>(state.thread_index()) % kRelays].pub;
  for (auto _ : state) benchmark::DoNotOptimize(identity::Verify(key, message, h.signature));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyOnly)->Threads(1)->Threads(2)->UseRealTime();

void BM_Heartbeat(benchmark::State& state) {
  World& w = world();
  Context ctx = Context::background();
  std::size_t i = static_cast<std::size_t>(state.thread_index());
  for (auto _ : state) {
    auto r = w.store->Heartbeat(ctx, w.heartbeats[i++ % kRelays]);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Heartbeat)->Threads(1)->Threads(2)->UseRealTime();

// After the first pass the receipts are replays: same checks, no append.
void BM_SaveReceipt(benchmark::State& state) {
  World& w = world();
  Context ctx = Context::background();
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    auto s = w.store->SaveReceipt(ctx, w.receipts[i++ % kSignedReceipts]);
    if (!s) state.SkipWithError(s.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SaveReceipt)->Threads(1)->Threads(2)->UseRealTime();

// Reading an unchanged relay list: kept encoded, against encoding it every time.
void BM_ListRelaysJSON(benchmark::State& state) {
  World& w = world();
  Context ctx = Context::background();
  for (auto _ : state) benchmark::DoNotOptimize(w.store->ListRelaysJSON(ctx));
}
BENCHMARK(BM_ListRelaysJSON);

void BM_ListRelaysEncodeEveryTime(benchmark::State& state) {
  World& w = world();
  Context ctx = Context::background();
  for (auto _ : state) benchmark::DoNotOptimize(w.store->Store::ListRelaysJSON(ctx));
}
BENCHMARK(BM_ListRelaysEncodeEveryTime);

std::size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Resident memory per stored receipt. Receipts go in through the test hook,
// unsigned (the signature field holds 88 unique characters like a real one),
// because signing and verifying a million would dominate the run.
void BM_ReceiptMemory(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto store = NewMemoryStore();
    SessionReceipt r;
    r.clientPubKey.reserve(44);
    const std::size_t before = residentBytes();
    for (int i = 0; i < count; ++i) {
      r.sessionId = fmt::format("{:032x}", static_cast<unsigned>(i) * 2654435761u);
      r.relayId = fmt::format("relay-{:02}", i % 50);
      r.relayPubKey = fmt::format("{:043}=", i % 50);
      r.clientPubKey = fmt::format("{:043}=", i % 5000);
      r.target = i % 3 == 0 ? "wireguard" : fmt::format("host{}.example.com:443", i % 200);
      r.startedAtUnix = 1765767000 + i;
      r.endedAtUnix = 1765767845 + i;
      r.bytesIn = static_cast<std::uint64_t>(i) * 1000;
      r.bytesOut = static_cast<std::uint64_t>(i) * 3000;
      r.signature = fmt::format("{:086x}==", static_cast<unsigned long long>(i) * 0x9E3779B97F4A7C15ull);
      store->insertReceiptForTesting(r);
    }
    const std::size_t after = residentBytes();
    state.counters["bytes_per_receipt"] = static_cast<double>(after - before) / count;
    state.counters["resident_MiB"] = static_cast<double>(after - before) / (1 << 20);
  }
}
BENCHMARK(BM_ReceiptMemory)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);

// A relay's closed sessions, one closed a second up to an hour ago, and
// five more in the last minute: what a peer-sync pass finds on a relay with
// a long history.
std::unique_ptr<MemoryStore> closedHistory(std::int64_t count) {
  auto store = NewMemoryStore();
  const auto now = std::chrono::system_clock::now();
  Session s;
  s.relayId = "relay-00";
  s.clientPublicKey = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
  s.clientWireGuardPublicKey = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
  s.relayWireGuardPublicKey = s.clientWireGuardPublicKey;
  s.relayWireGuardEndpoint = "203.0.113.17:51820";
  s.status = kSessionClosed;
  for (std::int64_t i = 0; i < count + 5; ++i) {
    const auto changed = i < count ? now - std::chrono::hours(1) - std::chrono::seconds(count - i)
                                   : now - std::chrono::seconds(30 - i + count);
    s.id = fmt::format("{:032x}", static_cast<std::uint64_t>(i) * 2654435761u);
    s.clientAddress = fmt::format("10.66.0.{}/32", 2 + i % 253);
    s.createdAt = formatTime(changed - std::chrono::minutes(5));
    s.updatedAt = formatTime(changed);
    store->insertSessionForTesting(s);
  }
  return store;
}

// A pass's read of the closed list, encoded as the route answers it: the
// page of changes since the cursor less its margin, whatever the history.
void BM_PeerSyncClosedPage(benchmark::State& state) {
  auto store = closedHistory(state.range(0));
  const SessionPage page{std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch() - std::chrono::minutes(2))
                             .count(),
                         "", kSessionPageMax};
  Context ctx = Context::background();
  std::size_t read = 0;
  for (auto _ : state) {
    auto got = store->ListChangedSessions(ctx, "relay-00", kSessionClosed, page);
    if (!got) state.SkipWithError(got.error().message().c_str());
    read = got->size();
    benchmark::DoNotOptimize(protocol::encode(*got));
  }
  state.counters["sessions_read"] = static_cast<double>(read);
}
BENCHMARK(BM_PeerSyncClosedPage)->Arg(200)->Arg(200000)->Unit(benchmark::kMicrosecond);

// The same pass reading the whole closed list, as before paging.
void BM_PeerSyncWholeClosedList(benchmark::State& state) {
  auto store = closedHistory(state.range(0));
  Context ctx = Context::background();
  std::size_t read = 0;
  for (auto _ : state) {
    auto got = store->ListRelaySessions(ctx, "relay-00", kSessionClosed);
    if (!got) state.SkipWithError(got.error().message().c_str());
    read = got->size();
    benchmark::DoNotOptimize(protocol::encode(*got));
  }
  state.counters["sessions_read"] = static_cast<double>(read);
}
BENCHMARK(BM_PeerSyncWholeClosedList)->Arg(200)->Arg(200000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vorl::control

BENCHMARK_MAIN();
