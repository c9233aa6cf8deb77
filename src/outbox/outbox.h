#pragma once
// The node's outbox: every signed receipt (relayed connections and tunnel
// bills) is on disk before it is first submitted, and stays pending until the
// control plane accepts it or refuses it for good. Survives restarts.
//
// Layout in the receipt directory RECEIPT_DIR:
//   ID.json                  the receipt file (kept after acceptance)
//   outbox/pending/SEQ-ID    a hard link per pending receipt; names sort oldest first
//   outbox/rejected/ID       a receipt refused for good
//   outbox/rejected/ID.reason  the refusal's text
//   outbox/lock              held by the one outbox sending from this folder
// Pending receipts are read from disk a bounded window at a time, so a long
// outage of the control plane costs disk, not memory.
//
// Sending: a window goes to POST /api/accounting/receipts/batch as batches of
// at most 1000 receipts and 1 MiB, over the sender thread's kept-alive
// connection. Each receipt's outcome in the answer is applied as the single
// route's answer would be, with the same reason texts. A batch refused as a
// whole is halved on 413, waits with a back-off on 503 (429, any 5xx, no
// answer), and goes receipt by receipt over POST /api/accounting/receipts on
// any other refusal or an answer that is not one outcome per receipt; a 404
// (an older control plane) sends everything on the single route for
// Options::batchRouteRetry. Receipts that could not be written go on the
// single route.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "accounting/receipt.h"
#include "common/context.h"
#include "common/error.h"
#include "metrics/relay_stats.h"

namespace vorl::accounting {
struct Ledger;
}

namespace vorl::outbox {

// What a submission's outcome means for its receipt.
enum class Disposition {
  Accepted,       // taken: the pending entry goes
  Passing,        // may pass later: stays pending, retried with a back-off
  Lasting,        // will never pass: set aside with its reason
  NotRegistered,  // passing, after the owner registers the relay again
};

struct Hooks {
  // Classifies a failed submission beyond the status rules (may be empty);
  // nothing falls back to the status rules.
  std::function<std::optional<Disposition>(const Error&)> classify;
  // Called on NotRegistered before the receipt is retried once (may be empty).
  std::function<Status()> reRegister;
};

struct Options {
  std::size_t window = 256;                    // pending names read from disk at a time, and sent as one batch
  metrics::PeerSyncStats* peerSync = nullptr;  // tunnel bytes accepted are counted here
  std::chrono::milliseconds requestTimeout{10'000};
  std::chrono::milliseconds firstBackoff{1'000};
  std::chrono::milliseconds maxBackoff{60'000};
  // How long a control plane without the batch route gets single receipts
  // before the batch route is tried again.
  std::chrono::milliseconds batchRouteRetry{600'000};
};

// The outcome of a submission that failed with `e`: the hook first, then
// the status (none: no answer; 5xx and 429 pass, other 4xx last).
Disposition classify(const Error& e, const Hooks& hooks);

// Counts into `stats`: receipts written and failed writes, relayed receipts
// accepted (receiptsSubmitted), failed submissions, retries, receipts set
// aside and the pending gauge; accepted tunnel bytes go to Options::peerSync.
class Outbox {
 public:
  // Creates the folders when missing and removes leftovers of a crash.
  static Result<std::unique_ptr<Outbox>> open(std::string receiptDir, std::string controlURL,
                                              metrics::RelayStats* stats, Hooks hooks = {}, Options options = {});
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Writes the receipt file and its pending entry, both flushed, before it
  // returns, and counts the write. When the file cannot be written the
  // failure is logged and counted, the receipt is still submitted once from
  // memory, and the error is returned.
  Status add(const accounting::SessionReceipt& signedReceipt);
  // Many receipts as add takes one, sharing the flushes: each file and its
  // pending entry are on disk before the call returns. One status per
  // receipt, in order; a failure of one is counted and leaves the others.
  std::vector<Status> add(std::span<const accounting::SessionReceipt> signedReceipts);

  // Starts the sender thread; it runs until ctx ends and is joined in the
  // destructor. Call once.
  void start(const Context& ctx);

  // One pass over what is pending, oldest first, without back-off; stops at
  // the first passing failure (returned), once the outcomes of its batch are
  // applied. For one-shot commands and tests.
  // While another outbox on the folder sends, the pass leaves it to that one.
  Status sendOnce(const Context& ctx);

  // Receipts waiting in pending/ (and in memory, unwritten).
  std::uint64_t pending() const;

  // Whether a receipt id is known: pending, set aside or written as ID.json.
  bool knows(const std::string& receiptId) const;

  // Sets the receipt file ID.json aside without submitting it, with its
  // reason (a refused bill of an older ledger moving in).
  Status reject(const std::string& receiptId, const std::string& reason);
  // Makes the receipt file ID.json pending again (a bill an older ledger set
  // aside for a reason that passes).
  Status resend(const std::string& receiptId);

 private:
  struct Impl;
  explicit Outbox(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// How a refusal kept as text ("404 Not Found: relay not registered", or a
// failure without an answer) is dealt with, as classify would have.
Disposition classifyReason(std::string_view reason);

// What an outbox holds in `receiptDir`, read without its lock, for reports:
// the files of its pending entries, oldest first, and of the receipts it set
// aside with their refusal's text ("" when none was kept). A folder with no
// outbox holds none.
struct Entries {
  struct Rejected {
    std::string path;
    std::string reason;
  };
  std::vector<std::string> pending;
  std::vector<Rejected> rejected;
};
Entries listEntries(const std::string& receiptDir);

// Moves what an older tunnel ledger kept into the outbox: its pending receipts
// become pending; its refused ones are set aside with their reasons, unless
// the reason passes (a relay not registered then, a 5xx): those are sent. Both
// lists are emptied; the caller saves the ledger afterwards (a crash before
// that moves them again, which sends a receipt twice at worst: the control
// plane keeps one).
Status adoptLedger(Outbox& outbox, accounting::Ledger& ledger);

}  // namespace vorl::outbox
