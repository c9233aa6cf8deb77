#pragma once
// What a relay node counts beyond the three Counters, for its metrics
// endpoint: plain atomics, added to where things happen and read on a scrape.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "metrics/counters.h"

namespace vorl::metrics {

using Count = std::atomic<std::uint64_t>;

// Why a handshake was refused; a target that cannot be reached is a dial failure instead.
enum class Refusal : std::uint8_t {
  SessionId,           // no session id could be made
  BadHandshake,        // the line could not be read or decoded
  Timeout,             // no complete line within the time limit
  UnsupportedVersion,  // another protocol version
  ClientKeyRequired,   // no client public key
  BadTarget,           // the target is not host:port
  TargetNotAllowed,    // the target's addresses are not public, or are the relay's own
  ClientKeyInvalid,    // a client key no receipt may carry
  TargetTooLong,       // a target no receipt may carry
  TooManyConnections,  // the source is at its connection limit
  ConnectionLimit,     // the relay is at its connection limit
};
inline constexpr std::size_t kRefusalKinds = 11;
// The label value, e.g. "bad_handshake".
std::string_view refusalName(Refusal r);

struct RelayStats {
  Counters counters;
  Count openConnections{0};  // relayed: handshake answered, not yet closed
  std::array<Count, kRefusalKinds> refusals{};
  Count dialFailures{0};
  Count receiptsWritten{0};
  Count receiptWriteFailures{0};
  Count receiptsSubmitted{0};
  Count receiptSubmitFailures{0};
  Count receiptsPending{0};   // a gauge: waiting in the outbox
  Count receiptsRejected{0};  // refused for good and set aside
  Count receiptRetries{0};    // submissions after a failed one
  Count heartbeatsSent{0};
  Count heartbeatFailures{0};

  void refused(Refusal r) { refusals[static_cast<std::size_t>(r)].fetch_add(1, std::memory_order_relaxed); }
};

// Peer sync's work, when it runs beside the relay.
struct PeerSyncStats {
  Count peersInstalled{0};
  Count sessionsActivated{0};
  Count peersRemoved{0};
  Count tunnelBytesBilled{0};  // bytes in tunnel receipts that were accepted
  Count ledgerDamaged{0};      // passes refused: the ledger is damaged and has no good copy
};

inline void add(Count* c, std::uint64_t n = 1) {
  if (c != nullptr) c->fetch_add(n, std::memory_order_relaxed);
}

}  // namespace vorl::metrics
