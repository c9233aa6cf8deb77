#pragma once
// SOCKS version 5 (RFC 1928) as pure functions: reading the method greeting
// and the request from the bytes received so far, the answers, and the reply
// code that a relay's refusal turns into. Only "no authentication" and
// CONNECT are offered; everything else is answered with the RFC's codes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorl::socks {

inline constexpr std::uint8_t kVersion = 0x05;
inline constexpr std::uint8_t kNoAuthentication = 0x00;
inline constexpr std::uint8_t kNoAcceptableMethods = 0xFF;

enum class Reply : std::uint8_t {
  Succeeded = 0x00,
  GeneralFailure = 0x01,
  NotAllowed = 0x02,
  NetworkUnreachable = 0x03,
  HostUnreachable = 0x04,
  ConnectionRefused = 0x05,
  TtlExpired = 0x06,
  CommandNotSupported = 0x07,
  AddressTypeNotSupported = 0x08,
};

// The longest request: header, a 255-byte name with its length, the port.
inline constexpr std::size_t kMaxRequestBytes = 4 + 1 + 255 + 2;

struct Greeting {
  std::size_t size = 0;  // bytes it took; 0 while more bytes are needed
  // The answer: no authentication, or none acceptable (another SOCKS
  // version, or a client that does not offer it); the latter closes.
  std::uint8_t method = kNoAcceptableMethods;
};
// Decided as soon as the bytes allow: another version at its first byte.
Greeting readGreeting(std::string_view received);
std::array<char, 2> methodAnswer(std::uint8_t method);

struct Request {
  std::size_t size = 0;  // bytes it took; 0 while more bytes are needed
  // Succeeded: a CONNECT to `target`. Anything else is the reply to send
  // before closing, decided at the first byte that shows it.
  Reply refusal = Reply::Succeeded;
  std::string target;  // host:port as the relay handshake takes it, IPv6 in brackets
};
Request readRequest(std::string_view received);

// The reply with the bound address left unspecified (0.0.0.0:0): the relay
// dials the target, so no address of ours means anything to the client.
std::array<char, 10> replyBytes(Reply code);

// The reply for a relay's refusal text, by its kind (protocol/handshake.h):
// the address rule, or how dialling failed (refused, network or host
// unreachable, unknown name, time-out).
Reply replyForRefusal(std::string_view message);

}  // namespace vorl::socks
