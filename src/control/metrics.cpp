// Request counts live in fixed slots, one per route, each with a handful of
// status cells claimed on first use, so counting never takes a lock; the
// latency histograms are prometheus-cpp's own.

#include "control/metrics.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <string>

#include <prometheus/histogram.h>

#include "control/rules.h"
#include "metrics/exposition.h"

namespace vorl::control {

namespace {

using metrics::Label;

// Seconds; from a cached answer to a slow store call.
const prometheus::Histogram::BucketBoundaries kLatencyBuckets{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                              0.1,    0.25,  0.5,    1,     2.5,  5,     10};

// Distinct statuses one route may record; a further one is counted as "other".
constexpr std::size_t kStatusCells = 12;

// A cell is claimed by a compare-and-swap from 0 to its status and is never freed, so claimed
// cells always form a prefix of the array; text() relies on this when it stops at the first free
// cell.
struct StatusCell {
  std::atomic<int> status{0};  // 0: free
  std::atomic<std::uint64_t> count{0};
};

// The atomics and the histogram make a Slot neither copyable nor movable, so Impl builds its slots
// in place in a deque, whose emplace_back never moves the elements already there.
struct Slot {
  std::string method;
  std::string route;
  std::array<StatusCell, kStatusCells> cells;
  std::atomic<std::uint64_t> other{0};
  prometheus::Histogram latency{kLatencyBuckets};

  Slot(std::string m, std::string r) : method(std::move(m)), route(std::move(r)) {}

  // Walks the cells in order: the first cell that holds this status takes the count, and the first
  // free cell is claimed for it. If two threads race for one free cell with different statuses,
  // the loser finds the winner's status in `expected` and moves on to the next cell. Once all 12
  // cells hold other statuses, a 13th status is counted in `other`.
  void count(int status) {
    for (auto& cell : cells) {
      int seen = cell.status.load(std::memory_order_acquire);
      if (seen == 0) {
        int expected = 0;
        if (cell.status.compare_exchange_strong(expected, status, std::memory_order_acq_rel))
          seen = status;
        else
          seen = expected;
      }
      if (seen == status) {
        cell.count.fetch_add(1, std::memory_order_relaxed);
        return;
      }
    }
    other.fetch_add(1, std::memory_order_relaxed);
  }
};

// The position of each outcome here is the index of its counter in Impl::stakeChecks.
constexpr std::array<std::string_view, 3> kStakeOutcomes{kStakeCheckVerified, kStakeCheckUnchecked, kStakeCheckRefused};

}  // namespace

struct ServerMetrics::Impl {
  // The API routes in table order, then /metrics, the preflight, the page.
  std::deque<Slot> slots;
  // Indices into `slots`, set by the constructor after the API routes are added.
  std::size_t metricsSlot = 0, preflightSlot = 0, pageSlot = 0;
  std::shared_ptr<httpd::Stats> http = std::make_shared<httpd::Stats>();
  std::array<std::atomic<std::uint64_t>, kStakeOutcomes.size()> stakeChecks{};

  Impl() {
    // slotFor uses matchApiRoute's result directly as a slot index, so the API routes must come
    // first and in table order.
    for (const auto& r : apiRoutes()) slots.emplace_back(std::string(r.method), std::string(r.path));
    metricsSlot = slots.size();
    slots.emplace_back("GET", std::string(kMetricsPath));
    preflightSlot = slots.size();
    slots.emplace_back("OPTIONS", "*");
    pageSlot = slots.size();
    slots.emplace_back("any", "/");
  }

