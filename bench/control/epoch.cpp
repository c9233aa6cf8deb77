// A reward epoch over 300,000 receipts while the API is in use: the control
// server (RunServer over an in-memory store) runs in this process on
// loopback; one client lists relays and another sends heartbeats, first on
// their own, then while an admin creates the epoch. Prints the epoch's time
// and both clients' latencies in each phase. Arguments are ignored, so
// `make bench` can pass its benchmark flags.

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "accounting/receipt.h"
#include "common/context.h"
#include "control/memory_store.h"
#include "control/server.h"
#include "identity/identity.h"
#include "protocol/codec.h"
#include "protocol/messages.h"
#include "protocol/records.h"
#include "wire.h"

namespace {

using namespace vorl;
using Clock = std::chrono::steady_clock;

constexpr int kReceipts = 300000;
constexpr int kRelays = 50;
constexpr const char* kAdminToken = "bench-admin-token";

struct Relay {
  std::string id;
  identity::PrivateKey sk{};
  std::string pub;
};

// Latencies of one client over one phase.
struct Sample {
  std::vector<double> ms;
  int failed = 0;
  std::string line(const char* what) const {
    if (ms.empty()) return std::string(what) + ": no answers";
    std::vector<double> s(ms);
    std::sort(s.begin(), s.end());
    auto at = [&](double q) {
      return s[std::min(s.size() - 1, static_cast<std::size_t>(q * static_cast<double>(s.size())))];
    };
    char out[200];
    std::snprintf(out, sizeof out, "%s: %zu answers, p50 %.2f ms, p99 %.2f ms, max %.2f ms%s", what, s.size(), at(0.5),
                  at(0.99), s.back(), failed > 0 ? " (with refusals)" : "");
    return out;
  }
};

// Sends `next()` requests on one connection until `stop`, timing each.
template <class Next>
Sample drive(int port, const std::atomic<bool>& stop, Next next) {
  int fd = bench::connectTo(port);
  std::vector<char> buf(1 << 20);
  Sample out;
  while (!stop.load(std::memory_order_relaxed) && out.ms.size() < 2000000) {
    const std::string& req = next();
    auto t0 = Clock::now();
    int status = bench::roundTrip(fd, req, buf);
    out.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (status != 200) ++out.failed;
    if (status < 0) break;
  }
  ::close(fd);
  return out;
}

struct Phase {
  Sample relays, heartbeats;
};

// Both clients run until `during` returns (or for `idle` when it is empty).
template <class During>
Phase runPhase(int port, const Relay& beater, std::chrono::milliseconds idle, During during) {
  std::atomic<bool> stop{false};
  const std::string list = bench::request("GET", "/api/relays");
  std::vector<std::string> beats;
  const std::int64_t now = bench::unixNow();
  for (int i = 0; i < 512; ++i) {
    protocol::HeartbeatRequest h{.id = beater.id,
                                 .bytesIn = 1000000u + static_cast<std::uint64_t>(i),
                                 .bytesOut = 2000000,
                                 .sessions = 3,
                                 .timestamp = now};
    h.signature = identity::Sign(beater.sk, protocol::HeartbeatMessage(h));
    beats.push_back(bench::post("/api/relays/heartbeat", protocol::encode(h)));
  }
  Phase out;
  std::size_t nextBeat = 0;
  std::thread a([&] { out.relays = drive(port, stop, [&]() -> const std::string& { return list; }); });
  std::thread b([&] {
    out.heartbeats = drive(port, stop, [&]() -> const std::string& { return beats[nextBeat++ % beats.size()]; });
  });
  if (!during()) std::this_thread::sleep_for(idle);
  stop = true;
  a.join();
  b.join();
  return out;
}

}  // namespace

