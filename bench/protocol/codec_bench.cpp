// Encoding and decoding of the records on the control plane's hot paths.
#include <benchmark/benchmark.h>

#include "protocol/records.h"

namespace vorl::protocol {
namespace {

// A fixed relay record with every field filled and counters above 32 bits, so each run codes the
// same text.
Relay sampleRelay() {
  return Relay{.id = "relay-eu-west-17",
               .name = "Frankfurt relay 17",
               .region = "eu-west",
               .publicUrl = "relay17.example.net:9000",
               .capacity = "1gbit",
               .publicKey = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=",
               .wireGuardPublicKey = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=",
               .wireGuardEndpoint = "203.0.113.17:51820",
               .status = "online",
               .lastSeen = "2026-12-15T03:04:05Z",
               .bytesIn = 123456789012,
               .bytesOut = 98765432109,
               .sessions = 4242};
}

HeartbeatRequest sampleHeartbeat() {
  return HeartbeatRequest{.id = "relay-eu-west-17",
                          .bytesIn = 123456789012,
                          .bytesOut = 98765432109,
                          .sessions = 4242,
                          .timestamp = 1765767845,
                          .signature =
                              "2NHnzkYlpLsqPg4rnvOtbEEaQQ1B4hxQmpV0qYxUvLrpUa7dH3i5xaA7XW9ZLkZ6wC34b5kU/"
                              "4uI6RxRL1KBCg=="};
}

template <class T>
void encodeRecord(benchmark::State& state, const T& rec) {
  // Only the time per encode call is reported; DoNotOptimize keeps the unused result from being
  // dropped.
  for (auto _ : state) benchmark::DoNotOptimize(encode(rec));
}

template <class T>
void decodeRecord(benchmark::State& state, const T& rec) {
  // Encoded once outside the loop, so the timed work is decoding alone.
  const std::string json = encode(rec);
  for (auto _ : state) {
    // A fresh record each iteration makes every decode start from default values, and its
    // construction counts in the time.
    T out;
    benchmark::DoNotOptimize(decode(json, out, Trailing::Ignore));
    benchmark::DoNotOptimize(out);
  }
  // Reported bytes are iterations times the encoded length, giving the amount of input text
  // decoded per second.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
}

void BM_EncodeRelay(benchmark::State& s) { encodeRecord(s, sampleRelay()); }
void BM_DecodeRelay(benchmark::State& s) { decodeRecord(s, sampleRelay()); }
void BM_EncodeHeartbeat(benchmark::State& s) { encodeRecord(s, sampleHeartbeat()); }
void BM_DecodeHeartbeat(benchmark::State& s) { decodeRecord(s, sampleHeartbeat()); }
// What the control plane does per heartbeat, besides the signature check.
void BM_DecodeEncodeHeartbeat(benchmark::State& state) {
  // One decode plus one re-encode per iteration, with no byte count, so it reports time per
  // heartbeat.
  const std::string json = encode(sampleHeartbeat());
  for (auto _ : state) {
    HeartbeatRequest h;
    benchmark::DoNotOptimize(decode(json, h, Trailing::Ignore));
    benchmark::DoNotOptimize(encode(h));
  }
}

// Encoding and decoding of each record are separate entries, so their costs can be set against the
// combined heartbeat round.
BENCHMARK(BM_EncodeRelay);
BENCHMARK(BM_DecodeRelay);
BENCHMARK(BM_EncodeHeartbeat);
BENCHMARK(BM_DecodeHeartbeat);
BENCHMARK(BM_DecodeEncodeHeartbeat);

}  // namespace
}  // namespace vorl::protocol

// Runs the five registered benchmarks, taking the library's usual command-line options.
BENCHMARK_MAIN();
