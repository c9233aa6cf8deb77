#pragma once
// The relay's process-wide traffic counters: only ever added to and read
// atomically, never reset, shared by every connection and the heartbeat.

#include <atomic>
#include <cstdint>

namespace vorl::metrics {

struct Snapshot {
  std::uint64_t bytesIn = 0;   // sent by clients, written to targets
  std::uint64_t bytesOut = 0;  // sent by targets, written to clients
  std::uint64_t sessions = 0;  // accepted connections, failed handshakes included
  bool operator==(const Snapshot&) const = default;
};

struct Counters {
  // Each on its own cache line: the two directions are added to from
  // different threads all the time.
  alignas(64) std::atomic<std::uint64_t> BytesIn{0};
  alignas(64) std::atomic<std::uint64_t> BytesOut{0};
  alignas(64) std::atomic<std::uint64_t> Sessions{0};

  // Each value is read on its own, not as one consistent set.
  Snapshot snapshot() const;
};

}  // namespace vorl::metrics