int main() {
  if (sodium_init() < 0) return 1;
  auto store = std::make_shared<control::MemoryStore>();
  const std::int64_t now = bench::unixNow();

  std::vector<Relay> relays(kRelays);
  for (int i = 0; i < kRelays; ++i) {
    Relay& r = relays[static_cast<std::size_t>(i)];
    r.id = "epoch-relay-" + std::to_string(i + 1);
    identity::PublicKey pk{};
    crypto_sign_keypair(pk.data(), r.sk.data());
    r.pub = identity::PublicKeyString(pk);
    protocol::RegisterRelayRequest req{.id = r.id,
                                       .name = "Epoch relay " + std::to_string(i + 1),
                                       .region = "eu-west",
                                       .publicUrl = "10.0.0." + std::to_string(i + 1) + ":9000",
                                       .capacity = "1gbit",
                                       .publicKey = r.pub,
                                       .timestamp = now};
    req.signature = identity::Sign(r.sk, protocol::RegisterMessage(req));
    if (!store->RegisterRelay(Context::background(), req)) {
      std::fprintf(stderr, "relay registration failed\n");
      return 1;
    }
  }
  // Receipts of realistic sizes; the epoch does not check signatures, so one
  // signature stands for all.
  const std::string signature = identity::Sign(relays[0].sk, "receipt");
  for (int i = 0; i < kReceipts; ++i) {
    const Relay& r = relays[static_cast<std::size_t>(i % kRelays)];
    char sid[33];
    std::snprintf(sid, sizeof sid, "%032x", i + 1);
    auto receipt = accounting::NewSessionReceipt(sid, r.id, r.pub, "example.org:443", now - 3600 + (i % 3000),
                                                 4096u + static_cast<std::uint64_t>(i), 1u << 20, r.pub);
    receipt.signature = signature;
    store->insertReceiptForTesting(receipt);
  }

  const int port = bench::freePort();
  std::thread([store, port] {
    control::ServerOptions options;
    options.adminToken = kAdminToken;
    (void)control::RunServer("127.0.0.1:" + std::to_string(port), store, std::move(options));
  }).detach();

  // Warm the caches, then measure the two clients without an epoch.
  runPhase(port, relays[1], std::chrono::milliseconds(300), [] { return false; });
  const Phase quiet = runPhase(port, relays[1], std::chrono::milliseconds(2000), [] { return false; });

  // Epochs one after another on one admin connection, for as long as the
  // quiet phase ran or until kEpochs were made.
  constexpr int kEpochs = 20;
  std::vector<double> epochMs;
  int refused = 0;
  const Phase busy = runPhase(port, relays[1], std::chrono::milliseconds(0), [&] {
    int fd = bench::connectTo(port);
    std::vector<char> buf(1 << 20);
    const auto begin = Clock::now();
    for (int i = 0; i < kEpochs && Clock::now() - begin < std::chrono::seconds(2); ++i) {
      protocol::CreateRewardEpochRequest req{.epochId = "bench-epoch-" + std::to_string(i),
                                             .startedAtUnix = now - 7200,
                                             .endedAtUnix = now + 7200,
                                             .rewardPerGiBRaw = "1000000",
                                             .minimumStakeRaw = "0"};
      const std::string create = bench::request("POST", "/api/rewards/epochs", protocol::encode(req),
                                                std::string("Authorization: Bearer ") + kAdminToken + "\r\n");
      auto t0 = Clock::now();
      if (bench::roundTrip(fd, create, buf) != 200) ++refused;
      epochMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    ::close(fd);
    return true;
  });

  std::sort(epochMs.begin(), epochMs.end());
  std::printf("%zu epochs over %d receipts of %d relays: median %.1f ms, max %.1f ms%s\n", epochMs.size(), kReceipts,
              kRelays, epochMs[epochMs.size() / 2], epochMs.back(), refused > 0 ? " (with refusals)" : "");
  std::printf("without an epoch  %s\n", quiet.relays.line("GET /api/relays").c_str());
  std::printf("without an epoch  %s\n", quiet.heartbeats.line("heartbeats").c_str());
  std::printf("during epochs    %s\n", busy.relays.line("GET /api/relays").c_str());
  std::printf("during epochs    %s\n", busy.heartbeats.line("heartbeats").c_str());
  std::fflush(stdout);
  // The server thread never ends; leave without running destructors under it.
  std::_Exit(refused == 0 &&
                     quiet.relays.failed + quiet.heartbeats.failed + busy.relays.failed + busy.heartbeats.failed == 0
                 ? 0
                 : 1);
}
