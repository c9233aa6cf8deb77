// Heartbeats, receipts and session creations per second through the
// PostgreSQL store, from several threads at once, for two pool sizes.
// Every operation includes its signature check; a session creation is
// measured together with the close that returns its address to the pool.
//
// Arguments: the pool size. Without VORL_BENCH_POSTGRES_DSN the benchmark
// starts its own server with scripts/test-postgres and removes it at the end.

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include "control/postgres/postgres_store.h"
#include "postgres_server.h"
#include "support/signing.h"

namespace {

using namespace vorl;
using namespace vorl::control;
using namespace vorl::testing;

vorl::bench::PostgresServer gServer;
std::atomic<int> gRelays{0};

// Google Benchmark runs a function several times; each run registers afresh.
std::string newRelayId(std::string_view prefix) { return fmt::format("{}-{}", prefix, ++gRelays); }

// One store per pool size, each on an empty schema of its own.
PostgresStore& storeFor(std::int64_t poolSize) {
  static std::mutex mu;
  static std::map<std::int64_t, std::unique_ptr<PostgresStore>> stores;
  std::lock_guard lock(mu);
  auto& s = stores[poolSize];
  if (!s) {
    const std::string schema = fmt::format("bench_{}_{}", getpid(), poolSize);
    if (!gServer.createSchema(schema)) {
      std::fprintf(stderr, "cannot create schema %s\n", schema.c_str());
      std::exit(1);
    }
    auto opened =
        OpenPostgres(Context::withTimeout(Context::background(), std::chrono::seconds(10)),
                     fmt::format("{} vorl_pool_size={} options='-c search_path={}'", gServer.dsn, poolSize, schema));
    if (!opened) {
      std::fprintf(stderr, "open postgres store: %s\n", opened.error().message().c_str());
      std::exit(1);
    }
    s = std::move(*opened);
  }
  return *s;
}

void BM_Heartbeat(benchmark::State& state) {
  PostgresStore& store = storeFor(state.range(0));
  const TestKey key = TestKey::make();
  const std::string id = newRelayId("hb");
  Context ctx = Context::background();
  if (!store.RegisterRelay(ctx, registerRequest(key, id))) state.SkipWithError("register");
  const auto hb = heartbeatRequest(key, id, 1000, 2000, 3);
  for (auto _ : state) {
    if (!store.Heartbeat(ctx, hb)) state.SkipWithError("heartbeat");
  }
  state.SetItemsProcessed(state.iterations());
}

constexpr int kReceiptsPerThread = 2000;

void BM_SaveReceipt(benchmark::State& state) {
  PostgresStore& store = storeFor(state.range(0));
  const TestKey key = TestKey::make();
  const std::string id = newRelayId("rc");
  Context ctx = Context::background();
  if (!store.RegisterRelay(ctx, registerRequest(key, id))) state.SkipWithError("register");
  // Signed before the clock starts: the relay's signing is not the store's cost.
  std::vector<accounting::SessionReceipt> receipts;
  receipts.reserve(kReceiptsPerThread);
  for (int i = 0; i < kReceiptsPerThread; ++i) {
    receipts.push_back(receipt(key, id, fmt::format("{}-{}-{}", id, getpid(), i), 1700000000 + i, 4096, 1024));
  }
  std::size_t next = 0;
  for (auto _ : state) {
    if (!store.SaveReceipt(ctx, receipts[next++])) state.SkipWithError("receipt");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_CreateAndCloseSession(benchmark::State& state) {
  PostgresStore& store = storeFor(state.range(0));
  Context ctx = Context::background();
  if (state.thread_index() == 0) {
    // Registering again with the same key is harmless, and needed once per store.
    static const TestKey relay = TestKey::make();
    if (!store.RegisterRelay(ctx, registerRequest(relay, "sessions"))) state.SkipWithError("register");
  }
  const TestKey client = TestKey::make();
  const auto req = sessionRequest(client, "sessions");
  for (auto _ : state) {
    auto s = store.CreateSession(ctx, req);
    if (!s) {
      state.SkipWithError(s.error().message().c_str());
      break;
    }
    if (!store.CloseSession(ctx, closeRequest(client, s->id))) state.SkipWithError("close");
  }
  state.SetItemsProcessed(state.iterations());
}

void poolSizesAndThreads(benchmark::internal::Benchmark* b) {
  b->ArgName("pool");
  for (int pool : {8, 16}) b->Arg(pool);
  b->ThreadRange(1, 16)->UseRealTime();
}

BENCHMARK(BM_Heartbeat)->Apply(poolSizesAndThreads);
BENCHMARK(BM_SaveReceipt)->Apply(poolSizesAndThreads)->Iterations(kReceiptsPerThread);
BENCHMARK(BM_CreateAndCloseSession)->Apply(poolSizesAndThreads);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  gServer = vorl::bench::PostgresServer::start("postgres");
  if (gServer.dsn.empty()) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  gServer.stop();
  return 0;
}
