#pragma once
// The token economy: raw token amounts and Solana addresses, and the reward
// epoch computation. Amounts cross this interface as decimal text only.

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "accounting/receipt.h"
#include "common/error.h"
#include "merkle/merkle.h"
#include "protocol/records.h"

namespace vorl::economy {

// The SPL token mint of the program's own token; default of every mint setting.
inline constexpr std::string_view DefaultTokenMint = "Fz8KqPm3WvRt6NbXc2JhYd9SaLk4Ue7GwTq5MrEo1Bn";

// Accepts decimal integer text of any length that is not negative.
Status ValidateRawAmount(std::string_view text);
// 32 to 44 bytes of base58 characters; the text is not decoded.
Status ValidateSolanaAddress(std::string_view text);

// Byte sums stop at 2^64 - 1: a wrapped total would underpay a relay by 2^64 bytes.
inline std::uint64_t AddSaturating(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

// The mint an epoch request pays in: its own, or DefaultTokenMint when empty.
std::string_view EffectiveMint(const protocol::CreateRewardEpochRequest& request);

// The request checks BuildRewardEpoch makes first, in its order, for a store
// that must refuse a bad request before it looks at stored epochs.
Status CheckRewardEpochRequest(const protocol::CreateRewardEpochRequest& request);

// Epoch windows include both ends: two overlap when each starts at or before
// the other's end. A store refuses an epoch over a stored one of its mint
// with this text followed by that epoch's id.
inline bool WindowsOverlap(std::int64_t aStart, std::int64_t aEnd, std::int64_t bStart, std::int64_t bEnd) {
  return aStart <= bEnd && bStart <= aEnd;
}
inline constexpr std::string_view kEpochOverlaps = "epoch window overlaps epoch ";
inline Error EpochOverlapError(std::string_view epochId) {
  return Error(std::string(kEpochOverlaps) + std::string(epochId));
}

// Why a relay with receipts in the window got no allocation, checked in this order.
inline constexpr std::string_view kUnpaidNoStake = "no verified stake in this mint";
inline constexpr std::string_view kUnpaidStakeBelowMinimum = "stake below the minimum";
inline constexpr std::string_view kUnpaidRewardZero = "reward rounds to zero";

// Pays each relay with a qualifying verified stake for its billable bytes in
// the inclusive window, and lists every other relay with receipts there in
// `unpaid`, with why. Pure: no clock, no I/O. `createdAt` is left empty.
Result<protocol::RewardEpoch> BuildRewardEpoch(std::span<const accounting::SessionReceipt> receipts,
                                               std::span<const protocol::StakeDeclaration> stakes,
                                               const protocol::CreateRewardEpochRequest& request);

// The leaf of a counted receipt in its epoch's tree: the text its signature
// covers, a line feed and the signature text, so that a leaf proves the
// relay signed exactly what was counted.
std::string ReceiptLeafText(const accounting::SessionReceipt& receipt);
merkle::Digest ReceiptLeafHash(const accounting::SessionReceipt& receipt);

// A receipt an epoch counts, as its tree sees it; `ref` is the caller's own
// mark of the receipt, carried along.
struct CountedReceipt {
  std::string_view relayId;
  std::string_view sessionId;
  merkle::Digest leafHash;
  std::uint64_t ref = 0;
};

// Commits `epoch` to the receipts it counted: puts `counted` in tree order
// (relay id, then session id, byte-wise), sets the epoch's receiptCount and
// receiptsRoot and each allocation's over its relay's run of leaves (a
// relay's receipts are one run), and returns the tree's run roots
// (merkle::runRoots), which a store keeps to answer audit paths quickly.
std::vector<merkle::Digest> CommitReceipts(protocol::RewardEpoch& epoch, std::vector<CountedReceipt>& counted);

}  // namespace vorl::economy
