/*
 * Holds the pieces the tunnel passes share: loading the relay's identity into Books, turning bills
 * into signed receipts, and keeping them in an outbox. record adds a receipt to the outbox before
 * the caller saves the ledger whose totals it moved, and submitPending posts the outbox
 * afterwards. heldReceipts and takeUp fill in a session the ledger had no record of from what the
 * control plane already holds. A PassBooks that opened its own outbox must outlive every use of
 * its books, since pass.books.outbox points into it.
 */
#include "tunnel/books.h"

#include "accounting/receipt_file.h"
#include "api/jsonhttp.h"
#include "common/clock.h"
#include "common/log.h"
#include "common/text.h"
#include "wireguard/config.h"

namespace vorl::tunnel {

using accounting::LedgerFile;
using accounting::SessionReceipt;

// The node call gets a Context derived from ctx and bounded by kNodeCallTimeLimit.
Context boundedCall(const Context& ctx) { return Context::withTimeout(ctx, kNodeCallTimeLimit); }

Result<std::pair<std::string, identity::KeyPair>> relayKeys(const config::NodeConfig& file) {
  // An empty path fails before any key file is read or made.
  if (file.identityPath.empty()) return fail("identity path is required");
  auto keys = identity::LoadOrCreate(file.identityPath);
  if (!keys) return fail(keys.error());
  return std::make_pair(identity::PublicKeyString(keys->publicKey), *keys);
}

Result<Books> openBooks(const config::NodeConfig& file, std::string controlURL, std::string relayId,
                        std::string iface) {
  auto keys = relayKeys(file);
  if (!keys) return fail(keys.error());
  Books b;
  b.controlURL = std::move(controlURL);
  b.relayId = std::move(relayId);
  b.iface = std::move(iface);
  b.tunnelAddress = file.wireGuardAddress;
  b.receiptDir = file.receiptDir;
  b.publicKey = std::move(keys->first);
  b.keys = keys->second;
  return b;
}

accounting::Counters countersOf(const PeerTable& peers, const std::string& key) {
  auto it = peers.find(key);
  // A key with no peer yields zero counters.
  if (it == peers.end()) return {};
  return {it->second.rxBytes, it->second.txBytes};
}

accounting::LedgerSession ledgerEntry(const protocol::Session& s, bool installed) {
  accounting::LedgerSession e;
  e.sessionId = s.id;
  e.relayId = s.relayId;
  e.clientPubKey = s.clientPublicKey;
  e.wireGuardKey = s.clientWireGuardPublicKey;
  // Only an installed entry is stamped with the current time.
  if (installed) accounting::noteInstalled(e, unixNow());
  return e;
}

SessionReceipt signReceipt(const Books& books, const accounting::Bill& bill) {
  // A bill runs from its session's previous one, so the receipt's duration
  // shows the peer's real rate; an unknown or future start is now.
  const std::int64_t now = unixNow();
  // A start of 0 or one later than now becomes now, giving the receipt zero duration.
  const std::int64_t started = bill.startedAtUnix > 0 && bill.startedAtUnix <= now ? bill.startedAtUnix : now;
  auto r = accounting::NewSessionReceipt(bill.receiptId, bill.relayId, bill.clientPubKey, "wireguard", started,
                                         bill.bytesIn, bill.bytesOut, books.publicKey);
  if (books.publicKey.empty()) return r;  // a dry run without a key file: shown, never sent
  return accounting::Sign(books.keys.privateKey, r);
}

Result<PassBooks> withOutbox(const Books& books, bool dryRun) {
  PassBooks pass{books, nullptr};
  // Without an outbox of its own, own stays null, so submitsInPass is false and nothing is posted
  // in the pass.
  if (dryRun || books.outbox != nullptr || books.receiptDir.empty() || books.iface.empty()) return pass;
  outbox::Options opt;
  opt.peerSync = books.stats;
  auto opened = outbox::Outbox::open(books.receiptDir, books.controlURL, nullptr, {}, opt);
  if (!opened) return fail(opened.error());
  pass.own = std::move(*opened);
  // The pointer is into own, so it is valid only while this PassBooks lives.
  pass.books.outbox = pass.own.get();
  return pass;
}

namespace {

// The most receipts one answer of the control plane holds, and its size.
constexpr std::int64_t kHeldReceiptsLimit = 500;
// 8 << 20 is 8,388,608 bytes.
constexpr std::size_t kHeldReceiptsBytes = 8u << 20;

}  // namespace

Result<LedgerFile> openPassLedger(const Context& ctx, const Books& books, const std::string& path) {
  auto file = LedgerFile::open(ctx, path);
  if (!file) {
    // A damaged ledger is counted only when stats are present, and the pass still fails.
    if (books.stats != nullptr && accounting::isLedgerDamaged(file.error())) metrics::add(&books.stats->ledgerDamaged);
    return fail(file.error());
  }
  return file;
}

Result<Held> heldReceipts(const Context& ctx, const Books& books, const std::string& sessionId) {
  const std::string url =
      api::controlURL(books.controlURL, "/api/accounting/receipts?session=" + api::queryValue(sessionId) +
                                            "&limit=" + std::to_string(kHeldReceiptsLimit));
  std::vector<SessionReceipt> held;
  if (auto got = api::fetchJSON(boundedCall(ctx), url, held, kHeldReceiptsBytes); !got) return fail(got.error());
  // A control plane that does not know the filter answers other receipts
  // too: only this session's count.
  return Held{accounting::historyOf(sessionId, held), held.size() < static_cast<std::size_t>(kHeldReceiptsLimit)};
}

void takeUp(accounting::LedgerSession& session, const Held& held, accounting::Counters now, bool billedToo) {
  const accounting::History& h = held.history;
  // With no held receipts the session stays as the ledger made it.
  if (h.receipts == 0) return;
  if (billedToo && held.complete) return accounting::resume(session, h);
  // Receipt numbering only moves forward, past the held ones.
  session.receipts = std::max(session.receipts, h.receipts);
  if (!billedToo) return;
  // Counters before now go unbilled rather than risk a second bill for what the unseen receipts
  // covered.
  session.billedIn = now.in;
  session.billedOut = now.out;
  log::printf("session {}: the control plane holds more receipts than one answer shows; billed from now on",
              session.sessionId);
}

Status takeUp(const Context& ctx, const Books& books, accounting::LedgerSession& session, accounting::Counters now,
              bool billedToo) {
  auto held = heldReceipts(ctx, books, session.sessionId);
  // If the control plane cannot be asked, the session is left unchanged.
  if (!held) return fail(held.error());
  takeUp(session, *held, now, billedToo);
  return {};
}

Status adoptOldReceipts(LedgerFile& file, const Books& books) {
  auto& ledger = file.ledger();
  // With nothing to move, or no outbox, the ledger is not saved.
  if ((ledger.pending.empty() && ledger.refused.empty()) || books.outbox == nullptr) return {};
  if (auto st = outbox::adoptLedger(*books.outbox, ledger); !st) return fail(st.error());
  if (auto st = file.save(); !st) return fail(st.error());
  return {};
}

std::optional<SessionReceipt> record(LedgerFile& file, const Books& books, accounting::Bill bill) {
  // Bounded: a session holds few receipts, and each step moves past one.
  constexpr int kMaxSkips = 100000;
  // Without an outbox the receipt is signed only: it is not queued, and billedAt does not move.
  if (books.outbox == nullptr) return signReceipt(books, bill);
  auto* session = accounting::findSession(file.ledger(), bill.sessionId);
  // An id the outbox already knows means an earlier run queued it and then crashed before saving
  // the ledger; billPast moves the bill past it, using an empty receipt when the stored file
  // cannot be read.
  for (int i = 0; session != nullptr && i < kMaxSkips && books.outbox->knows(bill.receiptId); ++i) {
    auto made = accounting::ReadReceiptFile(books.receiptDir, bill.receiptId);
    auto next = accounting::billPast(*session, bill, made ? *made : SessionReceipt{});
    if (!next) return std::nullopt;
    bill = std::move(*next);
  }
  SessionReceipt r = signReceipt(books, bill);
  // The session's billedAt becomes the receipt's end time, so the next bill starts there.
  if (session != nullptr) session->billedAt = r.endedAtUnix;
  // A failed write is logged, and the receipt still goes out once from memory.
  (void)books.outbox->add(r);
  return r;
}

Status submitPending(const Context& ctx, const PassBooks& pass) {
  // A pass using the node's outbox leaves posting to the node's sender.
  if (!pass.submitsInPass()) return {};
  if (auto st = pass.own->sendOnce(ctx); !st) return fail(st.error());
  return {};
}

void submitPendingOrLog(const Context& ctx, const PassBooks& pass) {
  if (auto st = submitPending(ctx, pass); !st) log::printf("receipt submit failed: {}", st.error().message());
}

}  // namespace vorl::tunnel
