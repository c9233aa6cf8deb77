#pragma once
// The tunnel accounting ledger of one WireGuard interface: which sessions'
// peers the node installed, the peer counters already billed, the receipts
// made and those not yet accepted. Receipts bill the increase since the
// session's last one, so every byte is paid once: "<id>" first, then "<id>-2"...
// The file lives in the node's receipt directory and is only read and
// written under an exclusive lock held across counting and recording.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounting/receipt.h"
#include "common/context.h"
#include "common/error.h"

namespace vorl::accounting {

struct LedgerSession {
  std::string sessionId;
  std::string relayId;
  std::string clientPubKey;    // the client's identity key, for its receipts
  std::string wireGuardKey;    // the client's WireGuard key: the peer
  std::uint64_t billedIn = 0;  // peer counters up to which receipts were made
  std::uint64_t billedOut = 0;
  std::int64_t receipts = 0;  // receipts made so far
  bool installed = false;     // the node installed the peer: only those are removed
  bool ended = false;         // billed for the last time (closed, or its key moved on)
  bool closed = false;        // seen closed and dealt with; never billed again
  // Idle watch: when the node installed the peer, the counters it last saw
  // and since when they have stood still (Unix seconds; 0: not yet).
  std::int64_t installedAt = 0;
  std::uint64_t quietIn = 0;
  std::uint64_t quietOut = 0;
  std::int64_t quietSince = 0;
  // When its last receipt was made (Unix seconds; 0: none yet): the next
  // one bills the traffic since then.
  std::int64_t billedAt = 0;
};

struct Refusal {
  std::string receiptId;
  std::string reason;
};

struct Ledger {
  std::vector<LedgerSession> sessions;
  // Receipts an older release kept here, not yet accepted (oldest first) or
  // set aside after a refusal; they move into the outbox when first read.
  std::vector<SessionReceipt> pending;
  std::vector<Refusal> refused;
  // Where peer sync left the closed sessions it dealt with: the last change
  // (Unix seconds) and id of the furthest one; 0 and "": from the start.
  std::int64_t closedSince = 0;
  std::string closedAfterId;
};

struct Counters {
  std::uint64_t in = 0;   // bytes received from the peer
  std::uint64_t out = 0;  // bytes sent to the peer
};

// What one receipt bills; the caller signs and records it.
struct Bill {
  std::string receiptId;
  std::string relayId;
  std::string clientPubKey;
  std::uint64_t bytesIn = 0;
  std::uint64_t bytesOut = 0;
  std::string sessionId;
  // Since when the bytes ran: the session's previous bill, else its peer's
  // installation; 0 when neither is known (the bill then starts when made).
  std::int64_t startedAtUnix = 0;
};

// "<id>" for the first receipt of a session, "<id>-n" for the n-th.
std::string ReceiptId(std::string_view sessionId, std::int64_t n);
// The session id a receipt id "<id>-n" numbers (n a positive decimal without
// leading zeros); empty for any other id.
std::string_view numberedBase(std::string_view receiptId);
// n of a receipt of the session: 1 for its id, n for "<id>-n"; nothing for
// the ids of other sessions and for an n beyond 64 bits.
std::optional<std::int64_t> ReceiptNumber(std::string_view receiptId, std::string_view sessionId);

// What the receipts held for one session billed: their bytes summed, and the
// highest receipt number.
struct History {
  Counters billed;
  std::int64_t receipts = 0;
};
// The history of a session from receipts, skipping those of other sessions.
History historyOf(std::string_view sessionId, const std::vector<SessionReceipt>& held);
// A session whose earlier receipts the ledger lost bills from `held` on and
// numbers past it. A peer whose counters are now below what was billed has
// started again from zero, as billIncrease says, so all it shows is new.
void resume(LedgerSession& session, const History& held);

LedgerSession* findSession(Ledger& ledger, std::string_view sessionId);
// The open (not ended) session holding a WireGuard key, if any.
LedgerSession* openSessionWithKey(Ledger& ledger, std::string_view wireGuardKey);

// The increase of `now` over the billed totals (a counter below its total
// started again from zero), moving the totals. Nothing when nothing is new.
std::optional<Bill> billIncrease(LedgerSession& session, Counters now);

// Records a new session whose peer shows `now` (zero when absent), billing it
// from `start`. When an open session holds the same key (a reconnect) that
// one ends, billed up to `now` (returned), and the new one starts at `now`.
// A known session only gains `installed`.
std::optional<Bill> admit(Ledger& ledger, const LedgerSession& session, Counters now, Counters start);

// Neither ended nor closed: its peer's traffic is still billed to it.
bool isOpen(const LedgerSession& session);
// Some session is not yet dealt with as closed.
bool anyNotClosed(const Ledger& ledger);

// The node set the session's peer at `nowUnix`: idle time counts from here.
void noteInstalled(LedgerSession& session, std::int64_t nowUnix);
// The node set the peer anew (it was gone): the new peer's counters start
// from zero, so billing does too.
void reinstall(LedgerSession& session, std::int64_t nowUnix);
// The last bill of a session: the increase up to `now`, then it ends.
// Nothing for a session that already ended.
std::optional<Bill> endSession(LedgerSession& session, Counters now);
// Ends a session whose last bill was already made.
void markEnded(LedgerSession& session);
// Dealt with as closed (its peer gone or kept for another): never billed again.
void markClosed(LedgerSession& session);
// Forgets a session whose close the control plane accepted.
void drop(Ledger& ledger, std::string_view sessionId);

// A bill whose id an earlier receipt `made` already holds (kept before a
// crash cut the ledger's save short): that receipt stands, and the bill moves
// to the session's next id with what `made` did not cover. Nothing when it
// covered everything.
std::optional<Bill> billPast(LedgerSession& session, Bill bill, const SessionReceipt& made);

// Notes what the session's peer shows at `nowUnix` and tells whether it has
// been idle for `timeout` seconds (> 0): counted from the latest of its
// installation, its last handshake and the last move of its counters. A
// session installed before the node kept these times counts from now.
bool idleFor(LedgerSession& session, Counters now, std::int64_t latestHandshake, std::int64_t nowUnix,
             std::int64_t timeout);

// The file of one interface: RECEIPT_DIR/wireguard-IFACE.ledger.json.
Result<std::string> ledgerPath(const std::string& receiptDir, std::string_view iface);
// Whether a file name in a receipt directory is a ledger's (or its previous
// copy's), which holds no receipt.
bool isLedgerFileName(std::string_view name);

// The previous good copy of a ledger, kept beside it: "PATH.prev".
std::string previousCopyPath(const std::string& path);
// A ledger that does not parse and has no good copy: nothing is billed
// from it until it is repaired or removed.
bool isLedgerDamaged(const Error& e);

// The ledger at `path` as it stands, for a look that changes nothing: no
// lock, no folder or file made, a damaged ledger read from its previous
// good copy and left where it is. A missing file reads as an empty ledger.
Result<Ledger> readLedger(const std::string& path);

// An open ledger: the exclusive lock on its ".lock" file is held until this
// object ends. A missing file reads as an empty ledger.
class LedgerFile {
 public:
  // Waits for the lock while the context lasts. A ledger that does not parse
  // is set aside ("PATH.damaged") and its previous good copy takes its place,
  // with a logged warning; without a good copy the damaged file stays where
  // it is and open fails (isLedgerDamaged).
  static Result<LedgerFile> open(const Context& ctx, const std::string& path);
  LedgerFile(LedgerFile&& other) noexcept;
  LedgerFile& operator=(LedgerFile&&) = delete;
  ~LedgerFile();

