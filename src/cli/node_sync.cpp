// `node sync-peers`, `node submit-accounting` and the peer-sync task of
// `node run`: the relay installs the peers of the sessions allocated to it,
// removes those of closed sessions, and bills their traffic through the
// accounting ledger so that every byte is paid once.

#include <cstdio>
#include <ctime>
#include <map>
#include <set>
#include <thread>

#include <fmt/core.h>

#include "accounting/ledger.h"
#include "accounting/receipt.h"
#include "cli/command.h"
#include "cli/jsonhttp.h"
#include "cli/node_sync.h"
#include "common/clock.h"
#include "common/http.h"
#include "common/log.h"
#include "common/text.h"
#include "config/config.h"
#include "protocol/messages.h"
#include "wireguard/config.h"
#include "wireguard/manager.h"

namespace vorl::cli {

using accounting::Counters;
using accounting::LedgerFile;
using accounting::SessionReceipt;
using protocol::Session;
using PeerTable = std::map<std::string, wireguard::PeerStats>;

namespace {

std::string queryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Session ids name receipt files: only plain names are taken from the control plane.
bool plainId(std::string_view id) {
  if (id.empty() || id.size() > 128 || id[0] == '.') return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) {
      return false;
    }
  }
  return true;
}

Counters countersOf(const PeerTable& peers, const std::string& key) {
  auto it = peers.find(key);
  if (it == peers.end()) return {};
  return {it->second.rxBytes, it->second.txBytes};
}

// Clients pick their own WireGuard keys; one that `wg` cannot take would
// stop the pass at that session, and every later session with it.
bool installable(const Session& s) {
  if (wireguard::validKey(s.clientWireGuardPublicKey)) return true;
  log::printf("session {} skipped: client WireGuard key {} is not a WireGuard key", s.id,
              text::quote(s.clientWireGuardPublicKey));
  return false;
}

accounting::LedgerSession ledgerEntry(const Session& s, bool installed) {
  accounting::LedgerSession e;
  e.sessionId = s.id;
  e.relayId = s.relayId;
  e.clientPubKey = s.clientPublicKey;
  e.wireGuardKey = s.clientWireGuardPublicKey;
  e.installed = installed;
  if (installed) e.installedAt = unixNow();
  return e;
}

// Where one pass of the node keeps its books, and who signs.
struct NodeBooks {
  std::string controlURL;
  std::string relayId;
  std::string iface;
  std::string receiptDir;
  std::string publicKey;  // identity key text
  identity::KeyPair keys;
  metrics::PeerSyncStats* stats = nullptr;  // counted into when set
};

SessionReceipt signReceipt(const NodeBooks& books, const accounting::Bill& bill) {
  std::int64_t started = unixNow();
  auto r = accounting::NewSessionReceipt(bill.receiptId, bill.relayId, bill.clientPubKey, "wireguard", started,
                                         bill.bytesIn, bill.bytesOut, books.publicKey);
  return accounting::Sign(books.keys.privateKey, r);
}

// Signs the bill and records it before anything is posted: pending in the
// ledger (saved by the caller) and written as a receipt file.
SessionReceipt record(LedgerFile& file, const NodeBooks& books, const accounting::Bill& bill) {
  SessionReceipt r = signReceipt(books, bill);
  file.ledger().pending.push_back(r);
  if (auto s = accounting::WriteReceiptFile(books.receiptDir, r); !s) {
    log::printf("receipt write failed: {}", s.error().message());
  }
  return r;
}

