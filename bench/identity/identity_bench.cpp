/*
 * Times signing a heartbeat's signable text and checking that signature against the matching
 * public key, both with one fixed key so that every run does the same work.
 */
#include <benchmark/benchmark.h>

#include "identity/identity.h"
#include "protocol/messages.h"

namespace {

vorl::identity::PrivateKey benchKey() {
  // Seed and public key of a published test vector.
  const char* hex =
      "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"
      "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
  vorl::identity::PrivateKey key{};
  // Reads two hex digits per key byte, for key.size() bytes.
  for (std::size_t i = 0; i < key.size(); ++i) {
    key[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
  }
  return key;
}

std::string heartbeatText() {
  // The signature field is left empty, and only the text that HeartbeatMessage derives from the
  // request gets signed.
  vorl::protocol::HeartbeatRequest beat{.id = "relay-eu-1",
                                        .bytesIn = 81234567890,
                                        .bytesOut = 91234567890,
                                        .sessions = 1234,
                                        .timestamp = 1700000000,
                                        .signature = ""};
  return vorl::protocol::HeartbeatMessage(beat);
}

void BM_Sign(benchmark::State& state) {
  const auto key = benchKey();
  const std::string text = heartbeatText();
  for (auto _ : state) benchmark::DoNotOptimize(vorl::identity::Sign(key, text));
}
BENCHMARK(BM_Sign);

void BM_Verify(benchmark::State& state) {
  const auto key = benchKey();
  const std::string text = heartbeatText();
  // Signing and public-key encoding happen once before the loop, so BM_Verify times Verify alone.
  const std::string sig = vorl::identity::Sign(key, text);
  vorl::identity::PublicKey pub{};
  // The public key is taken from the private key's bytes after offset 32.
  std::copy(key.begin() + 32, key.end(), pub.begin());
  const std::string pubText = vorl::identity::PublicKeyString(pub);
  for (auto _ : state) {
    auto st = vorl::identity::Verify(pubText, text, sig);
    if (!st) state.SkipWithError("verification failed");
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_Verify);

}  // namespace

BENCHMARK_MAIN();
