// Reward epoch over a large store: one million receipts from ten thousand
// relays, each with a verified stake. The target is 10 million receipts per
// second on one core.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include "economy/economy.h"

namespace {

using vorl::accounting::SessionReceipt;
using vorl::protocol::StakeDeclaration;

// Inputs for BuildRewardEpoch, built once and only read inside the timed loop.
struct Store {
  std::vector<SessionReceipt> receipts;
  std::vector<StakeDeclaration> stakes;
};

// Fills a store from the fixed seed 42, so every run sees the same relays, stakes and receipts;
// each receipt names one of the relayCount relays, picked at random.
Store makeStore(std::size_t receiptCount, std::size_t relayCount) {
  std::mt19937_64 rng(42);
  std::vector<std::string> relays;
  for (std::size_t i = 0; i < relayCount; ++i) relays.push_back(fmt::format("relay-{:016x}", rng()));

  Store s;
  s.stakes.reserve(relayCount);
  for (std::size_t i = 0; i < relayCount; ++i) {
    StakeDeclaration d;
    d.relayId = relays[i];
    d.solanaWallet = "7xKXtg2CW87d97TXJSDpbD5jBkheTqA83TZRuJosgAsU";
    d.tokenMint = std::string(vorl::economy::DefaultTokenMint);
    // Amounts lie in 1000..100999, so some fall below the request's minimumStakeRaw of 5000.
    d.amountRaw = std::to_string(1000 + rng() % 100000);
    // Every tenth relay (i = 0, 10, 20, ...) stays declared, so 1,000 of the 10,000 stakes are not
    // verified.
    d.status = i % 10 == 0 ? "declared" : "verified";
    d.timestamp = static_cast<std::int64_t>(i);
    s.stakes.push_back(std::move(d));
  }
  s.receipts.reserve(receiptCount);
  for (std::size_t i = 0; i < receiptCount; ++i) {
    SessionReceipt r;
    r.relayId = relays[rng() % relayCount];
    // Starts spread over 100,000 s from 1,700,000,000 and sessions last under an hour, so some
    // receipts start after the request's window, which ends 90,000 s in.
    r.startedAtUnix = 1'700'000'000 + static_cast<std::int64_t>(rng() % 100'000);
    r.endedAtUnix = r.startedAtUnix + static_cast<std::int64_t>(rng() % 3600);
    r.bytesIn = rng() % (1u << 30);
    r.bytesOut = rng() % (1u << 28);
    s.receipts.push_back(std::move(r));
  }
  return s;
}

void BM_BuildRewardEpoch(benchmark::State& state) {
  // Static, so the million receipts are built once, before the first timed iteration, and every
  // repeat of the benchmark shares them.
  static const Store store = makeStore(1'000'000, 10'000);
  const vorl::protocol::CreateRewardEpochRequest request{
      .epochId = "bench",
      .startedAtUnix = 1'700'000'000,
      .endedAtUnix = 1'700'090'000,
      .tokenMint = "",
      .rewardPerGiBRaw = "1000000000000000000000",
      .minimumStakeRaw = "5000",
  };
  for (auto _ : state) {
    auto epoch = vorl::economy::BuildRewardEpoch(store.receipts, store.stakes, request);
    if (!epoch) state.SkipWithError(epoch.error().message().c_str());
    benchmark::DoNotOptimize(epoch);
  }
  // Counting each receipt as an item makes the reported rate receipts per second: 1,000,000 items
  // per iteration.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(store.receipts.size()));
}
BENCHMARK(BM_BuildRewardEpoch)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