// Posts the pending receipts, oldest first. Accepted ones leave the list; a
// refused one (4xx) is logged and set aside; a transport failure or 5xx stops
// here and keeps the rest, unchanged, for the next run.
Status postPending(const Context& ctx, LedgerFile& file, const std::string& controlURL, metrics::PeerSyncStats* stats) {
  auto& ledger = file.ledger();
  const std::string url = cli::controlURL(controlURL, "/api/accounting/receipts");
  Status result;
  size_t done = 0;
  for (; done < ledger.pending.size(); ++done) {
    const SessionReceipt& r = ledger.pending[done];
    auto posted = postJSON(boundedCall(ctx), url, r);
    if (posted) {
      if (stats) metrics::add(&stats->tunnelBytesBilled, r.bytesIn + r.bytesOut);
      continue;
    }
    int status = http::statusOf(posted.error());
    if (status >= 400 && status <= 499) {
      log::printf("receipt {} refused: {}", r.sessionId, posted.error().message());
      ledger.refused.push_back({r.sessionId, posted.error().message()});
      continue;
    }
    result = fail(posted.error());
    break;
  }
  if (done > 0) {
    ledger.pending.erase(ledger.pending.begin(), ledger.pending.begin() + static_cast<std::ptrdiff_t>(done));
    if (auto s = file.save(); !s && result) result = s;
  }
  return result;
}

