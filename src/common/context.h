#pragma once
// Context: a deadline and a cancellation shared by every operation a command
// starts. Children see their parent's cancellation and the earlier deadline.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "common/error.h"

namespace vorl {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends.
  static Context background();
  static Context withTimeout(const Context& parent, Clock::duration timeout);
  static Context withDeadline(const Context& parent, Clock::time_point deadline);
  static Context withCancel(const Context& parent);

  // Ends this context and its children; later calls do nothing.
  void cancel() const;

  bool done() const;
  // "context canceled" or "context deadline exceeded"; only meaningful when done().
  Error err() const;
  // The earliest deadline of this context and its parents, if any.
  std::optional<Clock::time_point> deadline() const;
  // Time left before the deadline (zero when passed), or nullopt without one.
  std::optional<Clock::duration> remaining() const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// The two context error texts, shared so callers can recognise them.
inline constexpr const char* kContextCanceled = "context canceled";
inline constexpr const char* kDeadlineExceeded = "context deadline exceeded";

}  // namespace vorl
