// The control plane command.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli/command.h"
#include "common/log.h"
#include "control/memory_store.h"
#include "control/metrics.h"
#include "control/postgres/postgres_store.h"
#include "control/server.h"
#include "web/web.h"

namespace vorl::cli {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// The store the server runs on, and what closes it when serving ends.
struct OpenedStore {
  std::shared_ptr<control::Store> store;
  std::function<void()> close = [] {};
};

// PostgreSQL for a non-empty connection text, else an empty in-memory store.
// The connection text may hold a password: it is never logged, and the
// store's errors never show it.
Result<OpenedStore> openStore(const std::string& dsn) {
  if (dsn.empty()) {
    log::line("using in-memory control store");
    return OpenedStore{control::NewMemoryStore()};
  }
  auto opened = control::OpenPostgres(Context::withTimeout(Context::background(), std::chrono::seconds(10)), dsn);
  if (!opened) return fail(Error::wrap("open postgres store", opened.error()));
  std::shared_ptr<control::PostgresStore> postgres = std::move(*opened);
  log::line("using postgres control store");
  return OpenedStore{postgres, [postgres] {
                       if (auto closed = postgres->Close(); !closed) {
                         log::printf("close postgres store: {}", closed.error().message());
                       }
                     }};
}

// How sessions end besides their client's close: the per-client limit, the
// per-address rate and the expiry of allocations no relay took up.
struct SessionFlags {
  explicit SessionFlags(FlagSet& flags)
      : maxPerClient(
            flags.uint64("max-sessions-per-client", 4, "unclosed sessions one client key may hold (0: no limit)")),
        ratePerMinute(
            flags.uint64("session-rate", 30, "session creations per minute from one client address (0: no limit)")),
        burst(flags.uint64("session-burst", 10, "session creations one client address may make at once")),
        trustedProxies(
            flags.string("trusted-proxies", "", "CIDR,... of proxies whose X-Forwarded-For names the client address")),
        allocationTimeout(flags.duration("allocation-timeout", std::chrono::minutes(5),
                                         "close sessions no relay activated this long after creation (0: never)")) {}

  control::SessionLimits limits() const {
    return {static_cast<std::int64_t>(std::min<std::uint64_t>(maxPerClient, INT64_MAX)), timeout()};
  }
  // A fifth of the timeout, from 1 to 30 seconds.
  std::chrono::seconds sweepInterval() const {
    if (timeout() <= std::chrono::seconds::zero()) return std::chrono::seconds::zero();
    return std::clamp(timeout() / 5, std::chrono::seconds(1), std::chrono::seconds(30));
  }
  std::chrono::seconds timeout() const { return std::chrono::duration_cast<std::chrono::seconds>(allocationTimeout); }

  std::uint64_t& maxPerClient;
  std::uint64_t& ratePerMinute;
  std::uint64_t& burst;
  std::string& trustedProxies;
  FlagSet::Duration& allocationTimeout;
};

// What the control plane believes of a receipt and when it computes an
// epoch: bounds on the relays' own claims, and the wait that lets late
// receipts arrive before their window is paid.
struct ReceiptFlags {
  explicit ReceiptFlags(FlagSet& flags)
      : epochGrace(flags.duration("epoch-grace", std::chrono::hours(1),
                                  "refuse reward epochs whose window ended less than this ago, so relays' "
                                  "receipts can arrive (0: no wait)")),
        maxAge(flags.duration("max-receipt-age", std::chrono::hours(720),
                              "refuse new receipts that ended longer ago than this (0: no limit)")),
        maxRate(flags.uint64("max-receipt-rate", kDefaultRate,
                             "bits per second each way a receipt may claim over its duration plus one second "
                             "(0: no limit)")) {}

  // The receipt's end at most the clock skew ahead; the rate in whole bytes,
  // at least one so a small rate never turns the check off.
  control::ReceiptLimits limits(FlagSet::Duration maxClockSkew) const {
    return {std::chrono::duration_cast<std::chrono::seconds>(maxClockSkew),
            std::chrono::duration_cast<std::chrono::seconds>(maxAge),
            maxRate == 0 ? 0 : std::max<std::uint64_t>(1, maxRate / 8)};
  }