struct Printer {
  bool toStdout = false;
  void operator()(const std::string& line) const {
    if (!toStdout) return;
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
};

struct SyncOptions {
  bool dryRun = false;
  Printer print;
  bool reportEmpty = false;          // "No allocated sessions to sync."
  std::int64_t peerIdleSeconds = 0;  // 0: peers are never closed for idling
};

// Active sessions whose peer has been idle for the timeout end from this
// side: a final receipt, a relay-signed close, and only once the control
// plane accepted the close does the peer go and the ledger forget the session.
Status closeIdlePeers(const Context& ctx, LedgerFile& file, const NodeBooks& books, const SyncOptions& opt,
                      const std::vector<Session>& allocated, const std::vector<Session>& active, PeerTable& peers) {
  auto& ledger = file.ledger();
  const std::int64_t now = unixNow();
  // WireGuard key -> open sessions holding it; a session activated in this
  // pass is on both lists.
  std::map<std::string, std::set<std::string>> holders;
  std::set<std::string> activeIds;
  for (const auto* list : {&allocated, &active}) {
    for (const Session& s : *list) holders[s.clientWireGuardPublicKey].insert(s.id);
  }
  for (const Session& s : active) {
    if (s.relayId == books.relayId) activeIds.insert(s.id);
  }
  std::vector<std::string> idle;
  for (auto& entry : ledger.sessions) {
    if (entry.ended || entry.closed || !entry.installed || !activeIds.count(entry.sessionId)) continue;
    auto peer = peers.find(entry.wireGuardKey);
    if (peer == peers.end()) continue;
    if (accounting::idleFor(entry, {peer->second.rxBytes, peer->second.txBytes}, peer->second.latestHandshake, now,
                            opt.peerIdleSeconds)) {
      idle.push_back(entry.sessionId);
    }
  }
  if (auto st = file.save(); !st) return st;
  for (const std::string& id : idle) {
    auto* entry = accounting::findSession(ledger, id);
    if (entry == nullptr) continue;
    if (auto final = accounting::billIncrease(*entry, countersOf(peers, entry->wireGuardKey))) {
      record(file, books, *final);
    }
    if (auto st = file.save(); !st) return st;
    if (auto st = postPending(ctx, file, books.controlURL, books.stats); !st) {
      log::printf("receipt submit failed: {}", st.error().message());
    }
    if (auto st = closeSessionAsRelay(ctx, books.controlURL, id, books.keys.privateKey); !st) {
      log::printf("idle session {} not closed: {}", id, st.error().message());
      continue;
    }
    const std::string key = entry->wireGuardKey;
    bool shared = holders[key].size() > 1;
    // Billed to the end: should the removal fail, the next pass's sweep of
    // closed sessions removes the peer without billing it again.
    entry->ended = true;
    if (auto st = file.save(); !st) return st;
    if (shared) {
      log::printf("closed idle session {}; its peer {} stays for another session", id, key);
    } else {
      if (auto st = wireguard::Manager{}.RemovePeer(boundedCall(ctx), books.iface, key); !st) return st;
      if (books.stats) metrics::add(&books.stats->peersRemoved);
      peers.erase(key);
      log::printf("closed idle session {} and removed its peer {}", id, key);
    }
    std::erase_if(ledger.sessions, [&](const accounting::LedgerSession& e) { return e.sessionId == id; });
    if (auto st = file.save(); !st) return st;
  }
  return {};
}

// One sync pass. With `books.iface` empty the ledger is not used and the first
// SetPeer refuses the pass.
Status syncPass(const Context& ctx, const NodeBooks& books, const SyncOptions& opt) {
  wireguard::Manager wg;
  auto allocated = fetchSessions(ctx, books.controlURL, books.relayId, "allocated");
  if (!allocated) return fail(allocated.error());
  if (allocated->empty() && opt.reportEmpty) opt.print("No allocated sessions to sync.");

  std::optional<LedgerFile> file;
  accounting::Ledger scratch;  // stands in for the ledger where there is none
  if (!books.iface.empty() && !books.receiptDir.empty()) {
    auto path = accounting::ledgerPath(books.receiptDir, books.iface);
    if (!path) return fail(path.error());
    auto opened = LedgerFile::open(ctx, *path);
    if (!opened) {
      if (!opt.dryRun) return fail(opened.error());
    } else {
      file.emplace(std::move(*opened));
    }
  }
  accounting::Ledger& ledger = file ? file->ledger() : scratch;
  auto save = [&]() -> Status { return file && !opt.dryRun ? file->save() : Status{}; };

  bool anyOpen = false;
  for (const auto& s : ledger.sessions) anyOpen = anyOpen || !s.closed;
  PeerTable peers;
  if (!books.iface.empty() && (!allocated->empty() || anyOpen)) {
    auto dumped = wg.DumpPeerStats(boundedCall(ctx), books.iface);
    if (dumped) {
      peers = std::move(*dumped);
    } else if (!opt.dryRun) {
      return fail(dumped.error());
    }
  }

  for (const Session& s : *allocated) {
    if (!installable(s)) continue;
    opt.print(fmt::format("peer {} allowed-ips {}", s.clientWireGuardPublicKey, s.clientAddress));
    if (opt.dryRun) continue;
    Counters now = countersOf(peers, s.clientWireGuardPublicKey);
    // Booked before the peer is set: a pass cut short in between leaves an
    // entry the next pass completes, never a peer whose traffic goes unbilled.
    if (file) {
      if (auto final = accounting::admit(ledger, ledgerEntry(s, true), now, now)) record(*file, books, *final);
      if (auto st = save(); !st) return fail(st.error());
    }
    if (auto st = wg.SetPeer(boundedCall(ctx), books.iface, s.clientWireGuardPublicKey, s.clientAddress); !st) {
      return st;
    }
    if (books.stats) metrics::add(&books.stats->peersInstalled);
    peers.try_emplace(s.clientWireGuardPublicKey, wireguard::PeerStats{s.clientWireGuardPublicKey, now.in, now.out});
    // Idle time counts from the install that worked, not from an earlier try.
    if (auto* entry = accounting::findSession(ledger, s.id)) entry->installedAt = unixNow();
    if (auto st = activateSession(ctx, books.controlURL, s.id, books.relayId, books.keys.privateKey); !st)
      return fail(st.error());
    if (books.stats) metrics::add(&books.stats->sessionsActivated);
  }
  // Without a relay id the lists would hold other relays' sessions.
  if (!file || books.relayId.empty()) return {};
  if (!opt.dryRun && !ledger.pending.empty()) {
    if (auto st = postPending(ctx, *file, books.controlURL, books.stats); !st)
      log::printf("receipt submit failed: {}", st.error().message());
  }

  // Closed sessions lose their peers, and active ones get theirs back. Both
  // need complete answers: a failed query changes nothing.
  auto closed = fetchSessions(ctx, books.controlURL, books.relayId, "closed");
  if (!closed) return fail(closed.error());
  auto active = fetchSessions(ctx, books.controlURL, books.relayId, "active");
  if (!active) return fail(active.error());
  std::set<std::string> holders;
  for (const auto* list : {&*allocated, &*active}) {
    for (const Session& s : *list) holders.insert(s.clientWireGuardPublicKey);
  }
  std::set<std::string> closedIds;
  for (const Session& s : *closed) closedIds.insert(s.id);

  std::vector<std::pair<std::string, std::string>> removals;  // key, session id
  for (auto& entry : ledger.sessions) {
    if (entry.closed || !closedIds.count(entry.sessionId)) continue;
    bool present = peers.count(entry.wireGuardKey) > 0;
    if (!entry.ended) {
      // The final receipt comes before the peer goes.
      auto final = accounting::billIncrease(entry, countersOf(peers, entry.wireGuardKey));
      entry.ended = true;
      if (final && !opt.dryRun) record(*file, books, *final);
    }
    // Marked closed only once its peer is gone, so that a removal that
    // fails or is cut short is tried again by the next pass.
    if (entry.installed && present && !holders.count(entry.wireGuardKey)) {
      removals.emplace_back(entry.wireGuardKey, entry.sessionId);
    } else {
      entry.closed = true;
    }
  }
  if (auto st = save(); !st) return fail(st.error());
  if (!opt.dryRun && !ledger.pending.empty()) {
    if (auto st = postPending(ctx, *file, books.controlURL, books.stats); !st)
      log::printf("receipt submit failed: {}", st.error().message());
  }
  for (const auto& [key, id] : removals) {
    opt.print(fmt::format("remove peer {} session={}", key, id));
    if (opt.dryRun) continue;
    if (peers.count(key)) {  // another closed session of the same key may have removed it
      if (auto st = wg.RemovePeer(boundedCall(ctx), books.iface, key); !st) return fail(st.error());
      if (books.stats) metrics::add(&books.stats->peersRemoved);
      peers.erase(key);
    }
    if (auto* entry = accounting::findSession(ledger, id)) entry->closed = true;
    if (auto st = save(); !st) return fail(st.error());
  }

  for (const Session& s : *active) {
    if (s.relayId != books.relayId || peers.count(s.clientWireGuardPublicKey) || s.clientAddress.empty()) continue;
    auto* entry = accounting::findSession(ledger, s.id);
    if (entry != nullptr && (entry->ended || entry->closed)) continue;
    if (!installable(s)) continue;
    opt.print(fmt::format("peer {} allowed-ips {}", s.clientWireGuardPublicKey, s.clientAddress));
    if (opt.dryRun) continue;
    // Booked before the peer is set, as above.
    if (entry == nullptr) {
      accounting::admit(ledger, ledgerEntry(s, true), {}, {});
    } else {
      // A new peer counts from zero.
      entry->installed = true;
      entry->installedAt = unixNow();
      entry->billedIn = 0;
      entry->billedOut = 0;
    }
    if (auto st = save(); !st) return fail(st.error());
    if (auto st = wg.SetPeer(boundedCall(ctx), books.iface, s.clientWireGuardPublicKey, s.clientAddress); !st) {
      return st;
    }
    if (books.stats) metrics::add(&books.stats->peersInstalled);
    peers[s.clientWireGuardPublicKey] = {s.clientWireGuardPublicKey, 0, 0};
  }
  if (opt.peerIdleSeconds > 0 && !opt.dryRun) {
    if (auto st = closeIdlePeers(ctx, *file, books, opt, *allocated, *active, peers); !st) return st;
  }
  return save();
}

struct AccountingOptions {
  std::string status = "active";
  bool dryRun = false;
  Printer print;
};

// One accounting pass: post what is pending, then bill every session of the
// given status whose client is a peer, record the receipts, post them. When
// the control plane cannot be asked, the open sessions this node installed
// are billed all the same, so the receipts carry the time the traffic flowed;
// they wait in the ledger until it is back.
Status accountingPass(const Context& ctx, const NodeBooks& books, const AccountingOptions& opt) {
  auto path = accounting::ledgerPath(books.receiptDir, books.iface);
  if (!path) return fail(path.error());
  auto file = LedgerFile::open(ctx, *path);
  if (!file) return fail(file.error());
  auto& ledger = file->ledger();
  Status deferred;
  bool postingBlocked = false;
  if (!opt.dryRun && !ledger.pending.empty()) {
    deferred = postPending(ctx, *file, books.controlURL, books.stats);
    postingBlocked = !deferred;
  }
  auto sessions = fetchSessions(ctx, books.controlURL, books.relayId, opt.status);
  if (!sessions) {
    if (opt.status != "active" || http::statusOf(sessions.error()) != 0) return fail(sessions.error());
    if (deferred) deferred = fail(sessions.error());
    sessions = std::vector<Session>{};
    for (const auto& entry : ledger.sessions) {
      if (entry.ended || entry.closed || !entry.installed) continue;
      Session s;
      s.id = entry.sessionId;
      s.relayId = entry.relayId;
      s.clientPublicKey = entry.clientPubKey;
      s.clientWireGuardPublicKey = entry.wireGuardKey;
      sessions->push_back(std::move(s));
    }
  }
  auto peers = wireguard::Manager{}.DumpPeerStats(boundedCall(ctx), books.iface);
  if (!peers) return fail(peers.error());

  std::vector<SessionReceipt> made;
  auto take = [&](const accounting::Bill& bill) {
    if (opt.dryRun) {
      made.push_back(signReceipt(books, bill));
    } else {
      made.push_back(record(*file, books, bill));
    }
  };
  for (const Session& s : *sessions) {
    auto peer = peers->find(s.clientWireGuardPublicKey);
    if (peer == peers->end()) continue;
    Counters now{peer->second.rxBytes, peer->second.txBytes};
    // A session the node never saw is billed from zero, as its first receipt always was.
    if (auto final = accounting::admit(ledger, ledgerEntry(s, false), now, {})) take(*final);
    auto* known = accounting::findSession(ledger, s.id);
    if (known == nullptr || known->ended || known->closed) continue;
    if (auto bill = accounting::billIncrease(*known, now)) take(*bill);
  }
  for (const auto& r : made)
    opt.print(fmt::format("receipt session={} rx={} tx={}", r.sessionId, r.bytesIn, r.bytesOut));
  if (opt.dryRun) return {};
  if (auto st = file->save(); !st) return fail(st.error());
  if (!postingBlocked && !ledger.pending.empty()) {
    if (auto st = postPending(ctx, *file, books.controlURL, books.stats); !st) return fail(st.error());
  }
  return deferred;
}

// The books for a pass: keys and receipt directory from the file, read afresh.
Result<NodeBooks> openBooks(const std::string& configPath, std::string controlURL, std::string relayId,
                            std::string iface) {
  auto cfg = config::LoadNode(configPath);
  if (!cfg) return fail(cfg.error());
  auto keys = loadRelayKeysFromNodeConfig(configPath);
  if (!keys) return fail(keys.error());
  NodeBooks b;
  b.controlURL = std::move(controlURL);
  b.relayId = std::move(relayId);
  b.iface = std::move(iface);
  b.receiptDir = cfg->receiptDir;
  b.publicKey = std::move(keys->first);
  b.keys = keys->second;
  return b;
}

}  // namespace

