#pragma once
// The relay node's metrics endpoint (`node run --metrics-addr`): GET /metrics
// in the Prometheus text format, served by the httpd module.

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "common/error.h"
#include "httpd/httpd.h"
#include "metrics/relay_stats.h"

namespace vorl::cli {

// The exposition; `sync` null (peer sync off) leaves its metrics out.
std::string nodeMetricsText(const metrics::RelayStats& relay, const metrics::PeerSyncStats* sync);

// Serves the endpoint on its own thread until destroyed.
class NodeMetricsServer {
 public:
  // Binds `addr` and logs "metrics bound to HOST:PORT".
  static Result<std::unique_ptr<NodeMetricsServer>> Start(const std::string& addr, const metrics::RelayStats& relay,
                                                          const metrics::PeerSyncStats* sync);
  ~NodeMetricsServer();

 private:
  NodeMetricsServer() = default;
  std::unique_ptr<httpd::Server> server_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
};

}  // namespace vorl::cli
