#pragma once
// `node earnings`: the pure parts, apart so that tests reach them: what the
// node holds of its receipts and in which state, why an epoch left one out,
// and where the leaves an epoch lists differ from the receipts held.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "accounting/receipt.h"
#include "common/error.h"
#include "merkle/merkle.h"
#include "protocol/records.h"

namespace vorl::cli {

// Where a held receipt stands in the node's outbox.
enum class HeldState {
  Sent,     // no longer pending: the control plane took it
  Pending,  // still waiting in outbox/pending/
  Refused,  // set aside in outbox/rejected/ with the refusal's text
};

struct HeldReceipt {
  accounting::SessionReceipt receipt;
  HeldState state = HeldState::Sent;
  std::string reason;  // Refused: the stored text
};

struct Holdings {
  std::vector<HeldReceipt> receipts;  // one per session id, in session id order (byte-wise)
  std::size_t unreadable = 0;         // receipt files that do not decode
  std::size_t otherRelay = 0;         // receipts of another relay id, left out
};

// Every receipt of `relayId` in the receipt folder: its receipt files (ID.json,
// tunnel increments "<id>-n" among them; the ledger files are not receipts),
// then the outbox's pending and rejected entries, which give the state.
// A folder that does not exist holds nothing.
Result<Holdings> readHeldReceipts(const std::string& receiptDir, const std::string& relayId);

// The reasons a held receipt is missing from an epoch.
inline constexpr std::string_view kMissingPending = "pending";
inline constexpr std::string_view kMissingRefusedPrefix = "refused: ";
inline constexpr std::string_view kMissingLate = "arrived after the epoch";
inline constexpr std::string_view kMissingNeverReceived = "never received";

// Whether a stored refusal ("400 Bad Request: TEXT", or TEXT alone) is the
// one for a receipt that came after its epoch was created.
bool refusedAsLate(std::string_view reason);

// Why an epoch did not count `held`; `storedByControlPlane` tells whether
// the control plane lists a receipt of that session id.
std::string missingReason(const HeldReceipt& held, bool storedByControlPlane);

// A held receipt's leaf in its epoch's tree.
struct HeldLeaf {
  std::string sessionId;
  merkle::Digest leafHash{};
};

// The held leaves against the leaves the control plane lists for the relay,
// both in session id order (byte-wise).
struct LeafDifference {
  std::vector<std::string> counted;         // in both, the same leaf
  std::vector<std::string> notCounted;      // held, not listed
  std::vector<std::string> countedNotHeld;  // listed, not held here
  std::vector<std::string> differing;       // listed with another leaf than the one held
  std::vector<std::string> malformed;       // listed with a leaf hash that is no digest
};
LeafDifference diffLeaves(std::span<const HeldLeaf> held, std::span<const protocol::ReceiptLeaf> listed);

// The root over the listed leaf hashes in their order; fails on a hash that
// is no digest.
Result<merkle::Digest> rootOfListed(std::span<const protocol::ReceiptLeaf> listed);

// "2026-12-16T01:19:22Z".
std::string rfc3339(std::int64_t unixSeconds);

}  // namespace vorl::cli
