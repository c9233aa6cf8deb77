#pragma once
// What the passes of this module share (not used outside it): signing and
// recording bills, posting the outbox, and reading a session's peer.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "accounting/ledger.h"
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

// Signs the bill and records it before anything is posted: pending in the
// ledger (saved by the caller) and written as a receipt file.
accounting::SessionReceipt record(accounting::LedgerFile& file, const Books& books, const accounting::Bill& bill);

// Posts the pending receipts, oldest first. Accepted ones leave the list; a
// refused one (4xx) is logged and set aside; a transport failure or 5xx stops
// here and keeps the rest, unchanged, for the next run.
Status postPending(const Context& ctx, accounting::LedgerFile& file, const Books& books);
// The same where a failure only waits for the next pass: it is logged.
void postPendingOrLog(const Context& ctx, accounting::LedgerFile& file, const Books& books);

// Active sessions whose peer has been idle for `idleSeconds` end from this
// side: a final receipt, a relay-signed close, and only once the control
// plane accepted the close does the peer go and the ledger forget the session.
Status closeIdlePeers(const Context& ctx, accounting::LedgerFile& file, const Books& books, std::int64_t idleSeconds,
                      const std::vector<protocol::Session>& allocated, const std::vector<protocol::Session>& active,
                      PeerTable& peers);

}  // namespace vorl::tunnel