  // The query string is dropped before matching. OPTIONS goes to the preflight slot whatever the
  // path, and it is checked before the API routes. /metrics counts only for GET and HEAD. Every
  // other request, including an unknown path, goes to the page slot. For example, "GET
  // /metrics?x=1" is matched on "/metrics".
  std::size_t slotFor(std::string_view method, std::string_view target) const {
    std::string_view path = target.substr(0, target.find('?'));
    if (method == "OPTIONS") return preflightSlot;
    if (int i = matchApiRoute(method, path); i >= 0) return static_cast<std::size_t>(i);
    if (path == kMetricsPath && (method == "GET" || method == "HEAD")) return metricsSlot;
    return pageSlot;
  }
};

ServerMetrics::ServerMetrics() : impl_(std::make_unique<Impl>()) {}
ServerMetrics::~ServerMetrics() = default;

const std::shared_ptr<httpd::Stats>& ServerMetrics::http() const { return impl_->http; }

std::size_t ServerMetrics::routeOf(std::string_view method, std::string_view target) const {
  return impl_->slotFor(method, target);
}

void ServerMetrics::observe(std::size_t route, int status, std::chrono::nanoseconds took) {
  // at() throws std::out_of_range for an index that routeOf could not have returned.
  Slot& slot = impl_->slots.at(route);
  slot.count(status);
  // Histograms take seconds, so 1,500,000 ns is observed as 0.0015.
  slot.latency.Observe(std::chrono::duration<double>(took).count());
}

void ServerMetrics::stakeCheck(std::string_view outcome) {
  // An outcome that matches none of the three texts is not counted.
  for (std::size_t i = 0; i < kStakeOutcomes.size(); ++i) {
    if (kStakeOutcomes[i] == outcome) impl_->stakeChecks[i].fetch_add(1, std::memory_order_relaxed);
  }
}

std::string ServerMetrics::text(const StoreStats* store) const {
  metrics::Exposition x;
  auto value = [](const std::atomic<std::uint64_t>& a) {
    return static_cast<double>(a.load(std::memory_order_relaxed));
  };

  constexpr const char* kRequests = "vorl_control_requests_total";
  constexpr const char* kRequestsHelp = "HTTP requests answered, by method, route and status code.";
  // Only claimed cells are written. The "other" series appears only once some status has
  // overflowed the cells.
  for (const Slot& s : impl_->slots) {
    for (const auto& cell : s.cells) {
      const int status = cell.status.load(std::memory_order_acquire);
      if (status == 0) break;
      x.counter(kRequests, kRequestsHelp, value(cell.count),
                {{"method", s.method}, {"route", s.route}, {"code", std::to_string(status)}});
    }
    if (auto n = value(s.other); n > 0) {
      x.counter(kRequests, kRequestsHelp, n, {{"method", s.method}, {"route", s.route}, {"code", "other"}});
    }
  }
  // Every route shows, so a rate over a route that was never asked is 0, not missing.
  for (const Slot& s : impl_->slots) {
    // Collect() is called even for a route with no observations, so every route appears with zero
    // counts.
    auto sample = s.latency.Collect();
    sample.label = {{"method", s.method}, {"route", s.route}};
    x.add("vorl_control_request_duration_seconds", "Time from a complete request to its reply, by route.",
          prometheus::MetricType::Histogram, std::move(sample));
  }

  const httpd::Stats& h = *impl_->http;
  x.gauge("vorl_control_open_connections", "HTTP connections open now.", value(h.openConnections));
  constexpr const char* kRefused = "vorl_control_refused_requests_total";
  constexpr const char* kRefusedHelp =
      "Requests refused before routing: body over the limit (413), header over the limit (431), "
      "not complete in time, or not HTTP (400).";
  x.counter(kRefused, kRefusedHelp, value(h.bodyTooLarge), {{"reason", "body_too_large"}});
  x.counter(kRefused, kRefusedHelp, value(h.headerTooLarge), {{"reason", "header_too_large"}});
  x.counter(kRefused, kRefusedHelp, value(h.timedOut), {{"reason", "timeout"}});
  x.counter(kRefused, kRefusedHelp, value(h.malformed), {{"reason", "malformed"}});

  for (std::size_t i = 0; i < kStakeOutcomes.size(); ++i) {
    x.counter("vorl_control_stake_checks_total",
              "On-chain checks of stake declarations, by outcome: verified, unchecked (no transaction or no RPC "
              "endpoint), refused.",
              value(impl_->stakeChecks[i]), {{"outcome", std::string(kStakeOutcomes[i])}});
  }

  // The session gauges are written as given, and open sessions are the sum of allocated and
  // active.
  if (store != nullptr) {
    auto n = [](std::uint64_t v) { return static_cast<double>(v); };
    x.gauge("vorl_control_relays", "Relays registered.", n(store->relays));
    x.gauge("vorl_control_relays_seen_last_minute", "Relays that registered or sent a heartbeat in the last minute.",
            n(store->relaysSeenLastMinute));
    constexpr const char* kSessions = "vorl_control_sessions";
    constexpr const char* kSessionsHelp = "Sessions stored, by status.";
    x.gauge(kSessions, kSessionsHelp, n(store->sessionsAllocated), {{"status", "allocated"}});
    x.gauge(kSessions, kSessionsHelp, n(store->sessionsActive), {{"status", "active"}});
    x.gauge(kSessions, kSessionsHelp, n(store->sessionsClosed), {{"status", "closed"}});
    x.gauge("vorl_control_open_sessions", "Sessions allocated or active.",
            n(store->sessionsAllocated + store->sessionsActive));
    x.gauge("vorl_control_pool_free_addresses", "Client addresses no open session holds.", n(store->freeAddresses));
    x.gauge("vorl_control_receipts", "Session receipts stored.", n(store->receipts));
    x.gauge("vorl_control_stake_declarations", "Stake declarations stored.", n(store->stakeDeclarations));
    x.gauge("vorl_control_reward_epochs", "Reward epochs stored.", n(store->rewardEpochs));
  }
  return x.text();
}

}  // namespace vorl::control
