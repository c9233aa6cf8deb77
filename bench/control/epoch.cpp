// Reward epochs over 300,000 receipts while the API is in use, on the
// in-memory store and on PostgreSQL (a throw-away server the benchmark
// starts with scripts/test-postgres, or VORL_BENCH_POSTGRES_DSN). For each
// store the control server (RunServer) runs in this process on loopback with
// every receipt saved before the first epoch; one client lists relays and
// another sends heartbeats, first on their own, then while an admin creates
// epochs over the same window, each in a mint of its own. Then proofs of
// random counted receipts and pages of relays' leaves, one connection each.
// Prints the epochs' times, the receipts counted, the clients' latencies and
// the proof answer times, with the targets met or NOT MET.
//
// Flags: --stores=memory,postgres (default both); --no-proofs. Google
// Benchmark's flags (--benchmark_*) are ignored, so `make bench` can pass them.
// The same source builds on trees from before epochs committed to receipts:
// there the proof routes answer 404 and the proof part is skipped.

#include <sodium.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "accounting/receipt.h"
#include "common/context.h"
#include "control/memory_store.h"
#include "control/postgres/postgres_store.h"
#include "control/server.h"
#include "identity/identity.h"
#include "postgres_server.h"
#include "protocol/codec.h"
#include "protocol/messages.h"
#include "protocol/records.h"
#include "wire.h"

namespace {

using namespace vorl;
using Clock = std::chrono::steady_clock;

constexpr int kReceipts = 300000;
constexpr int kRelays = 50;
constexpr int kMinEpochs = 3;
constexpr int kMaxEpochs = 20;
constexpr auto kEpochTime = std::chrono::seconds(2);  // epochs go on this long once kMinEpochs are made
constexpr const char* kAdminToken = "bench-admin-token";
// The benchmark's own targets.
constexpr double kMemoryEpochTargetMs = 2000;
constexpr double kPostgresEpochTargetMs = 10000;
constexpr double kProofP99TargetMs = 50;

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

struct Relay {
  std::string id;
  identity::PrivateKey sk{};
  std::string pub;
};

// The window every epoch covers: a closed day in the past, so that no grace
// for late receipts holds an epoch back.
struct Window {
  std::int64_t start = 0, end = 0;
};

std::string sessionIdOf(int i) {
  char sid[33];
  std::snprintf(sid, sizeof sid, "%032x", i + 1);
  return sid;
}

// Receipt i, the same on both stores; the epoch does not check signatures,
// so one signature stands for all.
accounting::SessionReceipt receiptAt(int i, const std::vector<Relay>& relays, const Window& w,
                                     const std::string& signature) {
  const Relay& r = relays[static_cast<std::size_t>(i % kRelays)];
  const std::int64_t ended = w.start + 3600 + (i % 3000);
  auto receipt = accounting::NewSessionReceipt(sessionIdOf(i), r.id, r.pub, "example.org:443", ended - 30,
                                               4096u + static_cast<std::uint64_t>(i), 1u << 20, r.pub);
  receipt.endedAtUnix = ended;
  receipt.signature = signature;
  return receipt;
}

// A distinct valid mint per epoch: the base58 text of a 32-byte digest.
std::string mintOf(int epoch) {
  const std::string seed = "vorl bench mint " + std::to_string(epoch);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(seed.data()), seed.size());
  static constexpr char kAlphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  std::vector<unsigned char> num(digest, digest + sizeof digest);
  std::string out;
  // Repeated division of the big-endian number by 58; leading zero bytes become '1's.
  std::size_t zeros = 0;
  while (zeros < num.size() && num[zeros] == 0) ++zeros;
  std::size_t from = zeros;
  while (from < num.size()) {
    unsigned rem = 0;
    for (std::size_t k = from; k < num.size(); ++k) {
      const unsigned v = rem * 256 + num[k];
      num[k] = static_cast<unsigned char>(v / 58);
      rem = v % 58;
    }
    out.push_back(kAlphabet[rem]);
    while (from < num.size() && num[from] == 0) ++from;
  }
  out.append(zeros, '1');
  std::reverse(out.begin(), out.end());
  return out;
}

