#pragma once
// The node's tunnel books: the relay installs the WireGuard peers of the
// sessions the control plane allocated to it, removes those of closed
// sessions, closes sessions whose peers stay idle, and bills their traffic
// through the accounting ledger so that every byte is paid once.
// Nothing here prints: a pass hands its lines to the caller's report.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "common/context.h"
#include "common/error.h"
#include "config/config.h"
#include "identity/identity.h"
#include "metrics/relay_stats.h"

namespace vorl::outbox {
class Outbox;
}

namespace vorl::tunnel {

// A session whose peer shows no traffic this long is closed by the node.
inline constexpr std::chrono::minutes kDefaultPeerIdleTimeout{30};
// Every HTTP request and tool run of the node is bounded by this.
inline constexpr std::chrono::seconds kNodeCallTimeLimit{30};

// A child of `ctx` that ends after kNodeCallTimeLimit.
Context boundedCall(const Context& ctx);

// Takes the lines a pass shows the operator; empty: nothing is shown.
using Report = std::function<void(const std::string& line)>;

// Where a pass keeps its books, and who signs.
struct Books {
  std::string controlURL;  // resolved by the caller: never empty
  std::string relayId;
  std::string iface;
  // The interface's own Address text ("10.66.0.1/24"), when the node knows
  // it: no session is given one of its addresses.
  std::string tunnelAddress;
  std::string receiptDir;
  std::string publicKey;  // identity key text
  identity::KeyPair keys;
  metrics::PeerSyncStats* stats = nullptr;  // counted into when set
  // The node's outbox, whose sender submits the bills; without one a pass
  // opens the receipt directory's outbox and submits in the pass itself.
  outbox::Outbox* outbox = nullptr;
  // Registers the relay again; a request refused as "relay not registered"
  // calls it and is then tried once more. Empty: no second try.
  std::function<Status()> reRegister;
};

// {public key text, key pair} of the file's identity key, created when missing.
Result<std::pair<std::string, identity::KeyPair>> relayKeys(const config::NodeConfig& file);
// The books of a pass from the node file (read once by the caller).
Result<Books> openBooks(const config::NodeConfig& file, std::string controlURL, std::string relayId, std::string iface);

struct SyncOptions {
  bool dryRun = false;
  Report report;
  bool reportEmpty = false;          // "No allocated sessions to sync."
  std::int64_t peerIdleSeconds = 0;  // 0: peers are never closed for idling
};
// One sync pass. With `books.iface` empty the ledger is not used and the
// first SetPeer refuses the pass.
Status syncPass(const Context& ctx, const Books& books, const SyncOptions& opt);

struct AccountingOptions {
  std::string status = "active";
  bool dryRun = false;
  Report report;  // "receipt session=ID rx=N tx=N" per receipt made
};
// One accounting pass: every session of the status whose client is a peer
// is billed, then what is pending is submitted (by the node's outbox sender
// when it has one).
Status accountingPass(const Context& ctx, const Books& books, const AccountingOptions& opt);

struct PeerSyncTask {
  std::string configPath;
  std::string controlURL;  // resolved by the caller: never empty
  std::string relayId;
  std::string iface;
  // What `node run` was told on its command line wins over the file's.
  std::string receiptDir;
  std::string identityPath;
  std::chrono::nanoseconds interval{0};                                // 0 or less: 10 seconds
  std::chrono::nanoseconds accountInterval{0};                         // 0 or less: no accounting pass
  metrics::PeerSyncStats* stats = nullptr;                             // counted into when set
  std::chrono::nanoseconds peerIdleTimeout = kDefaultPeerIdleTimeout;  // 0: never
  // The node's outbox; without one the task opens the receipt directory's
  // outbox and runs its sender until the context ends.
  outbox::Outbox* outbox = nullptr;
  std::function<Status()> reRegister;  // as in Books
};

// Runs until the context ends: a sync pass every interval, an accounting pass
// every account interval; failures are logged and the next tick tries again.
void syncPeerLoop(const Context& ctx, const PeerSyncTask& task);

}  // namespace vorl::tunnel