Context boundedCall(const Context& ctx) { return Context::withTimeout(ctx, kNodeCallTimeLimit); }

Result<std::pair<std::string, identity::KeyPair>> loadRelayKeysFromNodeConfig(const std::string& configPath) {
  auto cfg = config::LoadNode(configPath);
  if (!cfg) return fail(cfg.error());
  if (cfg->identityPath.empty()) return fail("identity path is required");
  auto keys = identity::LoadOrCreate(cfg->identityPath);
  if (!keys) return fail(keys.error());
  return std::make_pair(identity::PublicKeyString(keys->publicKey), *keys);
}

Result<std::vector<Session>> fetchSessions(const Context& ctx, const std::string& controlURL,
                                           const std::string& relayId, const std::string& status) {
  http::Request req;
  req.url =
      cli::controlURL(controlURL, "/api/sessions?relayId=" + queryEscape(relayId) + "&status=" + queryEscape(status));
  http::Options opts;
  opts.maxBody = 64u << 20;
  auto resp = http::send(boundedCall(ctx), req, opts);
  if (!resp) return fail(resp.error());
  if (resp->status < 200 || resp->status > 299) {
    return fail(Error(fmt::format("control plane returned {}", resp->statusLine),
                      std::error_code(resp->status, http::statusCategory())));
  }
  if (resp->truncated) return fail("control plane answer too large");
  std::vector<Session> sessions;
  if (auto s = protocol::decode(resp->body, sessions, protocol::Trailing::Ignore); !s) return fail(s.error());
  for (const auto& s : sessions) {
    if (!plainId(s.id))
      return fail(fmt::format("control plane returned a session id that is not plain: {}", text::quote(s.id)));
  }
  return sessions;
}

