#pragma once
// "host:port" texts, split by one rule for every listen address, relay
// address and handshake target.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vorl {

struct HostPort {
  std::string host;  // without brackets
  std::string port;
};

// host:port by the usual rules: a host holding colons must be in brackets;
// either part may be empty. Errors read "address TEXT: missing port in
// address" and the like.
Result<HostPort> splitHostPort(std::string_view text);

// A port from 1 to 65535 in decimal digits ("443"); nothing for anything else.
std::optional<std::uint16_t> portNumber(std::string_view text);

}  // namespace vorl
