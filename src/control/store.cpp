/*
 * Default bodies for Store's optional calls, built on the pure virtual ones: the relay JSON
 * encodes ListRelays on every call, the handoff calls run the plain calls and call `done` before
 * returning, and Stats always fails.
 */
#include "control/store.h"

#include "protocol/codec.h"

namespace vorl::control {

Result<std::shared_ptr<const std::string>> Store::ListRelaysJSON(const Context& ctx) {
  auto relays = ListRelays(ctx);
  if (!relays) return fail(relays.error());
  return std::make_shared<const std::string>(protocol::encode(*relays));
}

void Store::HeartbeatThen(const Context& ctx, HeartbeatRequest req, RelayDone done) {
  done(Heartbeat(ctx, std::move(req)));
}

void Store::SaveReceiptsThen(const Context& ctx, std::vector<SessionReceipt> receipts, ReceiptsDone done) {
  std::vector<Status> out;
  out.reserve(receipts.size());
  for (auto& r : receipts) out.push_back(SaveReceipt(ctx, std::move(r)));
  done(std::move(out));
}

Result<StoreStats> Store::Stats(const Context&) { return fail("store counts not available"); }

}  // namespace vorl::control
