#pragma once
// The token economy: raw token amounts and Solana addresses, and the reward
// epoch computation. Amounts cross this interface as decimal text only.

#include <cstdint>
#include <limits>
#include <span>
#include <string_view>

#include "accounting/receipt.h"
#include "common/error.h"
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

// Pays each relay with a qualifying verified stake for its billable bytes in
// the inclusive window. Pure: no clock, no I/O. `createdAt` is left empty.
Result<protocol::RewardEpoch> BuildRewardEpoch(std::span<const accounting::SessionReceipt> receipts,
                                               std::span<const protocol::StakeDeclaration> stakes,
                                               const protocol::CreateRewardEpochRequest& request);

}  // namespace vorl::economy