// Latencies of one client over one phase.
struct Sample {
  std::vector<double> ms;
  int failed = 0;
  double seconds = 0;
  double at(double q) const {
    std::vector<double> s(ms);
    std::sort(s.begin(), s.end());
    return s[std::min(s.size() - 1, static_cast<std::size_t>(q * static_cast<double>(s.size())))];
  }
  std::string line(const char* what) const {
    if (ms.empty()) return std::string(what) + ": no answers";
    char out[240];
    std::snprintf(out, sizeof out, "%s: %zu answers, p50 %.2f ms, p99 %.2f ms, max %.2f ms%s", what, ms.size(), at(0.5),
                  at(0.99), *std::max_element(ms.begin(), ms.end()), failed > 0 ? " (with refusals)" : "");
    return out;
  }
  // With the rate, for one connection's requests one after another.
  std::string rateLine(const char* what) const {
    if (ms.empty()) return std::string(what) + ": no answers";
    char out[240];
    std::snprintf(out, sizeof out, "%s: %zu answers, p50 %.2f ms, p99 %.2f ms, max %.2f ms, %.0f requests/s%s", what,
                  ms.size(), at(0.5), at(0.99), *std::max_element(ms.begin(), ms.end()),
                  static_cast<double>(ms.size()) / seconds, failed > 0 ? " (with failures)" : "");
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
    out.ms.push_back(msSince(t0));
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

// The body of the answer roundTrip left in `buf`.
std::string body(const std::vector<char>& buf) {
  std::string_view in(buf.data(), buf.size());
  const std::size_t end = in.find("\r\n\r\n");
  if (end == std::string_view::npos) return {};
  std::size_t cl = in.substr(0, end).find("Content-Length: ");
  if (cl == std::string_view::npos) cl = in.substr(0, end).find("content-length: ");
  if (cl == std::string_view::npos) return {};
  const std::size_t length = std::strtoul(buf.data() + cl + 16, nullptr, 10);
  return std::string(in.substr(end + 4, std::min(length, in.size() - end - 4)));
}

// The unsigned number after the last `"key":` in `json`, if any.
std::optional<std::uint64_t> lastNumber(std::string_view json, std::string_view key) {
  const std::string pattern = "\"" + std::string(key) + "\":";
  const std::size_t at = json.rfind(pattern);
  if (at == std::string_view::npos) return std::nullopt;
  const char* p = json.data() + at + pattern.size();
  if (*p < '0' || *p > '9') return std::nullopt;
  return std::strtoull(p, nullptr, 10);
}

// The text after the first (or last) `"key":"` up to the next quote.
std::string textOf(std::string_view json, std::string_view key, bool last = false) {
  const std::string pattern = "\"" + std::string(key) + "\":\"";
  const std::size_t at = last ? json.rfind(pattern) : json.find(pattern);
  if (at == std::string_view::npos) return {};
  const std::size_t from = at + pattern.size();
  const std::size_t to = json.find('"', from);
  return to == std::string_view::npos ? std::string() : std::string(json.substr(from, to - from));
}

using Digest = std::array<unsigned char, crypto_hash_sha256_BYTES>;

Digest sha256(std::string_view prefix, std::string_view a, std::string_view b = {}) {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  for (std::string_view part : {prefix, a, b}) {
    crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(part.data()), part.size());
  }
  Digest out;
  crypto_hash_sha256_final(&st, out.data());
  return out;
}

std::string_view bytes(const Digest& d) { return {reinterpret_cast<const char*>(d.data()), d.size()}; }

std::optional<Digest> fromHex(std::string_view hex) {
  Digest out;
  std::size_t n = 0;
  if (hex.size() != 2 * out.size() ||
      sodium_hex2bin(out.data(), out.size(), hex.data(), hex.size(), nullptr, &n, nullptr) != 0 || n != out.size()) {
    return std::nullopt;
  }
  return out;
}

// That a proof answer proves `receipt` against `root`, checked here apart
// from the server's code: RFC 6962 hashing, the verification of RFC 9162
// section 2.1.3.2, the leaf being the receipt's signed text, a line feed and
// its signature.
bool proofHolds(std::string_view json, const accounting::SessionReceipt& receipt, const std::string& root) {
  const auto index = lastNumber(json, "leafIndex");
  const auto size = lastNumber(json, "treeSize");
  const std::size_t open = json.find("\"auditPath\":[");
  const auto rootDigest = fromHex(root);
  if (!index || !size || *index >= *size || open == std::string_view::npos || !rootDigest ||
      textOf(json, "receiptsRoot", true) != root) {
    return false;
  }
  Digest r = sha256(std::string_view("\0", 1), accounting::Message(receipt) + "\n" + receipt.signature);
  std::uint64_t fn = *index, sn = *size - 1;
  std::size_t at = open + 13;
  while (at < json.size() && json[at] == '"') {
    const std::size_t to = json.find('"', at + 1);
    const auto p = fromHex(json.substr(at + 1, to - at - 1));
    if (!p || sn == 0) return false;
    if ((fn & 1) != 0 || fn == sn) {
      r = sha256("\1", bytes(*p), bytes(r));
      while ((fn & 1) == 0 && fn != 0) {
        fn >>= 1;
        sn >>= 1;
      }
    } else {
      r = sha256("\1", bytes(r), bytes(*p));
    }
    fn >>= 1;
    sn >>= 1;
    at = to + 1;
    if (at < json.size() && json[at] == ',') ++at;
  }
  return sn == 0 && r == *rootDigest;
}

// Processor time of this process, in ms: the control server and the clients.
double selfCpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

// Processor time in ms of the PostgreSQL server started in `dir` and of its
// running backends (the pool keeps them); -1 when it cannot be read.
double postgresCpuMs(const std::string& dir) {
  std::ifstream pidFile(dir + "/data/postmaster.pid");
  long main = 0;
  if (dir.empty() || !(pidFile >> main) || main <= 0) return -1;
  auto ticks = [](const std::filesystem::path& stat, long* parent) -> double {
    std::ifstream in(stat);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Fields after the command's closing parenthesis: state, ppid, ... utime is the 14th field.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string state;
    long ppid = 0;
    fields >> state >> ppid;
    if (parent != nullptr) *parent = ppid;
    std::string skip;
    for (int i = 0; i < 9; ++i) fields >> skip;
    double user = 0, system = 0;
    fields >> user >> system;
    return user + system;
  };
  double total = ticks("/proc/" + std::to_string(main) + "/stat", nullptr);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    long parent = 0;
    const double t = ticks(entry.path() / "stat", &parent);
    if (parent == main) total += t;
  }
  return total * 1e3 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The admin's request creating epoch `id` in `mint` over the window.
std::string createEpoch(const std::string& id, const std::string& mint, const Window& window) {
  protocol::CreateRewardEpochRequest req{.epochId = id,
                                         .startedAtUnix = window.start,
                                         .endedAtUnix = window.end,
                                         .tokenMint = mint,
                                         .rewardPerGiBRaw = "1000000",
                                         .minimumStakeRaw = "0"};
  return bench::request("POST", "/api/rewards/epochs", protocol::encode(req),
                        std::string("Authorization: Bearer ") + kAdminToken + "\r\n");
}

struct Figures {
  bool ok = true;
  std::vector<double> epochMs;
};

// One store: clients alone, then during epochs, then proofs and leaves.
// `databaseCpuMs` gives the processor time of the store's server, or -1.
Figures runStore(const char* name, std::shared_ptr<control::Store> store, const std::vector<Relay>& relays,
                 const Window& window, const std::string& signature, bool proofs, double epochTargetMs,
                 const std::function<double()>& databaseCpuMs) {
  Figures fig;
  const int port = bench::freePort();
  std::thread([store, port] {
    control::ServerOptions options;
    options.adminToken = kAdminToken;
    (void)control::RunServer("127.0.0.1:" + std::to_string(port), store, std::move(options));
  }).detach();

  // Warm the caches, then measure the two clients without an epoch.
  runPhase(port, relays[1], std::chrono::milliseconds(300), [] { return false; });
  const Phase quiet = runPhase(port, relays[1], std::chrono::milliseconds(2000), [] { return false; });

  // Epochs one after another on one admin connection: at least kMinEpochs,
  // then more until kEpochTime has passed or kMaxEpochs were made.
  std::vector<std::string> made;  // ids of the epochs created
  std::vector<std::string> roots;
  std::vector<std::uint64_t> counted;
  int refused = 0;
  std::string refusal;
  const Phase busy = runPhase(port, relays[1], std::chrono::milliseconds(0), [&] {
    int fd = bench::connectTo(port);
    std::vector<char> buf(1 << 20);
    const auto begin = Clock::now();
    for (int i = 0; i < kMaxEpochs && (i < kMinEpochs || Clock::now() - begin < kEpochTime); ++i) {
      const std::string id = "bench-epoch-" + std::to_string(i);
      const std::string create = createEpoch(id, mintOf(i), window);
      auto t0 = Clock::now();
      const int status = bench::roundTrip(fd, create, buf);
      fig.epochMs.push_back(msSince(t0));
      const std::string answer = body(buf);
      if (status != 200) {
        ++refused;
        if (refusal.empty()) refusal = std::to_string(status) + " " + answer.substr(0, 200);
        if (status < 0) break;
        continue;
      }
      made.push_back(id);
      // The epoch's own count and root come after its allocations.
      if (auto n = lastNumber(answer, "receiptCount")) counted.push_back(*n);
      roots.push_back(textOf(answer, "receiptsRoot", true));
    }
    ::close(fd);
    return true;
  });

  // One more epoch with nothing else running, for its processor time, which
  // a loaded machine changes less than the time it takes.
  std::string aloneText;
  {
    int fd = bench::connectTo(port);
    std::vector<char> buf(1 << 20);
    const std::string create = createEpoch("bench-epoch-alone", mintOf(kMaxEpochs), window);
    const double self0 = selfCpuMs(), db0 = databaseCpuMs();
    const auto t0 = Clock::now();
    const int status = bench::roundTrip(fd, create, buf);
    const double wall = msSince(t0), self = selfCpuMs() - self0, db = databaseCpuMs();
    ::close(fd);
    char text[200];
    if (status != 200) {
      std::snprintf(text, sizeof text, "refused with %d", status);
      ++refused;
    } else if (db0 >= 0 && db >= 0) {
      std::snprintf(text, sizeof text, "%.1f ms, processor time %.1f ms in the control server, %.1f ms in PostgreSQL",
                    wall, self, db - db0);
    } else {
      std::snprintf(text, sizeof text, "%.1f ms, processor time %.1f ms", wall, self);
    }
    aloneText = text;
  }

  std::vector<double> sorted(fig.epochMs);
  std::sort(sorted.begin(), sorted.end());
  const double median = sorted.empty() ? 0 : sorted[sorted.size() / 2];
  std::string countText = "receipts counted: not in the answer (epochs without a tree)";
  if (!counted.empty()) {
    const auto [lo, hi] = std::minmax_element(counted.begin(), counted.end());
    countText = "receipts counted: " + std::to_string(*lo);
    if (*hi != *lo) countText += " to " + std::to_string(*hi);
    if (*lo != static_cast<std::uint64_t>(kReceipts) || *hi != *lo) {
      countText += " (expected " + std::to_string(kReceipts) + ")";
      fig.ok = false;
    }
  }
  std::printf("%s: %zu epochs over %d receipts of %d relays: median %.1f ms, max %.1f ms%s; %s\n", name,
              fig.epochMs.size(), kReceipts, kRelays, median, sorted.empty() ? 0 : sorted.back(),
              refused > 0 ? " (with refusals)" : "", countText.c_str());
  std::printf("%s: one epoch with no other requests: %s\n", name, aloneText.c_str());
  if (refused > 0) std::printf("%s: an epoch was refused: %s\n", name, refusal.c_str());
  std::printf("%s: without an epoch  %s\n", name, quiet.relays.line("GET /api/relays").c_str());
  std::printf("%s: without an epoch  %s\n", name, quiet.heartbeats.line("heartbeats").c_str());
  std::printf("%s: during epochs     %s\n", name, busy.relays.line("GET /api/relays").c_str());
  std::printf("%s: during epochs     %s\n", name, busy.heartbeats.line("heartbeats").c_str());
  std::printf("%s: epoch creation median %.1f ms (target: within %.0f ms)  %s\n", name, median, epochTargetMs,
              sorted.empty()            ? "NOT MEASURED"
              : median <= epochTargetMs ? "met"
                                        : "NOT MET");
  std::fflush(stdout);
  if (refused > 0 || quiet.relays.failed + quiet.heartbeats.failed + busy.relays.failed + busy.heartbeats.failed > 0) {
    fig.ok = false;
  }

  if (!proofs || made.empty()) return fig;
  // Proofs of random counted receipts in random epochs, on one connection.
  int fd = bench::connectTo(port);
  std::vector<char> buf(1 << 20);
  std::mt19937 rng(25);
  auto proofRequest = [&](std::size_t epoch, int receipt) {
    return bench::request("GET", "/api/rewards/proof?epochId=" + made[epoch] + "&sessionId=" + sessionIdOf(receipt));
  };
  auto leavesRequest = [&](std::size_t epoch, const Relay& relay, const std::string& after) {
    return bench::request("GET", "/api/rewards/leaves?epochId=" + made[epoch] + "&relayId=" + relay.id +
                                     "&afterId=" + after + "&limit=1000");
  };
  // A build without the routes answers 404 to both.
  if (bench::roundTrip(fd, proofRequest(0, 0), buf) == 404 &&
      bench::roundTrip(fd, leavesRequest(0, relays[0], ""), buf) == 404) {
    std::printf("%s: proofs: skipped, the proof and leaves routes answer 404\n", name);
    ::close(fd);
    return fig;
  }
  Sample proof;
  int unverified = 0;
  std::uniform_int_distribution<int> anyReceipt(0, kReceipts - 1);
  std::uniform_int_distribution<std::size_t> anyEpoch(0, made.size() - 1);
  const auto proofsBegin = Clock::now();
  while (proof.ms.size() < 20000 && Clock::now() - proofsBegin < std::chrono::seconds(3)) {
    const std::size_t e = anyEpoch(rng);
    const int i = anyReceipt(rng);
    const std::string req = proofRequest(e, i);
    auto t0 = Clock::now();
    const int status = bench::roundTrip(fd, req, buf);
    proof.ms.push_back(msSince(t0));
    if (status != 200) {
      ++proof.failed;
      if (status < 0) break;
      continue;
    }
    // Every tenth proof is checked; the check is outside the timing.
    if (proof.ms.size() % 10 == 1 && !proofHolds(body(buf), receiptAt(i, relays, window, signature), roots[e])) {
      ++unverified;
    }
  }
  proof.seconds = std::chrono::duration<double>(Clock::now() - proofsBegin).count();

  // Every page of a few relays' leaves, 1,000 a page.
  Sample pages;
  std::uint64_t leaves = 0;
  int relaysPaged = 0;
  bool short_ = false;
  const auto pagesBegin = Clock::now();
  for (; relaysPaged < kRelays && (relaysPaged < 3 || Clock::now() - pagesBegin < std::chrono::seconds(2));
       ++relaysPaged) {
    const std::size_t e = anyEpoch(rng);
    const Relay& relay = relays[static_cast<std::size_t>(relaysPaged)];
    std::string after;
    std::uint64_t ofRelay = 0;
    for (int page = 0; page < 100; ++page) {
      const std::string req = leavesRequest(e, relay, after);
      auto t0 = Clock::now();
      const int status = bench::roundTrip(fd, req, buf);
      pages.ms.push_back(msSince(t0));
      if (status != 200) {
        ++pages.failed;
        break;
      }
      const std::string answer = body(buf);
      std::size_t n = 0;
      for (std::size_t at = answer.find("\"leafHash\""); at != std::string::npos;
           at = answer.find("\"leafHash\"", at + 1)) {
        ++n;
      }
      ofRelay += n;
      if (n < 1000) break;
      after = textOf(answer, "sessionId", true);
    }
    leaves += ofRelay;
    if (ofRelay != static_cast<std::uint64_t>(kReceipts / kRelays)) short_ = true;
  }
  pages.seconds = std::chrono::duration<double>(Clock::now() - pagesBegin).count();
  ::close(fd);

  std::printf("%s: %s\n", name, proof.rateLine("GET /api/rewards/proof").c_str());
  std::printf("%s: %s; %d relays, %llu leaves%s\n", name,
              pages.rateLine("GET /api/rewards/leaves, 1000 a page").c_str(), relaysPaged,
              static_cast<unsigned long long>(leaves),
              short_ ? " (a relay's pages did not hold all its receipts)" : "");
  if (unverified > 0) std::printf("%s: %d of the proofs checked did not verify\n", name, unverified);
  const double p99 = proof.ms.empty() ? 0 : proof.at(0.99);
  std::printf("%s: proof p99 %.2f ms (target: under %.0f ms)  %s\n", name, p99, kProofP99TargetMs,
              proof.ms.empty()          ? "NOT MEASURED"
              : p99 < kProofP99TargetMs ? "met"
                                        : "NOT MET");
  std::fflush(stdout);
  if (proof.failed > 0 || pages.failed > 0 || unverified > 0 || short_) fig.ok = false;
  return fig;
}

std::string timestampText(std::int64_t unix) {
  const std::time_t t = unix;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char out[40];
  std::strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S+00", &tm);
  return out;
}

// The receipts go into the table in one COPY: the store's own path checks
// every signature, which is not what is measured here.
bool copyReceipts(const std::string& dsn, const std::vector<Relay>& relays, const Window& window,
                  const std::string& signature) {
  const std::string cmd =
      "psql -X -q -v ON_ERROR_STOP=1 -c 'COPY session_receipts (session_id, relay_id, "
      "client_pub_key, target, started_at, ended_at, bytes_in, bytes_out, relay_pub_key, "
      "signature) FROM STDIN' \"" +
      dsn + "\"";
  FILE* p = popen(cmd.c_str(), "w");
  if (p == nullptr) return false;
  for (int i = 0; i < kReceipts; ++i) {
    const auto r = receiptAt(i, relays, window, signature);
    std::fprintf(p, "%s\t%s\t%s\t%s\t%s\t%s\t%llu\t%llu\t%s\t%s\n", r.sessionId.c_str(), r.relayId.c_str(),
                 r.clientPubKey.c_str(), r.target.c_str(), timestampText(r.startedAtUnix).c_str(),
                 timestampText(r.endedAtUnix).c_str(), static_cast<unsigned long long>(r.bytesIn),
                 static_cast<unsigned long long>(r.bytesOut), r.relayPubKey.c_str(), r.signature.c_str());
  }
  if (pclose(p) != 0) return false;
  return bench::runCommand("psql -X -q -v ON_ERROR_STOP=1 -c 'ANALYZE session_receipts' \"" + dsn + "\" && echo ok") ==
         "ok";
}

bool registerRelays(control::Store& store, const std::vector<Relay>& relays) {
  const std::int64_t now = bench::unixNow();
  for (std::size_t i = 0; i < relays.size(); ++i) {
    const Relay& r = relays[i];
    protocol::RegisterRelayRequest req{.id = r.id,
                                       .name = "Epoch relay " + std::to_string(i + 1),
                                       .region = "eu-west",
                                       .publicUrl = "10.0.0." + std::to_string(i + 1) + ":9000",
                                       .capacity = "1gbit",
                                       .publicKey = r.pub,
                                       .timestamp = now};
    req.signature = identity::Sign(r.sk, protocol::RegisterMessage(req));
    if (!store.RegisterRelay(Context::background(), req)) return false;
  }
  return true;
}

int usage() {
  std::fprintf(stderr, "usage: bench_control_epoch [--stores=memory,postgres] [--no-proofs]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool memory = true, postgres = true, proofs = true;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--benchmark_")) continue;
    if (arg == "--no-proofs") {
      proofs = false;
    } else if (arg.starts_with("--stores=")) {
      const std::string_view list = arg.substr(9);
      memory = list == "memory" || list == "memory,postgres" || list == "postgres,memory";
      postgres = list == "postgres" || list == "memory,postgres" || list == "postgres,memory";
      if (!memory && !postgres) return usage();
    } else {
      return usage();
    }
  }
  if (sodium_init() < 0) return 1;

  std::vector<Relay> relays(kRelays);
  for (int i = 0; i < kRelays; ++i) {
    Relay& r = relays[static_cast<std::size_t>(i)];
    r.id = "epoch-relay-" + std::to_string(i + 1);
    identity::PublicKey pk{};
    crypto_sign_keypair(pk.data(), r.sk.data());
    r.pub = identity::PublicKeyString(pk);
  }
  const std::string signature = identity::Sign(relays[0].sk, "receipt");
  const std::int64_t now = bench::unixNow();
  const Window window{now - 2 * 86400, now - 86400};
  std::printf("load average: %s\n", bench::runCommand("cut -d' ' -f1-3 /proc/loadavg").c_str());
  bool ok = true;

  if (memory) {
    auto store = std::make_shared<control::MemoryStore>();
    if (!registerRelays(*store, relays)) {
      std::fprintf(stderr, "relay registration failed\n");
      return 1;
    }
    for (int i = 0; i < kReceipts; ++i) store->insertReceiptForTesting(receiptAt(i, relays, window, signature));
    std::printf("== memory store\n");
    ok = runStore("memory", store, relays, window, signature, proofs, kMemoryEpochTargetMs, [] { return -1.0; }).ok &&
         ok;
  }

  if (postgres) {
    const auto server = bench::PostgresServer::start("epoch");
    if (server.dsn.empty()) {
      std::fflush(stdout);
      std::_Exit(1);
    }
    const std::string& dsn = server.dsn;
    // Each run on an empty schema of its own.
    const std::string schema = "bench_epoch_" + std::to_string(getpid());
    const std::string schemaDsn = dsn + " options='-c search_path=" + schema + "'";
    std::shared_ptr<control::PostgresStore> store;
    std::string problem;
    if (!server.createSchema(schema)) {
      problem = "cannot create schema " + schema;
    } else if (auto opened = control::OpenPostgres(
                   Context::withTimeout(Context::background(), std::chrono::seconds(30)), schemaDsn);
               !opened) {
      problem = "open postgres store: " + opened.error().message();
    } else {
      store = std::move(*opened);
      if (!registerRelays(*store, relays)) {
        problem = "relay registration failed";
      } else if (!copyReceipts(schemaDsn, relays, window, signature)) {
        problem = "the receipts could not be copied into the database";
      }
    }
    if (!problem.empty()) {
      std::fprintf(stderr, "%s\n", problem.c_str());
      ok = false;
    } else {
      std::printf("== PostgreSQL store\n");
      ok = runStore("postgres", store, relays, window, signature, proofs, kPostgresEpochTargetMs,
                    [&] { return postgresCpuMs(server.dir); })
               .ok &&
           ok;
    }
    // The server thread still holds its connections: stop the cluster under it.
    server.stop();
  }
  std::fflush(stdout);
  // The server threads never end; leave without running destructors under them.
  std::_Exit(ok ? 0 : 1);
}
