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
#include "round_trip.h"

using namespace vorl;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  fuzz::roundTrip<std::vector<protocol::Relay>>(input);
  fuzz::roundTrip<std::vector<protocol::Session>>(input);
  fuzz::roundTrip<std::vector<protocol::StakeDeclaration>>(input);
  fuzz::roundTrip<std::vector<protocol::RewardEpoch>>(input);
  fuzz::roundTrip<std::vector<accounting::SessionReceipt>>(input);
  fuzz::roundTrip<protocol::Relay>(input);
  fuzz::roundTrip<protocol::Session>(input);
  fuzz::roundTrip<protocol::RewardEpoch>(input);
  return 0;
}
