// The request records as the control server and the relay read them from a
// body: whatever decodes must survive encode -> decode unchanged.

#include <cstdint>
#include <string>
#include <string_view>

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
  if (!again) fuzz::broken("an encoded record does not decode", again.error().message() + " in " + once);
  fuzz::require(second == first, "a record changed in an encode/decode round trip", once);
  fuzz::require(protocol::encode(second) == once, "re-encoding a decoded record changed its bytes", once);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  roundTrip<protocol::RegisterRelayRequest>(input);
  roundTrip<protocol::HeartbeatRequest>(input);
  roundTrip<protocol::CreateSessionRequest>(input);
  roundTrip<protocol::ActivateSessionRequest>(input);
  roundTrip<protocol::CloseSessionRequest>(input);
  roundTrip<protocol::StakeDeclaration>(input);
  roundTrip<protocol::CreateRewardEpochRequest>(input);
  roundTrip<protocol::ConnectRequest>(input);
  roundTrip<accounting::SessionReceipt>(input);

  // A posted receipt is checked against the key it carries.
  accounting::SessionReceipt receipt;
  if (protocol::decode(input, receipt, protocol::Trailing::Ignore)) (void)accounting::Verify(receipt);
  return 0;
}
