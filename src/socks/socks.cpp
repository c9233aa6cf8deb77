/*
 * Reads a SOCKS5 greeting and CONNECT request from the bytes received so far and builds the byte
 * answers. Both readers return size 0 until their message is whole, so a caller retries them on
 * the grown buffer. A refusal is decided at the earliest byte that shows it and records how many
 * bytes it took. A name in a request becomes target text only after hostName or ipv6Literal
 * accepts it. replyForRefusal turns a relay's refusal kind into a reply code.
 */
#include "socks/socks.h"

#include <arpa/inet.h>

#include <algorithm>

#include <fmt/core.h>

#include "protocol/handshake.h"

namespace vorl::socks {

namespace {

// Codes of the request's command byte (index 1) and address-type byte (index 3).
constexpr std::uint8_t kConnect = 0x01;
constexpr std::uint8_t kAddressIPv4 = 0x01;
constexpr std::uint8_t kAddressName = 0x03;
constexpr std::uint8_t kAddressIPv6 = 0x04;

std::uint8_t byteAt(std::string_view s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

// Letters, digits, hyphens, dots and underscores: what a host name may hold
// (clients send international names in their ASCII form). Anything else
// could change how the relay splits or resolves the target.
bool hostName(std::string_view name) {
  // An empty name is refused too, so a zero-length name never becomes a target such as ":80".
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

// Hexadecimal digits, colons and dots: what an IPv6 literal is made of, so
// the text handed to inet_pton holds no byte it would stop at.
bool ipv6Literal(std::string_view name) {
  const bool chars = std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
  });
  unsigned char address[16];
  // Copied into a std::string for the terminator inet_pton needs; "::1" passes, while
  // "fe80::1%eth0" already fails the character check at '%'.
  return chars && inet_pton(AF_INET6, std::string(name).c_str(), address) == 1;
}

}  // namespace

Greeting readGreeting(std::string_view received) {
  Greeting g;
  if (received.empty()) return g;
  // A SOCKS4 client's first byte 0x04 is settled here: size 1 with method 0xFF, so the caller
  // answers "none acceptable" without waiting for more.
  if (byteAt(received, 0) != kVersion) {
    g.size = 1;
    return g;
  }
  if (received.size() < 2) return g;
  const std::size_t methods = byteAt(received, 1);
  // For 05 02 00 02 all four bytes are needed, and size becomes 4.
  if (received.size() < 2 + methods) return g;
  g.size = 2 + methods;
  const std::string_view offered = received.substr(2, methods);
  // A client offering only method 02 keeps the default 0xFF.
  if (offered.find(static_cast<char>(kNoAuthentication)) != std::string_view::npos) g.method = kNoAuthentication;
  return g;
}

std::array<char, 2> methodAnswer(std::uint8_t method) {
  return {static_cast<char>(kVersion), static_cast<char>(method)};
}

Request readRequest(std::string_view received) {
  Request r;
  // Stores how far the reader got and the reply code, and returns a copy of r.
  auto refuse = [&](Reply code, std::size_t at) {
    r.size = at;
    r.refusal = code;
    return r;
  };
  if (received.empty()) return r;
  if (byteAt(received, 0) != kVersion) return refuse(Reply::GeneralFailure, 1);
  if (received.size() < 2) return r;
  if (byteAt(received, 1) != kConnect) return refuse(Reply::CommandNotSupported, 2);
  // The reserved byte is not checked: nothing depends on it.
  if (received.size() < 4) return r;

  std::size_t addressEnd = 0;
  std::string host;
  switch (byteAt(received, 3)) {
    case kAddressIPv4: {
      addressEnd = 4 + 4;
      if (received.size() < addressEnd) return r;
      // Four raw bytes become dotted text: 7f 00 00 01 gives 127.0.0.1.
      host = fmt::format("{}.{}.{}.{}", byteAt(received, 4), byteAt(received, 5), byteAt(received, 6),
                         byteAt(received, 7));
      break;
    }
    case kAddressIPv6: {
      addressEnd = 4 + 16;
      if (received.size() < addressEnd) return r;
      char text[INET6_ADDRSTRLEN];
      inet_ntop(AF_INET6, received.data() + 4, text, sizeof text);
      // Brackets keep the port separable: "[::1]:443".
      host = fmt::format("[{}]", text);
      break;
    }
    case kAddressName: {
      if (received.size() < 5) return r;
      // The length byte at index 4 sets the end: for "example.com" (11), the address ends at 16,
      // the port is bytes 16–17, and size is 18.
      addressEnd = 5 + byteAt(received, 4);
      if (received.size() < addressEnd) return r;
      const std::string_view name = received.substr(5, addressEnd - 5);
      if (hostName(name)) {
        host = std::string(name);
      } else if (ipv6Literal(name)) {
        host = fmt::format("[{}]", name);  // an IPv6 literal sent as a name
      } else {
        if (received.size() < addressEnd + 2) return r;
        // The refusal waits for the port as well, so size covers the whole request.
        return refuse(Reply::HostUnreachable, addressEnd + 2);
      }
      break;
    }
    default:
      // An unknown address type is known at byte 3, so 4 bytes are taken.
      return refuse(Reply::AddressTypeNotSupported, 4);
  }
  if (received.size() < addressEnd + 2) return r;
  // The port is big-endian: 01 bb gives 443.
  const unsigned port = (unsigned{byteAt(received, addressEnd)} << 8) | byteAt(received, addressEnd + 1);
  r.size = addressEnd + 2;
  r.target = fmt::format("{}:{}", host, port);
  return r;
}

std::array<char, 10> replyBytes(Reply code) {
  // Version, code, reserved 0, address type IPv4, then four zero address bytes and two zero port
  // bytes.
  return {static_cast<char>(kVersion), static_cast<char>(code), 0, static_cast<char>(kAddressIPv4), 0, 0, 0, 0, 0, 0};
}

Reply replyForRefusal(std::string_view message) {
  switch (protocol::refusalKind(message)) {
    case protocol::HandshakeRefusal::TargetNotAllowed:
      return Reply::NotAllowed;
    case protocol::HandshakeRefusal::ConnectionRefused:
      return Reply::ConnectionRefused;
    case protocol::HandshakeRefusal::NetworkUnreachable:
      return Reply::NetworkUnreachable;
    case protocol::HandshakeRefusal::HostUnreachable:
      return Reply::HostUnreachable;
    default:
      // Any refusal kind not listed here, including one that cannot be parsed, becomes
      // GeneralFailure.
      return Reply::GeneralFailure;
  }
}

}  // namespace vorl::socks
