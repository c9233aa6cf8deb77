#pragma once
// The control plane's metrics: requests by route and status with their
// latency, the HTTP server's connections and refusals, stake checks, and the
// store's counts, served as GET /metrics in the Prometheus text format.
// Counting is a few atomic additions per request; prometheus-cpp stays in
// metrics.cpp.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "control/server_routes.h"
#include "control/store.h"
#include "httpd/httpd.h"

namespace vorl::control {

inline constexpr std::string_view kMetricsPath = "/metrics";

class ServerMetrics {
 public:
  ServerMetrics();
  ~ServerMetrics();
  ServerMetrics(const ServerMetrics&) = delete;
  ServerMetrics& operator=(const ServerMetrics&) = delete;

  // What the HTTP server counts itself: open connections, refused requests.
  const std::shared_ptr<httpd::Stats>& http() const;

  // The route a request counts under (an API route, /metrics, the preflight or the page).
  std::size_t routeOf(std::string_view method, std::string_view target) const;
  // Counts one answered request of that route, its status and time.
  void observe(std::size_t route, int status, std::chrono::nanoseconds took);
  // Counts one stake check by outcome (one of the kStakeCheck texts of rules.h).
  void stakeCheck(std::string_view outcome);

  // The exposition; `store` null leaves the store's counts out.
  std::string text(const StoreStats* store) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorl::control
