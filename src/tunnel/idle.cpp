// Closing the sessions whose peers stay idle.

#include <map>
#include <set>

#include "common/clock.h"
#include "common/log.h"
#include "tunnel/books.h"
#include "tunnel/sessions.h"

namespace vorl::tunnel {

using protocol::Session;

namespace {

// Open sessions of this relay whose installed peer has been idle that long.
std::vector<std::string> idleSessions(accounting::Ledger& ledger, const Books& books, std::int64_t idleSeconds,
                                      const std::vector<Session>& active, const PeerTable& peers) {
  // Candidates are only this relay's sessions on the control plane's active list; a session that
  // is only allocated never counts as idle.
  std::set<std::string> activeIds;
  for (const Session& s : active) {
    if (s.relayId == books.relayId) activeIds.insert(s.id);
  }
  const std::int64_t now = unixNow();
  std::vector<std::string> idle;
  for (auto& entry : ledger.sessions) {
    if (!accounting::isOpen(entry) || !entry.installed || !activeIds.count(entry.sessionId)) continue;
    auto peer = peers.find(entry.wireGuardKey);
    // A session whose peer is missing from the interface cannot be measured and is skipped.
    if (peer == peers.end()) continue;
    if (accounting::idleFor(entry, {peer->second.rxBytes, peer->second.txBytes}, peer->second.latestHandshake, now,
                            idleSeconds)) {
      idle.push_back(entry.sessionId);
    }
  }
  return idle;
}

}  // namespace

Status closeIdlePeers(const Context& ctx, accounting::LedgerFile& file, const PassBooks& pass, std::int64_t idleSeconds,
                      const std::vector<Session>& allocated, const std::vector<Session>& active, PeerTable& peers) {
  const Books& books = pass.books;
  auto& ledger = file.ledger();
  // WireGuard key -> open sessions holding it; a session activated in this
  // pass is on both lists.
  std::map<std::string, std::set<std::string>> holders;
  // Both lists are counted, so a key held by an allocated session and an active one has two
  // holders.
  for (const auto* list : {&allocated, &active}) {
    for (const Session& s : *list) holders[s.clientWireGuardPublicKey].insert(s.id);
  }
  const auto idle = idleSessions(ledger, books, idleSeconds, active, peers);
  if (auto st = file.save(); !st) return fail(st.error());
  for (const std::string& id : idle) {
    auto* entry = accounting::findSession(ledger, id);
    if (entry == nullptr) continue;
    // The final bill takes the counters now; the receipt reaches the outbox before the ledger is
    // saved.
    if (auto final = accounting::billIncrease(*entry, countersOf(peers, entry->wireGuardKey))) {
      record(file, books, *final);
    }
    if (auto st = file.save(); !st) return fail(st.error());
    // The receipt is posted before the close is asked for.
    submitPendingOrLog(ctx, pass);
    auto close = [&] { return closeSessionAsRelay(ctx, books.controlURL, id, books.keys.privateKey); };
    if (auto st = whileRegistered(books.reRegister, close); !st) {
      log::printf("idle session {} not closed: {}", id, st.error().message());
      // The session stays open in the ledger, so a later pass can find it idle and try again.
      continue;
    }
    const std::string key = entry->wireGuardKey;
    // For example, an active session and a newly allocated one with the same key: the peer stays.
    bool shared = holders[key].size() > 1;
    // Billed to the end: should the removal fail, the next pass's sweep of
    // closed sessions removes the peer without billing it again.
    accounting::markEnded(*entry);
    if (auto st = file.save(); !st) return fail(st.error());
    if (shared) {
      log::printf("closed idle session {}; its peer {} stays for another session", id, key);
    } else {
      // A failed removal ends the pass, but the entry is already marked ended.
      if (auto st = wireguard::Manager{}.RemovePeer(boundedCall(ctx), books.iface, key); !st) return fail(st.error());
      if (books.stats) metrics::add(&books.stats->peersRemoved);
      // Removed from the caller's table so the rest of the pass does not see it.
      peers.erase(key);
      log::printf("closed idle session {} and removed its peer {}", id, key);
    }
    // The session is forgotten only after the close was accepted and the peer was dealt with.
    accounting::drop(ledger, id);
    if (auto st = file.save(); !st) return fail(st.error());
  }
  return {};
}

}  // namespace vorl::tunnel
