#pragma once
// What both ends of the relay handshake share: when a line is decided, the
// host:port rule for targets, and the relay's refusals, as the texts it
// answers and as kinds carried in an Error.

#include <string_view>
#include <system_error>

namespace vorl::protocol {

inline constexpr std::string_view kConnected = "connected";
inline constexpr std::string_view kUnsupportedVersion = "unsupported protocol version";
inline constexpr std::string_view kClientKeyRequired = "client public key is required";
inline constexpr std::string_view kBadTarget = "target must be host:port";
inline constexpr std::string_view kTargetNotAllowed = "target address not allowed";
inline constexpr std::string_view kClientKeyInvalid = "client public key is invalid";
inline constexpr std::string_view kTargetTooLong = "target is too long";
inline constexpr std::string_view kTooManyConnections = "too many connections from this address";
inline constexpr std::string_view kConnectionLimit = "relay is at its connection limit";
inline constexpr std::string_view kBadHandshake = "bad handshake";
// Words of a failed dial: the name has no address, or nothing answered in time.
inline constexpr std::string_view kNoSuchHost = "no such host";
inline constexpr std::string_view kTimedOut = "i/o timeout";

// Why a relay refused a connection.
enum class HandshakeRefusal {
  BadHandshake = 1,  // the line could not be read or decoded
  UnsupportedVersion,
  ClientKeyRequired,
  BadTarget,
  TargetNotAllowed,
  ConnectionRefused,  // the target refused the dial
  NetworkUnreachable,
  HostUnreachable,     // no route, an unknown name, or no answer in time
  DialFailed,          // any other failure
  ClientKeyInvalid,    // longer than a receipt may carry, or holding a control character
  TargetTooLong,       // longer than a receipt may carry
  TooManyConnections,  // the source holds as many connections as it may
  ConnectionLimit,     // the relay holds as many connections as it may
};
const std::error_category& handshakeRefusalCategory();
inline std::error_code make_error_code(HandshakeRefusal r) { return {static_cast<int>(r), handshakeRefusalCategory()}; }

// The kind of a refusal text that a relay answered (letter case ignored):
// its own texts above; the words of dial errors as relays and the
// platform's resolver and sockets write them, anywhere in the text; then
// the bad handshake prefix.
HandshakeRefusal refusalKind(std::string_view message);

// True once `received` decides a handshake line: it holds a line feed, or
// more bytes than a line may have.
bool lineDecided(std::string_view received);

// A target splits as host:port (common/hostport.h) into a host and a port
// that are not blank.
bool validTarget(std::string_view text);

}  // namespace vorl::protocol

template <>
struct std::is_error_code_enum<vorl::protocol::HandshakeRefusal> : std::true_type {};
