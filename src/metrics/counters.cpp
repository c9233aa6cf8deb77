/*
 * Reads each of the three traffic counters with its own relaxed load into a plain Snapshot value.
 */
#include "metrics/counters.h"

namespace vorl::metrics {

Snapshot Counters::snapshot() const {
  return Snapshot{BytesIn.load(std::memory_order_relaxed), BytesOut.load(std::memory_order_relaxed),
                  Sessions.load(std::memory_order_relaxed)};
}

}  // namespace vorl::metrics
