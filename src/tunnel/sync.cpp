// The sync pass: peers of closed sessions are billed for the last time and
// removed, those of allocated sessions installed and activated, those of
// active sessions that went missing set again, and idle ones closed. The
// removals come first, so that an address just handed on is free in the
// same pass.

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include <fmt/core.h>

#include "common/clock.h"
#include "common/log.h"
#include "tunnel/books.h"
#include "tunnel/sessions.h"

namespace vorl::tunnel {

using accounting::Counters;
using accounting::LedgerFile;
using protocol::Session;

namespace {

constexpr const char* kNoAllocatedSessions = "No allocated sessions to sync.";
// Closed sessions are read again from this long before where the last pass
// left them: a row committed late carries an earlier stamp than rows read before it.
constexpr std::int64_t kClosedMarginSeconds = 60;

std::string peerLine(const Session& s) {
  return fmt::format("peer {} allowed-ips {}", s.clientWireGuardPublicKey, s.clientAddress);
}

// What one pass works on. A dry run reads the ledger into the scratch one;
// without a ledger (no interface or receipt directory, or a dry run that
// could not read it) an empty scratch ledger stands in.
class SyncRun {
 public:
  SyncRun(const Context& ctx, const PassBooks& pass, const SyncOptions& opt)
      : ctx_(ctx), pass_(pass), books_(pass.books), opt_(opt) {}

  Status run();

 private:
  accounting::Ledger& ledger() { return file_ ? file_->ledger() : scratch_; }
  Status save() {
    if (!file_ || opt_.dryRun) return {};
    if (auto st = file_->save(); !st) return fail(st.error());
    return {};
  }
  void submitPending() {
    if (!opt_.dryRun) submitPendingOrLog(ctx_, pass_);
  }
  Status setPeer(const Session& s) {
    if (auto st = wg_.SetPeer(boundedCall(ctx_), books_.iface, s.clientWireGuardPublicKey, s.clientAddress); !st) {
      return fail(st.error());
    }
    if (books_.stats) metrics::add(&books_.stats->peersInstalled);
    return {};
  }

  Status openLedger();
  Status readPeers(bool anyOpen);
  Status dumpPeers();  // the interface's peers into peers_
  // Closed sessions lose their peers; `held`: keys of open sessions.
  Status endAndRemove(const ChangedSessions& closed, const std::set<std::string>& held);
  // The address rules of the installs: the relay's own hosts, the addresses
  // of the ledger's installed open sessions, and the peers closed sessions left.
  // `openKeys`: the keys of the sessions in `lists`.
  void noteHolders(const std::vector<const std::vector<Session>*>& lists, const std::set<std::string>& openKeys);
  void hold(const Session& s) { rules_.held[s.clientAddress] = {s.clientWireGuardPublicKey, s.id}; }
  bool mayInstall(const Session& s) { return installable(s, rules_, peers_, opt_.dryRun ? opt_.report : Report{}); }
  Status installAllocated(const std::vector<Session>& allocated);
  // Closed sessions are billed for the last time; gives the peers to remove
  // (key, session id): those the node installed that no open session holds.
  std::vector<std::pair<std::string, std::string>> endClosed(const std::vector<Session>& closed,
                                                             const std::set<std::string>& held);
  // A closed session the ledger lost track of whose peer is still here
  // (the ledger was lost while it was open) is taken in again, so that it
  // ends with a final receipt of what the control plane does not hold yet.
  void adoptLostClosed(const std::vector<Session>& closed, const std::set<std::string>& held);
  Status removePeers(const std::vector<std::pair<std::string, std::string>>& removals);
  Status restoreActive(const std::vector<Session>& active);

