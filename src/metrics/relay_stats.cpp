/*
 * Maps each refusal kind to the label value its metric sample carries.
 */
#include "metrics/relay_stats.h"

namespace vorl::metrics {

std::string_view refusalName(Refusal r) {
  switch (r) {
    case Refusal::SessionId:
      return "session_id";
    case Refusal::BadHandshake:
      return "bad_handshake";
    case Refusal::Timeout:
      return "timeout";
    case Refusal::UnsupportedVersion:
      return "unsupported_version";
    case Refusal::ClientKeyRequired:
      return "client_key_required";
    case Refusal::BadTarget:
      return "bad_target";
    case Refusal::TargetNotAllowed:
      return "target_not_allowed";
    case Refusal::ClientKeyInvalid:
      return "client_key_invalid";
    case Refusal::TargetTooLong:
      return "target_too_long";
    case Refusal::TooManyConnections:
      return "too_many_connections";
    case Refusal::ConnectionLimit:
      return "connection_limit";
  }
  // Reached only for a value outside the enumerators, such as a cast from an unlisted number; the
  // switch names every Refusal, so a compiler can warn when one is added.
  return "other";
}

}  // namespace vorl::metrics