Status activateSession(const Context& ctx, const std::string& controlURL, const std::string& sessionId,
                       const std::string& relayId, const identity::PrivateKey& key) {
  protocol::ActivateSessionRequest req;
  req.sessionId = sessionId;
  req.relayId = relayId;
  req.timestamp = unixNow();
  req.signature = identity::Sign(key, protocol::ActivateSessionMessage(req));
  Session answer;
  return postJSON(boundedCall(ctx), cli::controlURL(controlURL, "/api/sessions/activate"), req, answer);
}

Status closeSessionAsRelay(const Context& ctx, const std::string& controlURL, const std::string& sessionId,
                           const identity::PrivateKey& key) {
  protocol::CloseSessionRequest req;
  req.sessionId = sessionId;
  req.timestamp = unixNow();
  req.signature = identity::Sign(key, protocol::CloseSessionMessage(req));
  Session answer;
  return postJSON(boundedCall(ctx), cli::controlURL(controlURL, "/api/sessions/close"), req, answer);
}

Status syncAllocatedPeers(const Context& ctx, const std::string& configPath, const std::string& controlURL,
                          const std::string& relayId, const std::string& iface, std::chrono::seconds peerIdleTimeout,
                          metrics::PeerSyncStats* stats) {
  auto books = openBooks(configPath, firstNonEmpty(controlURL, kDefaultControlURL), relayId,
                         iface.empty() ? kDefaultRelayInterface : iface);
  if (!books) return fail(books.error());
  books->stats = stats;
  SyncOptions opt;
  opt.peerIdleSeconds = peerIdleTimeout.count();
  return syncPass(ctx, *books, opt);
}

