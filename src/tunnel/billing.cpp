// The accounting pass: every session of a status whose client is a peer is
// billed the increase since its last receipt, and the receipts are posted.

#include <fmt/core.h>

#include "common/http.h"
#include "common/log.h"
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

// When the control plane cannot be asked, the open sessions this node
// installed are billed all the same, so the receipts carry the time the
// traffic flowed; they wait in the outbox until it is back.
Status accountingPass(const Context& ctx, const Books& books, const AccountingOptions& opt) {
  auto path = accounting::ledgerPath(books.receiptDir, books.iface);
  if (!path) return fail(path.error());
  auto pass = withOutbox(books, opt.dryRun);
  if (!pass) return fail(pass.error());
  // A dry run only looks: the ledger is read without its lock and never saved.
  std::optional<LedgerFile> file;
  accounting::Ledger look;
  if (opt.dryRun) {
    auto read = accounting::readLedger(*path);
    if (!read) return fail(read.error());
    look = std::move(*read);
  } else {
    auto opened = openPassLedger(ctx, books, *path);
    if (!opened) return fail(opened.error());
    file.emplace(std::move(*opened));
    if (auto st = adoptOldReceipts(*file, pass->books); !st) return fail(st.error());
  }
  auto& ledger = file ? file->ledger() : look;
  Status deferred;
  auto sessions = fetchSessions(ctx, books.controlURL, books.relayId, opt.status);
  if (!sessions) {
    if (opt.status != "active" || http::statusOf(sessions.error()) != 0) return fail(sessions.error());
    deferred = fail(sessions.error());
    sessions = installedOpenSessions(ledger);
  }
  auto peers = wireguard::Manager{}.DumpPeerStats(boundedCall(ctx), books.iface);
  if (!peers) return fail(peers.error());

  std::vector<SessionReceipt> made;
  auto take = [&](const accounting::Bill& bill) {
    if (opt.dryRun) {
      made.push_back(signReceipt(books, bill));
    } else if (auto r = record(*file, pass->books, bill)) {
      made.push_back(std::move(*r));
    }
  };
  for (const Session& s : *sessions) {
    auto peer = peers->find(s.clientWireGuardPublicKey);
    if (peer == peers->end()) continue;
    Counters now{peer->second.rxBytes, peer->second.txBytes};
    // A session the ledger has no record of may have been billed before
    // (the ledger was lost): the control plane says how far.
    std::optional<Held> held;
    if (accounting::findSession(ledger, s.id) == nullptr) {
      auto got = heldReceipts(ctx, books, s.id);
      if (!got) {
        log::printf("session {} not billed: {}", s.id, got.error().message());
        continue;
      }
      held = std::move(*got);
    }
    // Its peer's counters are its own unless another session held the key.
    const bool ownCounters = !held || accounting::openSessionWithKey(ledger, s.clientWireGuardPublicKey) == nullptr;
    // A session the node never saw is billed from zero, as its first receipt always was.
    if (auto final = accounting::admit(ledger, ledgerEntry(s, false), now, {})) take(*final);
    auto* known = accounting::findSession(ledger, s.id);
    if (held && known != nullptr) takeUp(*known, *held, now, ownCounters);
    if (known == nullptr || !accounting::isOpen(*known)) continue;
    if (auto bill = accounting::billIncrease(*known, now)) take(*bill);
  }
  for (const auto& r : made) {
    say(opt.report, fmt::format("receipt session={} rx={} tx={}", r.sessionId, r.bytesIn, r.bytesOut));
  }
  if (opt.dryRun) return {};
  if (auto st = file->save(); !st) return fail(st.error());
  if (!deferred) return fail(deferred.error());
  if (auto st = submitPending(ctx, *pass); !st) return fail(st.error());
  return {};
}

}  // namespace vorl::tunnel
