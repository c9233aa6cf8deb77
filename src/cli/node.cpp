// The relay node commands `node init` and `node run`.

#include "cli/node.h"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>

#include <fmt/core.h>

#include "accounting/ledger.h"
#include "api/jsonhttp.h"
#include "cli/command.h"
#include "cli/node_metrics.h"
#include "common/files.h"
#include "common/log.h"
#include "common/text.h"
#include "outbox/outbox.h"
#include "protocol/pool.h"

namespace vorl::cli {

using namespace std::chrono_literals;
using api::firstNonEmpty;

namespace {
// Printed by node init when the old WireGuard key pair is carried into the rewritten file.
constexpr const char* kKeptExistingKeys = "kept existing keys";
}  // namespace

// The context and task are copied into the thread, so the caller's task may go out of scope; the
// thread is detached and never joined.
void startPeerSync(const Context& ctx, const PeerSyncTask& task) {
  // Nothing asks it to stop: it ends with the process, like the relay service.
  std::thread([ctx, task] { tunnel::syncPeerLoop(ctx, task); }).detach();
}

// A ledger the file's receipt folder holds follows the folder the node now
// uses, so no tunnel bill is made twice or forgotten.
void moveLedger(const std::string& from, const std::string& to, const std::string& iface) {
  auto source = accounting::ledgerPath(from, iface);
  auto target = accounting::ledgerPath(to, iface);
  // A path that cannot be built, or source and target being the same path, leaves nothing to move.
  if (!source || !target || *source == *target) return;
  std::error_code ec;
  // An existing target is never overwritten; an error from exists counts as false, so an
  // unreadable source is left alone.
  if (!std::filesystem::exists(*source, ec) || std::filesystem::exists(*target, ec)) return;
  // The new folder is created with mode 0700 before the rename; a failure here only logs and the
  // node goes on.
  if (auto st = files::makeDirs(to, 0700); !st) {
    log::printf("ledger not moved to {}: {}", to, st.error().message());
    return;
  }
  // rename fails across filesystems, among other cases; the error is logged and the ledger stays
  // in the old folder.
  std::filesystem::rename(*source, *target, ec);
  if (ec) {
    log::printf("ledger not moved to {}: {}", to, text::lowerFirst(ec.message()));
  } else {
    log::printf("moved ledger {} to {}", *source, *target);
  }
}

// Copies identity, address and public key fields only; the private key, interface, tunnel address
// and NAT interface of the file are not copied, and limits and timeouts keep their relay::Config
// values until runNode sets them from flags.
relay::Config relayConfigFrom(const config::NodeConfig& f) {
  relay::Config c;
  c.id = f.id;
  c.name = f.name;
  c.region = f.region;
  c.listen = f.listen;
  c.publicUrl = f.publicUrl;
  c.controlUrl = f.controlUrl;
  c.capacity = f.capacity;
  c.identityPath = f.identityPath;
  c.receiptDir = f.receiptDir;
  c.wireGuardPublicKey = f.wireGuardPublicKey;
  c.wireGuardEndpoint = f.wireGuardEndpoint;
  return c;
}

// Rewrites the config at path from the defaults for that path. From an existing file only the
// identity path, receipt folder and WireGuard pair are kept; its id, name, region, URLs and
// interfaces are lost unless given again by flag.
int initNode(const Context&, Args args) {
  FlagSet flags("node init");
  std::string& path = flags.string("config", config::DefaultNodeConfigPath(), "node config path");
  std::string& id = flags.string("id", "", "relay id");
  std::string& name = flags.string("name", "", "relay display name");
  std::string& region = flags.string("region", "", "relay region");
  std::string& control = flags.string("control", "", "control plane URL");
  std::string& publicUrl = flags.string("public-url", "", "public relay host:port");
  std::string& wgEndpoint = flags.string("wg-endpoint", "", "WireGuard UDP endpoint");
  std::string& wgInterface = flags.string("wg-interface", config::kDefaultRelayInterface, "WireGuard relay interface");
  std::string& wgAddress =
      flags.string("wg-address", std::string(protocol::kRelayTunnelAddress), "WireGuard relay interface address");
  std::string& natInterface = flags.string("nat-interface", "", "egress interface used for NAT");
  bool& generate = flags.boolean("generate-wireguard", true, "generate WireGuard keys with wg");
  bool& rotate =
      flags.boolean("new-wireguard-keys", false, "replace the WireGuard key pair of an existing config with a new one");
  // A help request or a bad flag returns here, before any file is read or written.
  if (auto code = parseFlags(flags, args)) return *code;

  // What an existing file holds that a new one must not lose: the key the
  // control plane knows the relay by, its unsent receipts and ledger, and
  // the WireGuard keys its clients' tunnels point at.
  std::optional<config::NodeConfig> existing;
  if (auto old = config::LoadNode(path)) {
    existing = std::move(*old);
  } else if (!old.error().is(std::errc::no_such_file_or_directory)) {
    return fatal(fmt::format("load node config: {}; fix or remove it first", old.error().message()));
  }

  config::NodeConfig cfg = config::DefaultNodeConfigFor(path);
  if (existing) {
    cfg.identityPath = firstNonEmpty(existing->identityPath, cfg.identityPath);
    cfg.receiptDir = firstNonEmpty(existing->receiptDir, cfg.receiptDir);
  }
  // A flag counts only when non-empty, so "--id=" cannot clear a value the defaults set.
  cfg.id = firstNonEmpty(id, cfg.id);
  cfg.name = firstNonEmpty(name, cfg.name);
  cfg.region = firstNonEmpty(region, cfg.region);
  cfg.controlUrl = firstNonEmpty(control, cfg.controlUrl);
  cfg.publicUrl = firstNonEmpty(publicUrl, cfg.publicUrl);
  cfg.wireGuardEndpoint = firstNonEmpty(wgEndpoint, cfg.wireGuardEndpoint);
  // wg-interface and wg-address have non-empty defaults, so they always replace what
  // DefaultNodeConfigFor put there.
  cfg.wireGuardInterface = firstNonEmpty(wgInterface, cfg.wireGuardInterface);
  cfg.wireGuardAddress = firstNonEmpty(wgAddress, cfg.wireGuardAddress);
  cfg.natInterface = firstNonEmpty(natInterface, cfg.natInterface);
  if (cfg.wireGuardEndpoint.empty()) {
    if (std::string ip = config::DetectOutboundIP(); !ip.empty()) cfg.wireGuardEndpoint = ip + ":51820";
  }
  const bool hasPair = existing && !existing->wireGuardPrivateKey.empty();
  // No old pair: a new one is made. Old pair without --new-wireguard-keys: nothing is generated
  // and the old pair is copied. With it: a new pair, unless generation fails, and then the old
  // pair stays. With --generate-wireguard=false an old pair is still kept.
  bool kept = hasPair;
  if (generate && (!hasPair || rotate)) {
    if (auto keys = config::GenerateWireGuardKeyPair(); keys) {
      cfg.wireGuardPrivateKey = keys->first;
      cfg.wireGuardPublicKey = keys->second;
      kept = false;
    } else {
      // Not fatal: the file is still written, with the old pair if there was one, otherwise with
      // whatever keys the defaults give.
      fmt::print("WireGuard key generation skipped: {}\n", keys.error().message());
    }
  }
  if (kept) {
    // existing is set here, since kept starts from hasPair, which needs it.
    cfg.wireGuardPrivateKey = existing->wireGuardPrivateKey;
    cfg.wireGuardPublicKey = existing->wireGuardPublicKey;
    fmt::print("{}\n", kKeptExistingKeys);
  }
  if (auto st = config::SaveNode(path, cfg); !st) return fatal(st.error());
  fmt::print("Node config written to {}\nRun the node with:\n  vorl node run --config {}\n", path, path);
  std::fflush(stdout);
  return kExitOk;
}

// Builds the relay config from the file, then from non-empty flags, starts the optional metrics
// server, moves the ledger if its folder changed, and blocks in relay::Run.
int runNode(const Context& ctx, Args args) {
  FlagSet flags("node run");
  std::string& path = flags.string("config", config::DefaultNodeConfigPath(), "node config path");
  std::string& id = flags.string("id", "", "relay id");
  std::string& name = flags.string("name", "", "relay display name");
  std::string& region = flags.string("region", "", "relay region");
  std::string& listen = flags.string("listen", "", "TCP listen address");
  std::string& publicUrl = flags.string("public-url", "", "public relay host:port");
  std::string& control = flags.string("control", "", "control plane URL");
  std::string& capacity = flags.string("capacity", "", "capacity label");
  std::string& identityPath = flags.string("identity", "", "relay Ed25519 identity path");
  std::string& receiptDir = flags.string("receipt-dir", "", "directory for signed session receipts");
  std::string& wgPublicKey = flags.string("wg-public-key", "", "WireGuard public key advertised by this relay");
  std::string& wgEndpoint = flags.string("wg-endpoint", "", "WireGuard UDP endpoint advertised by this relay");
  bool& syncPeers = flags.boolean("sync-peers", true, "sync allocated WireGuard peers while node runs");
  FlagSet::Duration& syncInterval = flags.duration("sync-interval", 10s, "peer sync interval");
  std::string& wgInterface = flags.string("wg-interface", "", "WireGuard relay interface");
  FlagSet::Duration& accountInterval =
      flags.duration("account-interval", 5min, "tunnel accounting interval while node runs (0 turns it off)");
  FlagSet::Duration& peerIdleTimeout =
      flags.duration("peer-idle-timeout", kDefaultPeerIdleTimeout,
                     "close the sessions of tunnel peers with no handshake and no traffic for this long (0: never)");
  bool& allowPrivate = flags.boolean("allow-private-targets", false,
                                     "let clients reach loopback, private, link-local and other non-public addresses");
  FlagSet::Duration& idleTimeout =
      flags.duration("idle-timeout", relay::kDefaultIdleTimeout,
                     "close and bill a relayed connection where no byte moved either way for this long (0: never)");
  FlagSet::Duration& interimInterval =
      flags.duration("interim-receipt-interval", relay::kDefaultInterimReceiptInterval,
                     "bill a relayed connection open longer than this in increments on the way (0: never)");
  std::string& metricsAddr =
      flags.string("metrics-addr", "", "serve Prometheus metrics at http://HOST:PORT/metrics (empty: off)");
  std::uint64_t& maxPerSource = flags.uint64(
      "max-connections-per-source", relay::kDefaultMaxConnectionsPerSource,
      "connections, handshaking or relayed, one client address may hold (an IPv6 client by its /64; loopback is not "
      "counted; 0: no limit)");
  std::uint64_t& maxConnections = flags.uint64(
      "max-connections", 0,
      "connections, handshaking or relayed, the relay holds at once (0: what the open file limit leaves room for)");
  if (auto code = parseFlags(flags, args)) return *code;

  // A file that cannot be read leaves every setting to the relay defaults.
  relay::Config rc;
  // Kept apart because relayConfigFrom drops the interface, and the receipt folder in rc may be
  // replaced by the flag below; the file's own folder tells whether the ledger must move.
  std::string fileInterface;
  std::string fileReceiptDir;
  if (auto file = config::LoadNode(path)) {
    rc = relayConfigFrom(*file);
    fileInterface = file->wireGuardInterface;
    fileReceiptDir = file->receiptDir;
  }
  rc.id = firstNonEmpty(id, rc.id);
  rc.name = firstNonEmpty(name, rc.name);
  rc.region = firstNonEmpty(region, rc.region);
  rc.listen = firstNonEmpty(listen, rc.listen);
  rc.publicUrl = firstNonEmpty(publicUrl, rc.publicUrl);
  rc.controlUrl = firstNonEmpty(control, rc.controlUrl);
  rc.capacity = firstNonEmpty(capacity, rc.capacity);
  rc.identityPath = firstNonEmpty(identityPath, rc.identityPath);
  // TCP receipts and the tunnel ledger share one folder and one outbox.
  rc.receiptDir = firstNonEmpty(receiptDir, rc.receiptDir, config::DefaultNodeConfigFor(path).receiptDir);
  rc.wireGuardPublicKey = firstNonEmpty(wgPublicKey, rc.wireGuardPublicKey);
  rc.wireGuardEndpoint = firstNonEmpty(wgEndpoint, rc.wireGuardEndpoint);
  rc.allowPrivateTargets = allowPrivate;
  rc.idleTimeout = idleTimeout;
  rc.interimReceiptInterval = interimInterval;
  rc.maxConnectionsPerSource = static_cast<std::size_t>(maxPerSource);
  rc.maxConnections = static_cast<std::size_t>(maxConnections);

  // They outlive every task that counts into them: the peer-sync task is never stopped.
  static metrics::RelayStats relayStats;
  static metrics::PeerSyncStats syncStats;
  std::unique_ptr<NodeMetricsServer> metricsServer;
  if (!metricsAddr.empty()) {
    // Sync stats are served only when peer sync runs; a start failure ends the command before the
    // relay starts.
    auto started = NodeMetricsServer::Start(metricsAddr, relayStats, syncPeers ? &syncStats : nullptr);
    if (!started) {
      log::line(started.error().message());
      return kExitFailure;
    }
    metricsServer = std::move(*started);
  }
  // Flag, then file, then the default: no flag and a file naming "wg1" give "wg1".
  const std::string iface = firstNonEmpty(wgInterface, fileInterface, kDefaultRelayInterface);
  // Only a file that names a receipt folder can have a ledger to move; the final folder, possibly
  // from the flag, is the target.
  if (!fileReceiptDir.empty()) moveLedger(fileReceiptDir, rc.receiptDir, iface);
  relay::RunOptions run;
  run.stats = &relayStats;
  if (syncPeers) {
    run.peerSync = &syncStats;
    // The one place where peer sync joins the relay service: the file's
    // interface when the flag is empty, the relay id after its defaults, and
    // the relay's key, receipt folder and outbox.
    run.onOutbox = [&](outbox::Outbox& box, std::function<Status()> reRegister) {
      PeerSyncTask task;
      task.configPath = path;
      // An empty control URL in both file and flag falls back to the default URL, as the relay
      // service is expected to use.
      task.controlURL = firstNonEmpty(rc.controlUrl, kDefaultControlURL);
      // withDefaults fills what is still empty, so the task uses the same id and identity path as
      // the relay itself.
      task.relayId = relay::withDefaults(rc).id;
      task.iface = iface;
      task.receiptDir = rc.receiptDir;
      task.identityPath = relay::withDefaults(rc).identityPath;
      task.interval = syncInterval;
      task.accountInterval = accountInterval;
      task.stats = &syncStats;
      task.peerIdleTimeout = peerIdleTimeout;
      task.outbox = &box;
      task.reRegister = std::move(reRegister);
      startPeerSync(ctx, task);
    };
  }
  // Blocks until the relay service ends or fails.
  auto st = relay::Run(ctx, rc, run);
  log::line(st ? std::string("relay service stopped") : st.error().message());
  // The command exits with failure both when Run returns an error and when it returns success.
  return kExitFailure;
}

}  // namespace vorl::cli
