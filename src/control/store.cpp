#include "control/store.h"

#include "protocol/codec.h"

namespace vorl::control {

Result<std::shared_ptr<const std::string>> Store::ListRelaysJSON(const Context& ctx) {
  auto relays = ListRelays(ctx);
  if (!relays) return fail(relays.error());
  return std::make_shared<const std::string>(protocol::encode(*relays));
}

Result<StoreStats> Store::Stats(const Context&) { return fail("store counts not available"); }

}  // namespace vorl::control
