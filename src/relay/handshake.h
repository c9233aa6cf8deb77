#pragma once
// The relay's side of the handshake as pure functions: reading and checking
// the ConnectRequest in the order of its refusals, the answer line, and the
// rule for which addresses may be dialled.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "protocol/framing.h"
#include "protocol/handshake.h"
#include "protocol/records.h"

namespace vorl::relay {

// Bounds of a handshake: its line (line feed included) and the time for all of it.
inline constexpr std::size_t kMaxHandshakeLine = protocol::kMaxLineBytes;
inline constexpr std::chrono::seconds kHandshakeTimeLimit{10};
inline constexpr std::chrono::seconds kDialTimeLimit{10};

struct Handshake {
  protocol::ConnectRequest request;
  std::string refusal;                // empty: the target may be dialled
  protocol::HandshakeRefusal kind{};  // of the refusal, when there is one
  std::size_t consumed = 0;           // bytes of the line; what follows goes to the target first
};

// Reads the line from `received` with ReadJSONLine (after the bytes comes
// end of input, or `readError` when reading failed) and checks it. A client
// key or target its receipt could not carry (protocol/bounds.h) is refused
// before any dial.
Handshake readHandshake(std::string_view received, const Error* readError = nullptr);

// The answer line for a refusal or success, line feed included.
std::string answerLine(bool ok, std::string_view message);

// Whether an address (4 or 16 bytes, network order) may be dialled without
// --allow-private-targets: not loopback, unspecified, link-local, private,
// unique-local, shared, multicast or broadcast, also in IPv4-mapped form.
bool publicAddress(std::span<const std::uint8_t> address);

}  // namespace vorl::relay
