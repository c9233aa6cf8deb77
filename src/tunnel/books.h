#pragma once
// What the passes of this module share (not used outside it): signing and
// recording bills, posting the outbox, and reading a session's peer.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "accounting/ledger.h"
#include "outbox/outbox.h"
#include "protocol/records.h"
#include "tunnel/tunnel.h"
#include "wireguard/manager.h"

namespace vorl::tunnel {

using PeerTable = std::map<std::string, wireguard::PeerRow>;

inline void say(const Report& report, const std::string& line) {
  if (report) report(line);
}

// The peer's counters, zero when it is not on the interface.
accounting::Counters countersOf(const PeerTable& peers, const std::string& key);

// What a session's peer may be given, besides a key `wg` takes: its client
// address as allowed IPs only when that is one /32 of the pool, not the
// relay's own, and routed to no other key. The control plane lists what it
// likes; a wider or taken address would hand a session the relay's routes
// or another client's traffic.
struct AddressRules {
  std::set<int> ownHosts;  // the pool's hosts that are the relay's own: 1, and the interface's
  // Address -> {WireGuard key, session id} of the installed open sessions of the ledger.
  std::map<std::string, std::pair<std::string, std::string>> held;
  // Peers left by sessions the ledger dealt with as closed whose keys no open
  // session holds (a peer the node did not install stays when its session
  // closes): the control plane handed their addresses on, and `wg set`
  // moves such an address to the new peer.
  std::set<std::string> leftovers;
};
// Host 1 of the pool and those of the interface's own Address text (a
// list; what does not parse is passed over).
std::set<int> ownPoolHosts(std::string_view tunnelAddress);
// Why the session may not be installed with its address, or nothing. A
// peer of `peers` holds an address when one of its allowed IPs covers it.
std::optional<std::string> refusalOf(const protocol::Session& s, const AddressRules& rules, const PeerTable& peers);
// Clients pick their own keys and the control plane their addresses; a
// session that may not be installed is logged (and shown by a dry run's
// report) and passed over, so that it holds up no other.
bool installable(const protocol::Session& s, const AddressRules& rules, const PeerTable& peers, const Report& dryRun);

// A ledger entry for a session of the control plane.
accounting::LedgerSession ledgerEntry(const protocol::Session& s, bool installed);

accounting::SessionReceipt signReceipt(const Books& books, const accounting::Bill& bill);

// The books of one pass with an outbox: the node's, or one opened here for
// the pass, which then submits within the pass (`submitsInPass`). A dry run
// gets none.
struct PassBooks {
  Books books;
  std::unique_ptr<outbox::Outbox> own;
  bool submitsInPass() const { return own != nullptr; }
};
Result<PassBooks> withOutbox(const Books& books, bool dryRun);

// Opens the ledger of a pass. One that is damaged and has no good copy
// fails the pass, which then bills nothing, and is counted.
Result<accounting::LedgerFile> openPassLedger(const Context& ctx, const Books& books, const std::string& path);

// What the control plane holds for one session (GET
// /api/accounting/receipts?session=ID): incomplete when the answer is full.
struct Held {
  accounting::History history;
  bool complete = true;
};
Result<Held> heldReceipts(const Context& ctx, const Books& books, const std::string& sessionId);

// A session the ledger just took in without a record of it (a lost ledger,
// or a first start) numbers its receipts past those held, so that none is
// taken for a repeat; with `billedToo` (its peer's counters are the ones
// those receipts billed) it also bills only what they did not. When the
// held receipts are not all known it bills from `now`: never twice.
void takeUp(accounting::LedgerSession& session, const Held& held, accounting::Counters now, bool billedToo);
// The same, asking the control plane first.
Status takeUp(const Context& ctx, const Books& books, accounting::LedgerSession& session, accounting::Counters now,
              bool billedToo);

// Receipts an older release kept in the ledger move into the outbox, and the
// ledger is saved without them.
Status adoptOldReceipts(accounting::LedgerFile& file, const Books& books);

// Signs the bill and adds it to the outbox, on disk, before the ledger that
// moved its totals is saved (by the caller): a crash in between leaves a
// receipt whose id the next bill of the session skips, keeping what it
// billed. Nothing when such receipts cover the whole bill.
std::optional<accounting::SessionReceipt> record(accounting::LedgerFile& file, const Books& books,
                                                 accounting::Bill bill);

// Submits what is pending, oldest first, when the pass opened the outbox
// itself (else the node's sender does): a transport failure, 5xx or 429
// stops there and keeps the rest for the next run.
Status submitPending(const Context& ctx, const PassBooks& pass);
// The same where a failure only waits for the next pass: it is logged.
void submitPendingOrLog(const Context& ctx, const PassBooks& pass);

// Active sessions whose peer has been idle for `idleSeconds` end from this
// side: a final receipt, a relay-signed close, and only once the control
// plane accepted the close does the peer go and the ledger forget the session.
Status closeIdlePeers(const Context& ctx, accounting::LedgerFile& file, const PassBooks& pass, std::int64_t idleSeconds,
                      const std::vector<protocol::Session>& allocated, const std::vector<protocol::Session>& active,
                      PeerTable& peers);

}  // namespace vorl::tunnel
