#pragma once
// The round trip every record reader must keep: what decodes encodes to bytes
// that decode to the same record and encode to the same bytes again.

#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "protocol/codec.h"

namespace vorl::fuzz {

template <class T>
void roundTrip(std::string_view input) {
  T first{};
  if (!protocol::decode(input, first, protocol::Trailing::Ignore)) return;
  const std::string once = protocol::encode(first);
  T second{};
  auto again = protocol::decode(once, second, protocol::Trailing::Reject);
  if (!again) broken("an encoded record does not decode", again.error().message() + " in " + once);
  require(second == first, "a record changed in an encode/decode round trip", once);
  require(protocol::encode(second) == once, "re-encoding a decoded record changed its bytes", once);
}

}  // namespace vorl::fuzz
