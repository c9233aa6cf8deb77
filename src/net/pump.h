#pragma once
// The data path of the relay and the client's proxy: moves bytes both ways
// between two connected TCP sockets on one event loop. On Linux each direction splices through a pipe,
// so the bytes never enter user space; a direction holds a pipe only while
// bytes are in flight (taken from a small per-loop pool, grown when a busy
// stream fills it), and copies through
// a buffer where a descriptor refuses splice or no pipe can be had. At end of
// input on one side the sending side of the other is shut down (half-close)
// and the other direction keeps running until the owner closes the pump.
// Nothing here throws or allocates per byte.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "net/pump_stats.h"

namespace vorl::net {

enum class Direction : std::uint8_t {
  Forward,   // first socket to second (client to target)
  Backward,  // second socket to first (target to client)
};

struct PumpOptions {
  // Bytes already read from the first socket; they go to the second one
  // before anything else and are counted like the rest.
  std::string firstBytes;
  // Process-wide totals, each added to as bytes are written (may be null).
  std::atomic<std::uint64_t>* forwardTotal = nullptr;
  std::atomic<std::uint64_t>* backwardTotal = nullptr;
  // Called on the pump's loop once per direction when it has finished (end
  // of input, an error, or a failed write), after the half-close.
  std::function<void(Direction)> onFinished;
  // With a positive time, `onIdle` runs once on the pump's loop when no byte
  // has moved either way for about that long (checked every quarter of it);
  // what follows is the owner's to decide.
  std::chrono::steady_clock::duration idleTimeout{};
  std::function<void()> onIdle;
};

class Pump {
 public:
  // Takes both connected sockets (of one loop, which keeps watching them)
  // and starts moving bytes. Must be called on a thread running that loop;
  // every later call too.
  static std::shared_ptr<Pump> start(boost::asio::ip::tcp::socket first, boost::asio::ip::tcp::socket second,
                                     PumpOptions options);

  virtual ~Pump() = default;
  // Bytes written so far in one direction.
  virtual std::uint64_t bytes(Direction d) const = 0;
  virtual bool finished(Direction d) const = 0;
  // Stops both directions and closes the second socket, then the first.
  virtual void close() = 0;
};

}  // namespace vorl::net