void syncPeerLoop(const Context& ctx, const PeerSyncTask& task) {
  using Clock = std::chrono::steady_clock;
  auto interval = task.interval > std::chrono::nanoseconds::zero() ? task.interval : std::chrono::seconds(10);
  bool accounting = task.accountInterval > std::chrono::nanoseconds::zero();
  auto nextSync = Clock::now() + interval;
  auto nextAccount = accounting ? Clock::now() + task.accountInterval : Clock::time_point::max();
  while (!ctx.done()) {
    auto due = std::min(nextSync, nextAccount);
    if (Clock::now() < due) {
      std::this_thread::sleep_for(std::min<Clock::duration>(due - Clock::now(), std::chrono::milliseconds(200)));
      continue;
    }
    if (Clock::now() >= nextSync) {
      if (auto s =
              syncAllocatedPeers(ctx, task.configPath, task.controlURL, task.relayId, task.iface,
                                 std::chrono::duration_cast<std::chrono::seconds>(task.peerIdleTimeout), task.stats);
          !s) {
        log::printf("peer sync failed: {}", s.error().message());
      }
      // Ticks missed during a long pass are not queued.
      nextSync = std::max(nextSync + interval, Clock::now());
    }
    if (accounting && Clock::now() >= nextAccount) {
      auto books = openBooks(task.configPath, firstNonEmpty(task.controlURL, kDefaultControlURL), task.relayId,
                             task.iface.empty() ? kDefaultRelayInterface : task.iface);
      if (books) books->stats = task.stats;
      Status s = books ? accountingPass(ctx, *books, AccountingOptions{}) : Status(fail(books.error()));
      if (!s) log::printf("accounting failed: {}", s.error().message());
      nextAccount = std::max(nextAccount + task.accountInterval, Clock::now());
    }
  }
}

