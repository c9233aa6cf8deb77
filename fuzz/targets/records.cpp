// The request records as the control server and the relay read them from a
// body: whatever decodes must survive encode -> decode unchanged.

#include <cstdint>
#include <string>
#include <string_view>

#include "accounting/receipt.h"
#include "fuzz_check.h"
#include "protocol/records.h"
#include "round_trip.h"

using namespace vorl;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  fuzz::roundTrip<protocol::RegisterRelayRequest>(input);
  fuzz::roundTrip<protocol::HeartbeatRequest>(input);
  fuzz::roundTrip<protocol::CreateSessionRequest>(input);
  fuzz::roundTrip<protocol::ActivateSessionRequest>(input);
  fuzz::roundTrip<protocol::CloseSessionRequest>(input);
  fuzz::roundTrip<protocol::StakeDeclaration>(input);
  fuzz::roundTrip<protocol::CreateRewardEpochRequest>(input);
  fuzz::roundTrip<protocol::ConnectRequest>(input);
  fuzz::roundTrip<accounting::SessionReceipt>(input);

  // A posted receipt is checked against the key it carries.
  accounting::SessionReceipt receipt;
  if (protocol::decode(input, receipt, protocol::Trailing::Ignore)) (void)accounting::Verify(receipt);
  return 0;
}
