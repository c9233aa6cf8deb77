// The accounting pass: every session of a status whose client is a peer is
// billed the increase since its last receipt, and the receipts are posted.

#include <fmt/core.h>

#include "common/http.h"
#include "tunnel/books.h"
#include "tunnel/sessions.h"

namespace vorl::tunnel {

using accounting::Counters;
using accounting::LedgerFile;
using accounting::SessionReceipt;
using protocol::Session;

namespace {

// The open sessions this node installed, as the control plane would list them.
std::vector<Session> installedOpenSessions(const accounting::Ledger& ledger) {
  std::vector<Session> sessions;
  for (const auto& entry : ledger.sessions) {
    if (!accounting::isOpen(entry) || !entry.installed) continue;
    Session s;
    s.id = entry.sessionId;
    s.relayId = entry.relayId;
    s.clientPublicKey = entry.clientPubKey;
    s.clientWireGuardPublicKey = entry.wireGuardKey;
    sessions.push_back(std::move(s));
  }
  return sessions;
}

}  // namespace

// Posts what is pending first. When the control plane cannot be asked, the
// open sessions this node installed are billed all the same, so the receipts
// carry the time the traffic flowed; they wait in the ledger until it is back.
Status accountingPass(const Context& ctx, const Books& books, const AccountingOptions& opt) {
  auto path = accounting::ledgerPath(books.receiptDir, books.iface);
  if (!path) return fail(path.error());
  auto file = LedgerFile::open(ctx, *path);
  if (!file) return fail(file.error());
  auto& ledger = file->ledger();
  Status deferred;
  bool postingBlocked = false;
  if (!opt.dryRun && !ledger.pending.empty()) {
    deferred = postPending(ctx, *file, books);
    postingBlocked = !deferred;
  }
  auto sessions = fetchSessions(ctx, books.controlURL, books.relayId, opt.status);
  if (!sessions) {
    if (opt.status != "active" || http::statusOf(sessions.error()) != 0) return fail(sessions.error());
    if (deferred) deferred = fail(sessions.error());
    sessions = installedOpenSessions(ledger);
  }
  auto peers = wireguard::Manager{}.DumpPeerStats(boundedCall(ctx), books.iface);
  if (!peers) return fail(peers.error());

  std::vector<SessionReceipt> made;
  auto take = [&](const accounting::Bill& bill) {
    made.push_back(opt.dryRun ? signReceipt(books, bill) : record(*file, books, bill));
  };
  for (const Session& s : *sessions) {
    auto peer = peers->find(s.clientWireGuardPublicKey);
    if (peer == peers->end()) continue;
    Counters now{peer->second.rxBytes, peer->second.txBytes};
    // A session the node never saw is billed from zero, as its first receipt always was.
    if (auto final = accounting::admit(ledger, ledgerEntry(s, false), now, {})) take(*final);
    auto* known = accounting::findSession(ledger, s.id);
    if (known == nullptr || !accounting::isOpen(*known)) continue;
    if (auto bill = accounting::billIncrease(*known, now)) take(*bill);
  }
  for (const auto& r : made) {
    say(opt.report, fmt::format("receipt session={} rx={} tx={}", r.sessionId, r.bytesIn, r.bytesOut));
  }
  if (opt.dryRun) return {};
  if (auto st = file->save(); !st) return fail(st.error());
  if (!postingBlocked && !ledger.pending.empty()) {
    if (auto st = postPending(ctx, *file, books); !st) return fail(st.error());
  }
  if (!deferred) return fail(deferred.error());
  return {};
}

}  // namespace vorl::tunnel