int syncNodePeers(const Context& ctx, Args args) {
  FlagSet flags("node sync-peers");
  std::string& configPath = flags.string("config", config::DefaultNodeConfigPath(), "node config path");
  std::string& control = flags.string("control", "", "control plane URL");
  std::string& relayId = flags.string("relay-id", "", "relay id");
  std::string& iface = flags.string("interface", kDefaultRelayInterface, "WireGuard relay interface");
  bool& dryRun = flags.boolean("dry-run", false, "print peer changes without applying wg set");
  auto& idleTimeout = flags.duration("peer-idle-timeout", kDefaultPeerIdleTimeout,
                                     "close sessions whose peer has been idle this long (0: never)");
  if (auto code = parseFlags(flags, args)) return *code;

  NodeBooks books;
  auto cfg = config::LoadNode(configPath);
  if (cfg) {
    books.controlURL = firstNonEmpty(control, cfg->controlUrl);
    books.relayId = firstNonEmpty(relayId, cfg->id);
    books.receiptDir = cfg->receiptDir;
  } else {
    books.controlURL = control;
    books.relayId = relayId;
  }
  books.controlURL = firstNonEmpty(books.controlURL, kDefaultControlURL);
  if (books.relayId.empty()) return fatal(Error("relay id is required; run `vorl node init` or pass -relay-id"));
  auto keys = loadRelayKeysFromNodeConfig(configPath);
  if (keys) {
    books.publicKey = keys->first;
    books.keys = keys->second;
  } else if (!dryRun) {
    return fatal(keys.error());
  }
  books.iface = iface;
  SyncOptions opt;
  opt.dryRun = dryRun;
  opt.print.toStdout = true;
  opt.reportEmpty = true;
  opt.peerIdleSeconds = std::chrono::duration_cast<std::chrono::seconds>(idleTimeout).count();
  if (auto s = syncPass(ctx, books, opt); !s) return fatal(s.error());
  return kExitOk;
}

int submitNodeAccounting(const Context& ctx, Args args) {
  FlagSet flags("node submit-accounting");
  std::string& configPath = flags.string("config", config::DefaultNodeConfigPath(), "node config path");
  std::string& control = flags.string("control", "", "control plane URL");
  std::string& relayId = flags.string("relay-id", "", "relay id");
  std::string& iface = flags.string("interface", kDefaultRelayInterface, "WireGuard relay interface");
  std::string& status = flags.string("status", "active", "session status to account");
  bool& dryRun = flags.boolean("dry-run", false, "print receipts without submitting");
  if (auto code = parseFlags(flags, args)) return *code;

  auto cfg = config::LoadNode(configPath);
  if (!cfg) return fatal(cfg.error());
  auto books = openBooks(configPath, firstNonEmpty(control, cfg->controlUrl, kDefaultControlURL),
                         firstNonEmpty(relayId, cfg->id), iface);
  if (!books) return fatal(books.error());
  AccountingOptions opt;
  opt.status = status;
  opt.dryRun = dryRun;
  opt.print.toStdout = true;
  if (auto s = accountingPass(ctx, *books, opt); !s) return fatal(s.error());
  return kExitOk;
}

}  // namespace vorl::cli
