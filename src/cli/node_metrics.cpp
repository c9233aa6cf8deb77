/*
 * Renders the relay's counters and gauges, plus the peer-sync counters when a sync pointer is
 * given, as metrics exposition text, and serves it at /metrics. nodeMetricsText reads each value
 * when a request arrives, so every scrape sees current counts. NodeMetricsServer::Start binds,
 * logs the bound address and runs the server on its own thread. The destructor marks stopping,
 * stops the server and joins the thread. Both stats objects are captured by reference and must
 * outlive the server.
 */
#include "cli/node_metrics.h"

#include "common/log.h"
#include "metrics/exposition.h"
#include "net/pump_stats.h"

namespace vorl::cli {

namespace {

// A relaxed load reads each counter on its own; values in one scrape need not come from the same
// instant.
double value(const metrics::Count& c) { return static_cast<double>(c.load(std::memory_order_relaxed)); }

}  // namespace

std::string nodeMetricsText(const metrics::RelayStats& relay, const metrics::PeerSyncStats* sync) {
  metrics::Exposition x;
  const metrics::Counters& c = relay.counters;
  x.counter("vorl_relay_bytes_in_total", "Bytes sent by clients and written to targets.", value(c.BytesIn));
  x.counter("vorl_relay_bytes_out_total", "Bytes sent by targets and written to clients.", value(c.BytesOut));
  x.counter("vorl_relay_sessions_total", "Connections accepted, failed handshakes included.", value(c.Sessions));
  x.gauge("vorl_relay_open_connections", "Relayed connections open now (handshake answered, not yet closed).",
          value(relay.openConnections));
  // One series per refusal kind, labelled by its name, so every kind appears even at zero.
  for (std::size_t i = 0; i < metrics::kRefusalKinds; ++i) {
    x.counter("vorl_relay_handshake_refusals_total", "Handshakes refused, by reason.", value(relay.refusals[i]),
              {{"reason", std::string(metrics::refusalName(static_cast<metrics::Refusal>(i)))}});
  }
  x.counter("vorl_relay_dial_failures_total", "Targets that could not be reached.", value(relay.dialFailures));
  x.counter("vorl_relay_receipts_written_total", "Receipt files written.", value(relay.receiptsWritten));
  x.counter("vorl_relay_receipts_submitted_total", "Receipts the control plane accepted.",
            value(relay.receiptsSubmitted));
  x.gauge("vorl_relay_receipts_pending", "Receipts waiting in the outbox for the control plane.",
          value(relay.receiptsPending));
  x.counter("vorl_relay_receipts_rejected_total", "Receipts the control plane refused for good, set aside.",
            value(relay.receiptsRejected));
  x.counter("vorl_relay_receipt_retries_total", "Receipt submissions after a failed one.", value(relay.receiptRetries));
  constexpr const char* kFailed = "vorl_relay_receipt_failures_total";
  constexpr const char* kFailedHelp = "Receipts that could not be written to a file or submitted, by step.";
  // Both failure steps share one metric name and help text and differ only in the step label.
  x.counter(kFailed, kFailedHelp, value(relay.receiptWriteFailures), {{"step", "write"}});
  x.counter(kFailed, kFailedHelp, value(relay.receiptSubmitFailures), {{"step", "submit"}});
  x.counter("vorl_relay_heartbeats_sent_total", "Heartbeats the control plane accepted.", value(relay.heartbeatsSent));
  x.counter("vorl_relay_heartbeat_failures_total", "Heartbeats that failed.", value(relay.heartbeatFailures));
  // The data-path totals come from one pumpStats snapshot taken per render.
  const net::PumpStats pump = net::pumpStats();
  constexpr const char* kPath = "vorl_relay_data_path_bytes_total";
  constexpr const char* kPathHelp = "Bytes relayed by the kernel (splice) or copied through a buffer (copy).";
  x.counter(kPath, kPathHelp, static_cast<double>(pump.bytesSpliced), {{"path", "splice"}});
  x.counter(kPath, kPathHelp, static_cast<double>(pump.bytesCopied), {{"path", "copy"}});
  // Without peer sync these series are left out entirely rather than exported as zero.
  if (sync != nullptr) {
    x.counter("vorl_relay_peers_installed_total", "WireGuard peers installed by peer sync.",
              value(sync->peersInstalled));
    x.counter("vorl_relay_sessions_activated_total", "Sessions peer sync activated.", value(sync->sessionsActivated));
    x.counter("vorl_relay_peers_removed_total", "WireGuard peers peer sync removed.", value(sync->peersRemoved));
    x.counter("vorl_relay_tunnel_billed_bytes_total", "Tunnel bytes billed in accepted receipts.",
              value(sync->tunnelBytesBilled));
    x.counter("vorl_relay_ledger_damaged_total",
              "Tunnel passes that billed nothing: the ledger is damaged and has no good copy.",
              value(sync->ledgerDamaged));
  }
  return x.text();
}

Result<std::unique_ptr<NodeMetricsServer>> NodeMetricsServer::Start(const std::string& addr,
                                                                    const metrics::RelayStats& relay,
                                                                    const metrics::PeerSyncStats* sync) {
  httpd::Handler handler = [&relay, sync](httpd::Request req, httpd::Done done) {
    std::string_view target = req.target;
    // The query string is ignored when matching the path, so "/metrics?x=1" is served too.
    if (target.substr(0, target.find('?')) != "/metrics") return done(httpd::notFoundReply());
    if (req.method != "GET" && req.method != "HEAD") {
      httpd::Reply reply = httpd::errorReply(405, "method not allowed");
      // A 405 answer names the allowed methods in its Allow header.
      reply.set("Allow", "GET, HEAD");
      return done(std::move(reply));
    }
    httpd::Reply reply;
    reply.contentType = metrics::kTextContentType;
    reply.body = nodeMetricsText(relay, sync);
    done(std::move(reply));
  };
  auto server = httpd::Server::Listen(addr, std::move(handler), httpd::Options{});
  if (!server) return fail(server.error());
  log::printf("metrics bound to {}", (*server)->bound());
  std::unique_ptr<NodeMetricsServer> out(new NodeMetricsServer());
  out->server_ = std::move(*server);
  // The thread uses a raw pointer to the server object; the destructor joins it before the object
  // goes away.
  out->thread_ = std::thread([self = out.get()] {
    Error why = self->server_->Run();
    // An exit caused by the destructor's Stop is not logged; any other return from Run is.
    if (!self->stopping_) log::printf("metrics server stopped: {}", why.message());
  });
  return out;
}

NodeMetricsServer::~NodeMetricsServer() {
  // The flag is set before Stop so the thread sees it when Run returns.
  stopping_ = true;
  server_->Stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace vorl::cli
