// The control plane's answers as the command front end reads them: single
// records and lists, reward epochs with their nested allocations. Whatever
// decodes must survive encode -> decode unchanged.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "accounting/receipt.h"
#include "fuzz_check.h"
#include "protocol/records.h"

namespace {

using namespace vorl;

template <class T>
void roundTrip(std::string_view input) {
  T first{};
  if (!protocol::decode(input, first, protocol::Trailing::Ignore)) return;
  const std::string once = protocol::encode(first);
  T second{};
  auto again = protocol::decode(once, second, protocol::Trailing::Reject);
  if (!again) fuzz::broken("an encoded answer does not decode", again.error().message() + " in " + once);
  fuzz::require(second == first, "an answer changed in an encode/decode round trip", once);
  fuzz::require(protocol::encode(second) == once, "re-encoding a decoded answer changed its bytes", once);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  roundTrip<std::vector<protocol::Relay>>(input);
  roundTrip<std::vector<protocol::Session>>(input);
  roundTrip<std::vector<protocol::StakeDeclaration>>(input);
  roundTrip<std::vector<protocol::RewardEpoch>>(input);
  roundTrip<std::vector<accounting::SessionReceipt>>(input);
  roundTrip<protocol::Relay>(input);
  roundTrip<protocol::Session>(input);
  roundTrip<protocol::RewardEpoch>(input);
  return 0;
}
