#pragma once
// What the passes of this module share (not used outside it): signing and
// recording bills, posting the outbox, and reading a session's peer.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "accounting/ledger.h"
#include "outbox/outbox.h"
#include "protocol/records.h"
#include "tunnel/tunnel.h"
#include "wireguard/manager.h"

namespace vorl::tunnel {

using PeerTable = std::map<std::string, wireguard::PeerStats>;

inline void say(const Report& report, const std::string& line) {
  if (report) report(line);
}

// The peer's counters, zero when it is not on the interface.
accounting::Counters countersOf(const PeerTable& peers, const std::string& key);

// Clients pick their own WireGuard keys; one that `wg` cannot take would
// stop the pass at that session, and every later session with it.
bool installable(const protocol::Session& s);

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