  const Context& ctx_;
  const PassBooks& pass_;
  const Books& books_;
  const SyncOptions& opt_;
  std::optional<LedgerFile> file_;
  accounting::Ledger scratch_;
  bool booked_ = false;  // the ledger is the interface's: from file_, or read for a dry run
  PeerTable peers_;
  bool peersRead_ = false;
  AddressRules rules_;
  wireguard::Manager wg_;
};

Status SyncRun::openLedger() {
  if (books_.iface.empty() || books_.receiptDir.empty()) return {};
  auto path = accounting::ledgerPath(books_.receiptDir, books_.iface);
  if (!path) return fail(path.error());
  if (opt_.dryRun) {
    // A look only: no lock taken, nothing made on disk.
    if (auto read = accounting::readLedger(*path)) {
      scratch_ = std::move(*read);
      booked_ = true;
    }
    return {};
  }
  auto opened = openPassLedger(ctx_, books_, *path);
  if (!opened) return fail(opened.error());
  file_.emplace(std::move(*opened));
  booked_ = true;
  return adoptOldReceipts(*file_, books_);
}

Status SyncRun::readPeers(bool anyOpen) {
  if (books_.iface.empty() || !(anyOpen || accounting::anyNotClosed(ledger()))) return {};
  if (auto st = dumpPeers(); !st && !opt_.dryRun) return fail(st.error());
  return {};
}

Status SyncRun::dumpPeers() {
  auto dumped = wg_.DumpPeers(boundedCall(ctx_), books_.iface);
  if (!dumped) return fail(dumped.error());
  peers_ = std::move(*dumped);
  peersRead_ = true;
  return {};
}

Status SyncRun::installAllocated(const std::vector<Session>& allocated) {
  for (const Session& s : allocated) {
    if (!mayInstall(s)) continue;
    hold(s);
    say(opt_.report, peerLine(s));
    if (opt_.dryRun) continue;
    Counters now = countersOf(peers_, s.clientWireGuardPublicKey);
    // Booked before the peer is set: a pass cut short in between leaves an
    // entry the next pass completes, never a peer whose traffic goes unbilled.
    if (file_) {
      if (auto final = accounting::admit(ledger(), ledgerEntry(s, true), now, now)) record(*file_, books_, *final);
      if (auto st = save(); !st) return fail(st.error());
    }
    if (auto st = setPeer(s); !st) return fail(st.error());
    auto [peer, added] = peers_.try_emplace(s.clientWireGuardPublicKey,
                                            wireguard::PeerRow{{s.clientWireGuardPublicKey, now.in, now.out}, ""});
    peer->second.allowedIPs = s.clientAddress;  // what `wg set` just made them
    // Idle time counts from the install that worked, not from an earlier try.
    if (auto* entry = accounting::findSession(ledger(), s.id)) accounting::noteInstalled(*entry, unixNow());
    auto activate = [&] {
      return activateSession(ctx_, books_.controlURL, s.id, books_.relayId, books_.keys.privateKey);
    };
    if (auto st = whileRegistered(books_.reRegister, activate); !st) {
      return fail(st.error());
    }
    if (books_.stats) metrics::add(&books_.stats->sessionsActivated);
  }
  return {};
}

std::vector<std::pair<std::string, std::string>> SyncRun::endClosed(const std::vector<Session>& closed,
                                                                    const std::set<std::string>& held) {
  std::set<std::string> closedIds;
  for (const Session& s : closed) closedIds.insert(s.id);
  adoptLostClosed(closed, held);
  std::vector<std::pair<std::string, std::string>> removals;
  for (auto& entry : ledger().sessions) {
    if (entry.closed || !closedIds.count(entry.sessionId)) continue;
    bool present = peers_.count(entry.wireGuardKey) > 0;
    // The final receipt comes before the peer goes.
    auto final = accounting::endSession(entry, countersOf(peers_, entry.wireGuardKey));
    if (final && !opt_.dryRun) record(*file_, books_, *final);
    // Marked closed only once its peer is gone, so that a removal that
    // fails or is cut short is tried again by the next pass.
    if (entry.installed && present && !held.count(entry.wireGuardKey)) {
      removals.emplace_back(entry.wireGuardKey, entry.sessionId);
    } else {
      accounting::markClosed(entry);
    }
  }
  return removals;
}

void SyncRun::adoptLostClosed(const std::vector<Session>& closed, const std::set<std::string>& held) {
  std::vector<const Session*> unknown;
  for (const Session& s : closed) {
    if (s.relayId != books_.relayId || held.count(s.clientWireGuardPublicKey) ||
        accounting::findSession(ledger(), s.id) != nullptr ||
        accounting::openSessionWithKey(ledger(), s.clientWireGuardPublicKey) != nullptr) {
      continue;
    }
    unknown.push_back(&s);
  }
  if (unknown.empty() || books_.iface.empty()) return;
  if (!peersRead_) {
    if (auto st = dumpPeers(); !st) {
      log::printf("peers of closed sessions not read: {}", st.error().message());
      return;
    }
  }
  for (const Session* session : unknown) {
    const Session& s = *session;
    const auto peer = peers_.find(s.clientWireGuardPublicKey);
    if (peer == peers_.end()) continue;
    auto got = heldReceipts(ctx_, books_, s.id);
    if (!got) {
      log::printf("session {} not billed: {}", s.id, got.error().message());
      continue;
    }
    const Counters now{peer->second.rxBytes, peer->second.txBytes};
    accounting::admit(ledger(), ledgerEntry(s, true), now, {});
    if (auto* added = accounting::findSession(ledger(), s.id)) takeUp(*added, *got, now, true);
  }
}

Status SyncRun::removePeers(const std::vector<std::pair<std::string, std::string>>& removals) {
  for (const auto& [key, id] : removals) {
    say(opt_.report, fmt::format("remove peer {} session={}", key, id));
    if (opt_.dryRun) continue;
    if (peers_.count(key)) {  // another closed session of the same key may have removed it
      if (auto st = wg_.RemovePeer(boundedCall(ctx_), books_.iface, key); !st) return fail(st.error());
      if (books_.stats) metrics::add(&books_.stats->peersRemoved);
      peers_.erase(key);
    }
    if (auto* entry = accounting::findSession(ledger(), id)) accounting::markClosed(*entry);
    if (auto st = save(); !st) return fail(st.error());
  }
  return {};
}

Status SyncRun::restoreActive(const std::vector<Session>& active) {
  for (const Session& s : active) {
    if (s.relayId != books_.relayId || peers_.count(s.clientWireGuardPublicKey) || s.clientAddress.empty()) continue;
    auto* entry = accounting::findSession(ledger(), s.id);
    if (entry != nullptr && !accounting::isOpen(*entry)) continue;
    if (!mayInstall(s)) continue;
    hold(s);
    say(opt_.report, peerLine(s));
    if (opt_.dryRun) continue;
    // Booked before the peer is set, as above.
    if (entry == nullptr) {
      accounting::admit(ledger(), ledgerEntry(s, true), {}, {});
      // The new peer counts from zero, but the session's receipts go on.
      auto* added = accounting::findSession(ledger(), s.id);
      if (auto st = takeUp(ctx_, books_, *added, {}, false); !st) return fail(st.error());
    } else {
      accounting::reinstall(*entry, unixNow());
    }
    if (auto st = save(); !st) return fail(st.error());
    if (auto st = setPeer(s); !st) return fail(st.error());
    peers_[s.clientWireGuardPublicKey] = wireguard::PeerRow{{s.clientWireGuardPublicKey, 0, 0}, s.clientAddress};
  }
  return {};
}

void SyncRun::noteHolders(const std::vector<const std::vector<Session>*>& lists,
                          const std::set<std::string>& openKeys) {
  rules_.ownHosts = ownPoolHosts(books_.tunnelAddress);
  std::map<std::string, const Session*> byId;
  for (const auto* list : lists) {
    for (const Session& s : *list) byId.emplace(s.id, &s);
  }
  std::set<std::string> notClosed;
  for (const auto& entry : ledger().sessions) {
    if (entry.closed) {
      if (peers_.count(entry.wireGuardKey) && !openKeys.count(entry.wireGuardKey)) {
        rules_.leftovers.insert(entry.wireGuardKey);
      }
      continue;
    }
    notClosed.insert(entry.wireGuardKey);
    if (!entry.installed) continue;
    auto s = byId.find(entry.sessionId);
    if (s != byId.end() && s->second->clientWireGuardPublicKey == entry.wireGuardKey) hold(*s->second);
  }
  for (const auto& key : notClosed) rules_.leftovers.erase(key);
}

Status SyncRun::endAndRemove(const ChangedSessions& closed, const std::set<std::string>& held) {
  const ChangeCursor cursor{ledger().closedSince, ledger().closedAfterId};
  const auto removals = endClosed(closed.sessions, held);
  if (auto st = save(); !st) return fail(st.error());
  submitPending();
  if (auto st = removePeers(removals); !st) return fail(st.error());
  // Every closed session read is dealt with: the next pass goes on from the furthest.
  if (closed.last > cursor) {
    ledger().closedSince = closed.last.updatedSince;
    ledger().closedAfterId = closed.last.afterId;
    if (auto st = save(); !st) return fail(st.error());
  }
  return {};
}

Status SyncRun::run() {
  auto allocated = fetchSessions(ctx_, books_.controlURL, books_.relayId, "allocated");
  if (!allocated) return fail(allocated.error());
  if (allocated->empty() && opt_.reportEmpty) say(opt_.report, kNoAllocatedSessions);
  if (auto st = openLedger(); !st) return fail(st.error());
  // Without a relay id the lists would hold other relays' sessions.
  const bool lists = booked_ && !books_.relayId.empty();

  // Closed sessions lose their peers, and active ones get theirs back. Both
  // need complete answers: a failed query changes nothing, and the allocated
  // sessions are still installed. Of the closed ones only those changed since
  // the last pass are read.
  Result<ChangedSessions> closed = ChangedSessions{};
  Result<std::vector<Session>> active = std::vector<Session>{};
  if (lists) {
    const ChangeCursor from{std::max<std::int64_t>(0, ledger().closedSince - kClosedMarginSeconds), ""};
    closed = fetchChangedSessions(ctx_, books_.controlURL, books_.relayId, "closed", from);
    if (closed) active = fetchSessions(ctx_, books_.controlURL, books_.relayId, "active");
  }
  const bool listed = closed && active;
  if (auto st = readPeers(!allocated->empty() || (listed && !active->empty())); !st) return fail(st.error());
  std::vector<const std::vector<Session>*> open{&*allocated};
  if (listed) open.push_back(&*active);
  std::set<std::string> held;  // keys of open sessions
  for (const auto* list : open) {
    for (const Session& s : *list) held.insert(s.clientWireGuardPublicKey);
  }
  if (listed) {
    if (auto st = endAndRemove(*closed, held); !st) return fail(st.error());
  }
  noteHolders(open, held);
  if (auto st = installAllocated(*allocated); !st) return fail(st.error());
  if (!lists) return {};
  if (!closed) return fail(closed.error());
  if (!active) return fail(active.error());
  submitPending();
  if (auto st = restoreActive(*active); !st) return fail(st.error());
  if (opt_.peerIdleSeconds > 0 && !opt_.dryRun) {
    if (auto st = closeIdlePeers(ctx_, *file_, pass_, opt_.peerIdleSeconds, *allocated, *active, peers_); !st) {
      return fail(st.error());
    }
  }
  if (auto st = save(); !st) return fail(st.error());
  return {};
}

}  // namespace

Status syncPass(const Context& ctx, const Books& books, const SyncOptions& opt) {
  auto pass = withOutbox(books, opt.dryRun);
  if (!pass) return fail(pass.error());
  return SyncRun(ctx, *pass, opt).run();
}

}  // namespace vorl::tunnel