  Ledger& ledger() { return ledger_; }
  // Replaces the file atomically; the file it replaces, which parsed, stays
  // as the previous good copy.
  Status save() const;

 private:
  LedgerFile(std::string path, int lockFd) : path_(std::move(path)), lockFd_(lockFd) {}
  std::string path_;
  int lockFd_ = -1;
  Ledger ledger_;
};

}  // namespace vorl::accounting

namespace vorl::protocol {

template <>
struct RecordTraits<accounting::LedgerSession> {
  using S = accounting::LedgerSession;
  static constexpr std::string_view name = "LedgerSession";
  static constexpr std::array fields{
      field<&S::sessionId>("sessionId"),
      field<&S::relayId>("relayId"),
      field<&S::clientPubKey>("clientPubKey"),
      field<&S::wireGuardKey>("wireGuardKey"),
      field<&S::billedIn>("billedIn"),
      field<&S::billedOut>("billedOut"),
      field<&S::receipts>("receipts"),
      field<&S::installed>("installed"),
      field<&S::ended>("ended"),
      field<&S::closed>("closed"),
      field<&S::installedAt>("installedAt"),
      field<&S::quietIn>("quietIn"),
      field<&S::quietOut>("quietOut"),
      field<&S::quietSince>("quietSince"),
      field<&S::billedAt>("billedAt"),
  };
};

template <>
struct RecordTraits<accounting::Refusal> {
  using R = accounting::Refusal;
  static constexpr std::string_view name = "Refusal";
  static constexpr std::array fields{field<&R::receiptId>("receiptId"), field<&R::reason>("reason")};
};

template <>
struct RecordTraits<accounting::Ledger> {
  using L = accounting::Ledger;
  static constexpr std::string_view name = "Ledger";
  static constexpr std::array fields{
      field<&L::sessions>("sessions"),
      field<&L::pending>("pending"),
      field<&L::refused>("refused"),
      field<&L::closedSince>("closedSince"),
      field<&L::closedAfterId>("closedAfterId"),
  };
};

}  // namespace vorl::protocol
