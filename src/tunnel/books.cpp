#include "tunnel/books.h"

#include "accounting/receipt_file.h"
#include "api/jsonhttp.h"
#include "common/clock.h"
#include "common/http.h"
#include "common/log.h"
#include "common/text.h"
#include "wireguard/config.h"

namespace vorl::tunnel {

using accounting::LedgerFile;
using accounting::SessionReceipt;

Context boundedCall(const Context& ctx) { return Context::withTimeout(ctx, kNodeCallTimeLimit); }

Result<std::pair<std::string, identity::KeyPair>> relayKeys(const config::NodeConfig& file) {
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
  b.receiptDir = file.receiptDir;
  b.publicKey = std::move(keys->first);
  b.keys = keys->second;
  return b;
}

accounting::Counters countersOf(const PeerTable& peers, const std::string& key) {
  auto it = peers.find(key);
  if (it == peers.end()) return {};
  return {it->second.rxBytes, it->second.txBytes};
}

bool installable(const protocol::Session& s) {
  if (wireguard::validKey(s.clientWireGuardPublicKey)) return true;
  log::printf("session {} skipped: client WireGuard key {} is not a WireGuard key", s.id,
              text::quote(s.clientWireGuardPublicKey));
  return false;
}

accounting::LedgerSession ledgerEntry(const protocol::Session& s, bool installed) {
  accounting::LedgerSession e;
  e.sessionId = s.id;
  e.relayId = s.relayId;
  e.clientPubKey = s.clientPublicKey;
  e.wireGuardKey = s.clientWireGuardPublicKey;
  if (installed) accounting::noteInstalled(e, unixNow());
  return e;
}

SessionReceipt signReceipt(const Books& books, const accounting::Bill& bill) {
  std::int64_t started = unixNow();
  auto r = accounting::NewSessionReceipt(bill.receiptId, bill.relayId, bill.clientPubKey, "wireguard", started,
                                         bill.bytesIn, bill.bytesOut, books.publicKey);
  return accounting::Sign(books.keys.privateKey, r);
}

SessionReceipt record(LedgerFile& file, const Books& books, const accounting::Bill& bill) {
  SessionReceipt r = signReceipt(books, bill);
  accounting::addPending(file.ledger(), r);
  if (auto s = accounting::WriteReceiptFile(books.receiptDir, r); !s) {
    log::printf("receipt write failed: {}", s.error().message());
  }
  return r;
}

Status postPending(const Context& ctx, LedgerFile& file, const Books& books) {
  auto& ledger = file.ledger();
  const std::string url = api::controlURL(books.controlURL, "/api/accounting/receipts");
  Status result;
  size_t answered = 0;
  for (; answered < ledger.pending.size(); ++answered) {
    const SessionReceipt& r = ledger.pending[answered];
    auto posted = api::postJSON(boundedCall(ctx), url, r);
    if (posted) {
      if (books.stats) metrics::add(&books.stats->tunnelBytesBilled, r.bytesIn + r.bytesOut);
      continue;
    }
    int status = http::statusOf(posted.error());
    if (status >= 400 && status <= 499) {
      log::printf("receipt {} refused: {}", r.sessionId, posted.error().message());
      accounting::setAside(ledger, r.sessionId, posted.error().message());
      continue;
    }
    result = fail(posted.error());
    break;
  }
  if (answered > 0) {
    accounting::dropAnswered(ledger, answered);
    if (auto s = file.save(); !s && result) result = fail(s.error());
  }
  if (!result) return fail(result.error());
  return {};
}

void postPendingOrLog(const Context& ctx, LedgerFile& file, const Books& books) {
  if (auto st = postPending(ctx, file, books); !st) log::printf("receipt submit failed: {}", st.error().message());
}

}  // namespace vorl::tunnel
