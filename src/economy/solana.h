#pragma once
// On-chain stake check: looks a stake transaction up on a Solana JSON-RPC
// endpoint at finalized commitment and confirms that it moved at least the
// declared amount of the mint out of the wallet.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "common/http.h"

namespace vorl::economy {

inline constexpr const char* kStakeDeclared = "declared";
inline constexpr const char* kStakeVerified = "verified";

struct StakeVerification {
  std::string status;             // kStakeDeclared or kStakeVerified
  std::string observedAmountRaw;  // canonical decimal text; empty when nothing was checked
  std::uint64_t slot = 0;
};

// Sends one HTTP request, as vorl::http::send does; lets a caller bring its
// own client settings.
using HttpClient = std::function<Result<http::Response>(const Context&, const http::Request&, const http::Options&)>;

struct SolanaVerifier {
  std::string rpcURL;         // blank disables on-chain checking
  std::string stakeTreasury;  // token account that must receive the stake; empty: any
  HttpClient httpClient;      // empty: vorl::http::send with a 15-second overall time-out
  // When set, told how each stake check of a declaration ended (for metrics).
  std::function<void(std::string_view outcome)> onCheck;

  // Thread-safe; one RPC round trip, no retry. The context cancels the call.
  Result<StakeVerification> VerifyStakeTransaction(const Context& ctx, std::string_view signature,
                                                   std::string_view wallet, std::string_view mint,
                                                   std::string_view amountRaw) const;
};

// The JSON-RPC body that asks for one transaction, byte for byte.
std::string getTransactionRequestBody(std::string_view signature);

}  // namespace vorl::economy
