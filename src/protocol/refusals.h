#pragma once
// The control plane's refusals: the exact texts it answers and the kinds
// they stand for. The control plane makes its refusals from this table, and
// a relay, the node or a client command reads a received answer back into
// its kind here, so no caller compares texts and a rewording stays local.

#include <optional>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "common/error.h"

namespace vorl::protocol {

enum class Refusal {
  RelayNotRegistered = 1,
  RelayKeyMismatch,
  SessionNotFound,
  SessionOtherRelay,
  ClosedNotActivatable,
  NoEligibleRelay,
  PoolExhausted,
  EpochExists,
  ClockSkew,
  StaleRelayRequest,
  ReceiptOtherRelay,
  TooManySessions,
  EpochNotFound,
  ReceiptNotInEpoch,
  ReceiptAfterEpoch,
  ReceiptStartsAfterEnd,
  ReceiptInFuture,
  ReceiptTooOld,
  ReceiptTooFast,
  EpochWindowOpen,
  StakeTxTaken,
};

const std::error_category& refusalCategory();
std::error_code make_error_code(Refusal kind);

// The text the control plane answers for `kind`.
std::string_view refusalText(Refusal kind);
// The refusal as an error: its text, with the kind as its code.
Error refusal(Refusal kind);
using vorl::fail;
inline tl::unexpected<Error> fail(Refusal kind) { return tl::unexpected<Error>(refusal(kind)); }

// The kind of a refusal made here (its code, or a cause's) or received from
// the control plane (an answer with an HTTP status whose text is exactly one
// of the table's, as http::refusal keeps it); nothing for any other error.
std::optional<Refusal> refusalOf(const Error& e);

}  // namespace vorl::protocol

template <>
struct std::is_error_code_enum<vorl::protocol::Refusal> : std::true_type {};