  static constexpr std::uint64_t kDefaultRate = 10'000'000'000;  // 10 Gbit/s

  FlagSet::Duration& epochGrace;
  FlagSet::Duration& maxAge;
  std::uint64_t& maxRate;
};

}  // namespace

int runControl(const Context&, Args args) {
  FlagSet flags("control run");
  // Every default but the address comes from the environment and may be a
  // secret (a DSN can carry a password), so the option list never shows them.
  const FlagOptions hidden{.secret = true};
  std::string& addr = flags.string("addr", ":8080", "HTTP listen address");
  std::string& dsn =
      flags.string("postgres-dsn", env("VORL_POSTGRES_DSN"), "Postgres DSN for persistent state", hidden);
  std::string& rpc = flags.string("solana-rpc", env("VORL_SOLANA_RPC_URL"),
                                  "Solana JSON-RPC URL for stake transaction verification", hidden);
  std::string& treasury =
      flags.string("stake-treasury", env("VORL_STAKE_TREASURY"),
                   "optional destination token account required for stake transfer verification", hidden);
  std::string& token =
      flags.string("admin-token", env("VORL_ADMIN_TOKEN"),
                   "bearer token required to create reward epochs (default from VORL_ADMIN_TOKEN)", hidden);
  FlagSet::Duration& maxClockSkew =
      flags.duration("max-clock-skew", std::chrono::minutes(5),
                     "largest difference between a signed request's timestamp and this server's clock (0: no check)");
  std::uint64_t& maxBodyMemory =
      flags.uint64("max-body-memory", control::ServerLimits{}.maxBodyMemory,
                   "bytes of request bodies buffered at once; a body that finds no room waits, then gets 503");
  SessionFlags sessions(flags);
  ReceiptFlags receipts(flags);
  if (auto code = parseFlags(flags, args)) return *code;
  for (const auto& [name, value] : {std::pair{"max-clock-skew", maxClockSkew},
                                    {"allocation-timeout", sessions.allocationTimeout},
                                    {"epoch-grace", receipts.epochGrace},
                                    {"max-receipt-age", receipts.maxAge}}) {
    if (value < FlagSet::Duration::zero()) {
      std::fprintf(stderr, "-%s must not be negative\n%s", name, flags.usage().c_str());
      return kExitUsage;
    }
  }
  auto proxies = control::ProxyList::parse(sessions.trustedProxies);
  if (!proxies) {
    std::fprintf(stderr, "%s\n%s", proxies.error().message().c_str(), flags.usage().c_str());
    return kExitUsage;
  }

  if (token.empty()) {
    log::line("warning: no admin token set; reward epochs can be created by anyone who can reach this server");
  }
  auto opened = openStore(dsn);
  if (!opened) {
    log::line(opened.error().message());
    return kExitFailure;
  }
  auto metrics = std::make_shared<control::ServerMetrics>();
  economy::SolanaVerifier verifier;
  verifier.rpcURL = rpc;
  verifier.stakeTreasury = treasury;
  verifier.onCheck = [metrics](std::string_view outcome) { metrics->stakeCheck(outcome); };
  opened->store->SetStakeVerifier(std::move(verifier));
  opened->store->SetSessionLimits(sessions.limits());
  opened->store->SetReceiptLimits(receipts.limits(maxClockSkew));

  control::ServerOptions options;
  options.metrics = metrics;
  options.adminToken = token;
  // Every path that is not an API route gets the explorer page.
  options.page = web::Handler;
  options.maxClockSkew = std::chrono::duration_cast<std::chrono::seconds>(maxClockSkew);
  options.epochGrace = std::chrono::duration_cast<std::chrono::seconds>(receipts.epochGrace);
  options.limits.maxBodyMemory = static_cast<std::size_t>(maxBodyMemory);
  options.sessionRate = {static_cast<double>(sessions.ratePerMinute), static_cast<double>(sessions.burst)};
  options.trustedProxies = std::move(*proxies);
  options.expirySweep = sessions.sweepInterval();
  auto served = control::RunServer(addr, opened->store, std::move(options));
  opened->close();
  if (!served) {
    log::line(served.error().message());
    return kExitFailure;
  }
  return kExitOk;
}

}  // namespace vorl::cli
